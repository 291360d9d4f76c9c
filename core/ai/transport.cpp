/*
 * Supplies the helpers around an HTTP exchange: header lookup, a check on header values, and a run
 * that also reports whether a head arrived.
 */
#include "core/ai/transport.hpp"

namespace mirrowlane::ai {

namespace {

bool equal_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, so the result does not depend on the locale.
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

const std::string* ResponseHead::header(std::string_view name) const {
    for (const Header& h : headers)
        if (equal_ascii_case(h.name, name)) return &h.value;
    return nullptr;
}

Exchanged run_exchange(const HttpTransport& transport, const HttpRequest& request, std::stop_token stop,
                       const HeadHandler& on_head, const ChunkHandler& on_chunk) {
    Exchanged out;
    // The flag is set before on_head decides, so it holds even when the body is abandoned.
    HeadHandler head = [&](const ResponseHead& h) {
        out.head_received = true;
        return on_head(h);
    };
    out.transport = transport.exchange(request, stop, head, on_chunk);
    return out;
}

// Spaces and an empty value pass; bytes from 0x80 up fail.
bool is_visible_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

}  // namespace mirrowlane::ai
