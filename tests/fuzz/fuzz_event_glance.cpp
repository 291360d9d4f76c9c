// Arbitrary bytes as the data of one stream event. Wherever the quick glance answers, the full
// parser must read the event too, to the same type and the same delta, byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ai/event_scan.hpp"
#include "core/json/value.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view data) {
    std::fprintf(stderr, "fuzz_event_glance: %s\n%.*s\n", what, static_cast<int>(data.size()), data.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace mirrowlane;
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    std::string scratch = "left over";
    auto glance = ai::glance_event(data, scratch);
    if (!glance) return 0;
    auto parsed = json::parse_value(data);
    if (!parsed) fail("glanced at an event the parser refuses", data);
    if (!parsed->is_object()) fail("glanced at no object", data);
    auto type = parsed->find("type");
    if (type == parsed->end() || !type->is_string() || type->get_ref<const std::string&>() != glance->type)
        fail("another type", data);
    auto delta = parsed->find("delta");
    bool has_delta = delta != parsed->end() && delta->is_string();
    if (has_delta != glance->has_delta) fail("delta found by one reader only", data);
    if (has_delta && delta->get_ref<const std::string&>() != glance->delta) fail("another delta", data);
    return 0;
}
