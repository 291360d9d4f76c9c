#pragma once

#include <cstddef>

namespace mirrowlane::json {

// The plain run at the start of a string's content: the bytes before the first quote, backslash
// or control byte (or all `size` bytes when none stands among them).
struct PlainRun {
    std::size_t length = 0;
    // The run is well-formed UTF-8 on its own: every sequence in it is complete, none overlong,
    // no surrogate, nothing above U+10FFFF. Meaningless when the run reaches `size`.
    bool valid_utf8 = true;
};

// Finds the run and checks its UTF-8 in one pass, many bytes at a time: with AVX2 when the
// processor has it, else eight bytes to a machine word.
PlainRun scan_plain_run(const char* bytes, std::size_t size);

// The two forms, for tests that hold each to the same answers.
PlainRun scan_plain_run_portable(const char* bytes, std::size_t size);
PlainRun scan_plain_run_avx2(const char* bytes, std::size_t size);
// Whether scan_plain_run_avx2 may run here.
bool has_avx2();

}  // namespace mirrowlane::json
