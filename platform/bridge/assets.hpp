#pragma once

// The built front-end compiled into the program: each file's path ("/index.html",
// "/assets/…"), its media type and its Brotli-compressed bytes.

#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace mirrowlane::platform {

struct EmbeddedFile {
    std::string_view path;
    std::string_view media_type;
    std::string_view brotli;
};

struct EmbeddedAssets {
    std::span<const EmbeddedFile> files;
    // Hashes ("sha256-…") of the inline scripts and styles the security policy allows.
    std::span<const std::string_view> csp_hashes;
};

// The front-end of this build.
EmbeddedAssets embedded_frontend();

// The file at `path`, or null.
const EmbeddedFile* find_file(const EmbeddedAssets& assets, std::string_view path);

// The file's bytes.
Result<std::string> decompressed(const EmbeddedFile& file);

}  // namespace mirrowlane::platform
