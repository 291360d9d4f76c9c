#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirrowlane {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Valid text unchanged; each maximal invalid subpart becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The number of scalar values in valid UTF-8.
std::size_t count_scalars(std::string_view utf8);

// The longest prefix of valid UTF-8 holding at most `max` scalar values.
std::string_view cut_scalars(std::string_view utf8, std::size_t max);

// The largest character boundary of valid UTF-8 at or below `byte_index`, clamped to its size.
std::size_t floor_char_boundary(std::string_view utf8, std::size_t byte_index);

// The length of the well-formed sequence that starts at p[0] (`avail` bytes, at least one), or 0
// when none does there.
std::size_t well_formed_sequence_length(const unsigned char* p, std::size_t avail);

// Appends the UTF-8 form of `scalar`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t scalar);

}  // namespace mirrowlane
