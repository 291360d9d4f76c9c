/*
 * Decodes PNG bytes in memory with libpng's simplified API: the first call reads the header, the
 * second fills a pixel buffer sized from it. A decoding error comes back as a result, and
 * default_window_icon turns it into one log line and no icon.
 */
#include "app/config/window_icon.hpp"

#include <ostream>
#include <string>

#include <png.h>

namespace mirrowlane::config {

// The bytes of icons/32x32.png, embedded by the build.
extern const std::string_view default_icon_png;

std::string_view embedded_icon_png() { return default_icon_png; }

Result<WindowIcon> decode_png_icon(std::string_view png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return Error("not a readable PNG image (" + std::string(image.message) + ")");
    // Must be set before PNG_IMAGE_SIZE, which computes from it: 32 by 32 pixels at 4 bytes give
    // 4096.
    image.format = PNG_FORMAT_RGBA;
    WindowIcon icon{.width = image.width, .height = image.height};
    icon.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return Error("broken PNG image (" + message + ")");
    }
    return icon;
}

std::optional<WindowIcon> default_window_icon(std::string_view png, std::ostream& log) {
    auto icon = decode_png_icon(png);
    if (!icon) {
        log << kIconWarning << icon.error().joined() << '\n';
        return std::nullopt;
    }
    return std::move(*icon);
}

}  // namespace mirrowlane::config
