// Arbitrary bytes through every way a map is read. Beyond not crashing, a map that reads
// must write the same bytes again after a round trip, and both readers must agree on it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/string_scan.hpp"
#include "core/json/value.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/map_file.hpp"
#include "core/model/validation.hpp"

namespace {

using namespace mirrowlane;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz_map_reader: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The reader promises that every failure of a text says where it happened.
void check_positioned(const Error& error) {
    const std::string& message = error.message();
    auto at = message.rfind(" at line ");
    if (at == std::string::npos || message.find(" column ", at) == std::string::npos)
        fail("text failure without a position", message);
}

// A map file read whole, step by step: what reading it card by card must agree with.
Result<model::Project> whole_map_file(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    auto value = json::parse_value(text);
    if (!value) return std::move(value.error()).context("Файл не содержит корректный JSON");
    TRY(model::check_project_schema(*value));
    model::Project project = TRY(model::read_project(*value));
    TRY(model::check_map(project));
    return project;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Strings are scanned by a wide form and a portable one; from every start they must agree.
    if (json::has_avx2()) {
        for (std::size_t from = 0; from < size && from < 64; ++from) {
            const json::PlainRun wide = json::scan_plain_run_avx2(text.data() + from, size - from);
            const json::PlainRun word = json::scan_plain_run_portable(text.data() + from, size - from);
            if (wide.length != word.length || (wide.length < size - from && wide.valid_utf8 != word.valid_utf8))
                fail("string scans disagree", text.substr(from));
        }
    }

    auto from_text = model::read_project(text);
    if (from_text) {
        const std::string once = model::project_to_json(*from_text);
        auto back = model::read_project(std::string_view(once));
        if (!back) fail("written map does not read back", back.error().joined());
        if (*back != *from_text) fail("written map reads back as other records", once);
        const std::string twice = model::project_to_json(*back);
        if (twice != once) fail("written map does not write the same bytes again", once);
    } else {
        check_positioned(from_text.error());
    }

    // Card by card or whole, a map file meets the same outcome; one that reads is valid, and what
    // it exports reads back as the same map.
    auto file = model::parse_project_file(text);
    if (size <= model::kMapFileLimit) {
        auto whole = whole_map_file(text);
        if (bool(file) != bool(whole)) fail("map file read card by card and whole disagree", text);
        if (file && *file != *whole) fail("map file read card by card gives other records", text);
        if (!file && file.error().joined() != whole.error().joined())
            fail("map file read card by card fails otherwise", file.error().joined() + "\n" + whole.error().joined());
    }
    if (file) {
        if (!model::check_map(*file)) fail("map file passed but its map fails the checks", text);
        auto exported = model::parse_project_file(model::map_file_text(*file));
        if (!exported || *exported != *file) fail("exported map file does not read back", text);
    }

    auto value = json::parse_value(text);
    if (!value) {
        check_positioned(value.error());
        return 0;
    }
    auto from_value = model::read_project(*value);
    // Duplicate fields fail only in text, so only a map both readers take is compared.
    if (from_text && from_value && *from_text != *from_value)
        fail("text and value readers disagree", model::project_to_json(*from_value));
    return 0;
}
