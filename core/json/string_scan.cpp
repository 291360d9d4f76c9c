#include "core/json/string_scan.hpp"

#include <cstdint>
#include <cstring>

#include "core/base/utf8.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MIRROWLANE_X86 1
#endif

namespace mirrowlane::json {
namespace {

bool is_stop(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

PlainRun scan_plain_run_portable(const char* bytes, std::size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    bool valid = true;
    std::size_t i = 0;
    while (i < size) {
        // Eight plain ASCII bytes at a time: no control byte, quote, backslash or high bit.
        if (size - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
            const std::uint64_t special =
                ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | w;
            if ((special & highs) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (is_stop(c)) return {i, valid};
            ++i;
            continue;
        }
        // A sequence never holds a stop byte, so one cut short by the run's end fails here.
        const std::size_t length = valid ? well_formed_sequence_length(p + i, size - i) : 0;
        if (length == 0) {
            valid = false;
            ++i;
        } else {
            i += length;
        }
    }
    return {size, valid};
}

#if MIRROWLANE_X86

namespace {

// UTF-8 checked 32 bytes at a time by looking up each pair of adjacent bytes' nibbles
// (Keiser and Lemire, "Validating UTF-8 in less than one instruction per byte"): every kind of
// error has a bit, set in each of three tables for the nibbles that allow it.
constexpr std::uint8_t kTooShort = 1 << 0;   // a lead, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;  // 11100000 100_____
constexpr std::uint8_t kTooLarge = 1 << 3;   // above U+10FFFF
constexpr std::uint8_t kSurrogate = 1 << 4;  // 11101101 101_____
constexpr std::uint8_t kOverlong2 = 1 << 5;  // 1100000_ 10______
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;  // 11110000 1000____
constexpr std::uint8_t kTwoConts = 1 << 7;   // a continuation after a continuation, unless a lead wants it
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("avx2"))) __m256i table(const std::uint8_t (&t)[16]) {
    const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    return _mm256_broadcastsi128_si256(half);
}

// The bytes of `in` shifted by N, the gap filled from the end of `prev`.
template <int N>
__attribute__((target("avx2"))) __m256i previous(__m256i in, __m256i prev) {
    return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - N);
}

__attribute__((target("avx2"))) __m256i high_nibbles(__m256i v) {
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// Nonzero bytes where `in`, following `prev`, breaks UTF-8.
__attribute__((target("avx2"))) __m256i utf8_errors(__m256i in, __m256i prev) {
    static constexpr std::uint8_t kByte1High[16] = {kTooLong,
                                                    kTooLong,
                                                    kTooLong,
                                                    kTooLong,
                                                    kTooLong,
                                                    kTooLong,
                                                    kTooLong,
                                                    kTooLong,
                                                    kTwoConts,
                                                    kTwoConts,
                                                    kTwoConts,
                                                    kTwoConts,
                                                    kTooShort | kOverlong2,
                                                    kTooShort,
                                                    kTooShort | kOverlong3 | kSurrogate,
                                                    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
    static constexpr std::uint8_t kByte1Low[16] = {kCarry | kOverlong3 | kOverlong2 | kOverlong4,
                                                   kCarry | kOverlong2,
                                                   kCarry,
                                                   kCarry,
                                                   kCarry | kTooLarge,
                                                   kCarry | kTooLarge | kTooLarge1000,
                                                   kCarry | kTooLarge | kTooLarge1000,
                                                   kCarry | kTooLarge | kTooLarge1000,
                                                   kCarry | kTooLarge | kTooLarge1000,
                                                   kCarry | kTooLarge | kTooLarge1000,
                                                   kCarry | kTooLarge | kTooLarge1000,
                                                   kCarry | kTooLarge | kTooLarge1000,
                                                   kCarry | kTooLarge | kTooLarge1000,
                                                   kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
                                                   kCarry | kTooLarge | kTooLarge1000,
                                                   kCarry | kTooLarge | kTooLarge1000};
    static constexpr std::uint8_t kByte2High[16] = {kTooShort,
                                                    kTooShort,
                                                    kTooShort,
                                                    kTooShort,
                                                    kTooShort,
                                                    kTooShort,
                                                    kTooShort,
                                                    kTooShort,
                                                    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 |
                                                        kOverlong4,
                                                    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
                                                    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
                                                    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
                                                    kTooShort,
                                                    kTooShort,
                                                    kTooShort,
                                                    kTooShort};
    const __m256i prev1 = previous<1>(in, prev);
    const __m256i special =
        _mm256_and_si256(_mm256_and_si256(_mm256_shuffle_epi8(table(kByte1High), high_nibbles(prev1)),
                                          _mm256_shuffle_epi8(table(kByte1Low),
                                                              _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
                         _mm256_shuffle_epi8(table(kByte2High), high_nibbles(in)));
    // The third and fourth bytes of a sequence must be continuations, and only they may follow
    // a continuation: two back a lead of three or more bytes, three back one of four.
    const __m256i third = _mm256_subs_epu8(previous<2>(in, prev), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(previous<3>(in, prev), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(must_continue, special);
}

// Nonzero when `prev` ends inside a sequence.
__attribute__((target("avx2"))) __m256i ends_inside(__m256i prev) {
    const __m256i limits = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                            static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    return _mm256_subs_epu8(prev, limits);
}

// Bytes of 0xFF then bytes of 0: loaded from 32 - k, the first k bytes are kept.
alignas(64) constexpr std::uint8_t kKeep[64] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

__attribute__((target("avx2"))) PlainRun scan_plain_run_avx2(const char* bytes, std::size_t size) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i control_max = _mm256_set1_epi8(0x1F);
    __m256i prev = _mm256_setzero_si256();
    __m256i errors = _mm256_setzero_si256();
    std::size_t i = 0;
    for (;;) {
        __m256i in;
        std::size_t avail = size - i;
        if (avail >= 32) {
            in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        } else {
            // The last bytes, padded with quotes: a stop is then always found, at `avail` at the latest.
            alignas(32) char last[32];
            std::memset(last, '"', sizeof last);
            std::memcpy(last, bytes + i, avail);
            in = _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
        }
        const __m256i stops =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(in, quote), _mm256_cmpeq_epi8(in, backslash)),
                            _mm256_cmpeq_epi8(_mm256_max_epu8(in, control_max), control_max));
        const auto stop_mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(stops));
        if (stop_mask != 0) {
            const unsigned k = static_cast<unsigned>(__builtin_ctz(stop_mask));
            // The bytes from the stop on read as ASCII: a sequence cut short by it fails.
            const __m256i keep = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeep + 32 - k));
            errors = _mm256_or_si256(errors, utf8_errors(_mm256_and_si256(in, keep), prev));
            return {i + k, _mm256_testz_si256(errors, errors) != 0};
        }
        if (_mm256_movemask_epi8(in) == 0) errors = _mm256_or_si256(errors, ends_inside(prev));
        else errors = _mm256_or_si256(errors, utf8_errors(in, prev));
        prev = in;
        i += 32;
    }
}

bool has_avx2() {
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported;
}

PlainRun scan_plain_run(const char* bytes, std::size_t size) {
    if (has_avx2()) return scan_plain_run_avx2(bytes, size);
    return scan_plain_run_portable(bytes, size);
}

#else

PlainRun scan_plain_run_avx2(const char* bytes, std::size_t size) { return scan_plain_run_portable(bytes, size); }
bool has_avx2() { return false; }
PlainRun scan_plain_run(const char* bytes, std::size_t size) { return scan_plain_run_portable(bytes, size); }

#endif

}  // namespace mirrowlane::json
