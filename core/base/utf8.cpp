#include "core/base/utf8.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/base/parallel.hpp"

namespace mirrowlane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Eight bytes at a time: typical map text is mostly ASCII markup and Latin prose.
bool is_ascii_block(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return (word & 0x8080808080808080ULL) == 0;
}

struct Sequence {
    std::size_t length;  // the well-formed sequence, or the maximal invalid subpart
    bool valid;
};

// Reads the sequence starting at p[0] (a non-empty range of `avail` bytes), following
// the Unicode table of well-formed byte sequences so that invalid input splits into
// maximal subparts.
Sequence scan_sequence(const unsigned char* p, std::size_t avail) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return {1, true};
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) lo = 0xA0;       // overlong below U+0800
        else if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) lo = 0x90;       // overlong below U+10000
        else if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {1, false};
    }
    if (avail < 2 || p[1] < lo || p[1] > hi) return {1, false};
    for (std::size_t k = 2; k < need; ++k) {
        if (k >= avail || !is_continuation(p[k])) return {k, false};
    }
    return {need, true};
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::size_t well_formed_sequence_length(const unsigned char* p, std::size_t avail) {
    const Sequence sequence = scan_sequence(p, avail);
    return sequence.valid ? sequence.length : 0;
}

namespace {

bool is_valid_run(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            while (n - i >= 8 && is_ascii_block(p + i)) i += 8;
            while (i < n && p[i] < 0x80) ++i;
            continue;
        }
        // Two-byte letters (Cyrillic among them) without the general table.
        if (p[i] >= 0xC2 && p[i] <= 0xDF) {
            if (n - i < 2 || !is_continuation(p[i + 1])) return false;
            i += 2;
            continue;
        }
        const Sequence s = scan_sequence(p + i, n - i);
        if (!s.valid) return false;
        i += s.length;
    }
    return true;
}

// Texts this long are checked in pieces on several threads.
constexpr std::size_t kPieceBytes = 1 << 20;

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const unsigned char* p = bytes_of(bytes);
    const std::size_t n = bytes.size();
    if (n < 2 * kPieceBytes) return is_valid_run(p, n);
    // Each piece starts at a byte that is not a continuation byte (or at the fourth one of a
    // run, which is invalid wherever it stands): no sequence spans two pieces, and a sequence
    // cut short at a piece's end fails in that piece as it would in the whole.
    const std::size_t pieces = n / kPieceBytes;
    auto start = [&](std::size_t k) {
        std::size_t at = k * n / pieces;
        for (int step = 0; step < 3 && at < n && (p[at] & 0xC0) == 0x80; ++step) ++at;
        return k == pieces ? n : at;
    };
    std::atomic<bool> valid = true;
    parallel_for(pieces, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end && valid.load(std::memory_order_relaxed); ++k) {
            const std::size_t from = k == 0 ? 0 : start(k);
            const std::size_t to = start(k + 1);
            if (!is_valid_run(p + from, to - from)) valid = false;
        }
    });
    return valid;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    const unsigned char* p = bytes_of(bytes);
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve(n + kReplacement.size());
    std::size_t run_start = 0;
    std::size_t i = 0;
    while (i < n) {
        const Sequence s = scan_sequence(p + i, n - i);
        if (!s.valid) {
            out.append(bytes.substr(run_start, i - run_start));
            out.append(kReplacement);
            run_start = i + s.length;
        }
        i += s.length;
    }
    out.append(bytes.substr(run_start));
    return out;
}

std::size_t count_scalars(std::string_view utf8) {
    std::size_t count = 0;
    for (unsigned char b : utf8) count += is_continuation(b) ? 0 : 1;
    return count;
}

std::string_view cut_scalars(std::string_view utf8, std::size_t max) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(utf8[i]))) continue;
        if (seen == max) return utf8.substr(0, i);
        ++seen;
    }
    return utf8;
}

std::size_t floor_char_boundary(std::string_view utf8, std::size_t byte_index) {
    if (byte_index >= utf8.size()) return utf8.size();
    while (byte_index > 0 && is_continuation(static_cast<unsigned char>(utf8[byte_index]))) --byte_index;
    return byte_index;
}

void append_utf8(std::string& out, char32_t scalar) {
    const auto c = static_cast<std::uint32_t>(scalar);
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        out.append(kReplacement);
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace mirrowlane
