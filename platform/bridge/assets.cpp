#include "platform/bridge/assets.hpp"

// Stand-in until the front-end build embeds its files.
namespace mirrowlane::platform {

EmbeddedAssets embedded_frontend() { return {}; }

const EmbeddedFile* find_file(const EmbeddedAssets& assets, std::string_view path) {
    for (const auto& file : assets.files)
        if (file.path == path) return &file;
    return nullptr;
}

Result<std::string> decompressed(const EmbeddedFile& file) { return std::string(file.brotli); }

}  // namespace mirrowlane::platform
