#pragma once

// The default window icon: the program's own icon, decoded into RGBA pixels once at start.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::config {

struct WindowIcon {
    std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel, not premultiplied
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Where the Windows build takes the icon from: this resource of its own executable, at the
// system's icon size, a size under 1 taken as kFallbackIconSize.
inline constexpr int kWindowsIconResource = 32512;
inline constexpr int kFallbackIconSize = 32;

// Logged, followed by the error, when the icon cannot be read; the program starts without it.
inline constexpr std::string_view kIconWarning =
    "failed to load the default window icon from the application icon resource: ";

// Decodes a PNG image.
Result<WindowIcon> decode_png_icon(std::string_view png);

// The icon compiled into the program (icons/32x32.png).
std::string_view embedded_icon_png();

// The decoded icon, or none after writing one warning line to `log`.
std::optional<WindowIcon> default_window_icon(std::string_view png, std::ostream& log);

}  // namespace mirrowlane::config
