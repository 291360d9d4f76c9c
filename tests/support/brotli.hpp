/*
 * Compresses a whole text with Brotli's one-shot encoder and returns the bytes in a string.
 */
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace mirrowlane::testing {

// Test data compressed the way the build compresses the embedded front-end's files.
inline std::string brotli(std::string_view text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    // Goes in as the buffer's worst-case capacity and comes back as the number of bytes written,
    // to which the string is then cut.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        invariant_failed("brotli test data");
    out.resize(size);
    return out;
}

}  // namespace mirrowlane::testing
