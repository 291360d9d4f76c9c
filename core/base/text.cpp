#include "core/base/text.hpp"

#include "core/base/error.hpp"
#include "core/base/utf8.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace mirrowlane {
namespace {

// ICU works in int32_t lengths; lower-casing grows UTF-8 by at most half
// (U+0130, two bytes, becomes three), so pieces this size always fit.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// White_Space characters are all in the BMP, so a window of four bytes holds one.
constexpr std::int32_t kWindow = 4;

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The white space character starting at `s[i]`, as its length in bytes, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(kWindow, s.size() - i));
    std::int32_t k = 0;
    UChar32 c;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's macro steps its index inside its own tests
    U8_NEXT(bytes_of(s) + i, k, length, c);
    return c >= 0 && u_isUWhiteSpace(c) ? static_cast<std::size_t>(k) : 0;
}

// The white space character ending just before `s[end]`, as its length in bytes, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(kWindow, end));
    const std::uint8_t* base = bytes_of(s) + (end - static_cast<std::size_t>(window));
    std::int32_t k = window;
    UChar32 c;
    U8_PREV(base, 0, k, c);
    return c >= 0 && u_isUWhiteSpace(c) ? static_cast<std::size_t>(window - k) : 0;
}

struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One root-locale case map per thread: they are cheap to keep and not shareable.
UCaseMap* root_case_map() {
    thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        // "" is the root locale; a null locale would mean the process default.
        std::unique_ptr<UCaseMap, CaseMapCloser> opened(ucasemap_open("", 0, &status));
        if (U_FAILURE(status) || !opened) invariant_failed("ICU case map");
        return opened;
    }();
    return map.get();
}

enum class CaseMapping { lower, fold };

void append_mapped(std::string& out, std::string_view piece, CaseMapping mapping) {
    const std::size_t start = out.size();
    std::size_t capacity = piece.size() + 16;
    for (;;) {
        out.resize(start + capacity);
        UErrorCode status = U_ZERO_ERROR;
        const auto mapper = mapping == CaseMapping::lower ? ucasemap_utf8ToLower : ucasemap_utf8FoldCase;
        const std::int32_t length = mapper(root_case_map(), out.data() + start, static_cast<std::int32_t>(capacity),
                                           piece.data(), static_cast<std::int32_t>(piece.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && length > 0 && static_cast<std::size_t>(length) > capacity) {
            capacity = static_cast<std::size_t>(length);
            continue;
        }
        if (U_FAILURE(status) || length < 0) invariant_failed("ICU case mapping");
        out.resize(start + static_cast<std::size_t>(length));
        return;
    }
}

std::string map_case(std::string_view utf8, CaseMapping mapping) {
    std::string decoded;
    std::string_view text = utf8;
    if (!is_valid_utf8(text)) {
        decoded = decode_utf8_lossy(text);
        text = decoded;
    }
    std::string out;
    out.reserve(text.size());
    // Beyond ICU's int32_t range the text goes in pieces cut at character boundaries;
    // only a final sigma sitting exactly on a cut could be judged differently. Folding
    // can triple a character (U+0390 becomes three), so its pieces are smaller.
    const std::size_t limit = mapping == CaseMapping::lower ? kMaxPiece : kMaxPiece / 4;
    while (!text.empty()) {
        std::size_t cut = text.size() <= limit ? text.size() : floor_char_boundary(text, limit);
        append_mapped(out, text.substr(0, cut), mapping);
        text.remove_prefix(cut);
    }
    return out;
}

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        const std::size_t step = white_space_at(utf8, begin);
        if (step == 0) break;
        begin += step;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        const std::size_t step = white_space_before(utf8, end);
        if (step == 0) break;
        end -= step;
    }
    return utf8.substr(begin, end - begin);
}

std::string to_lower_full(std::string_view utf8) { return map_case(utf8, CaseMapping::lower); }

std::string fold_case_full(std::string_view utf8) { return map_case(utf8, CaseMapping::fold); }

}  // namespace mirrowlane
