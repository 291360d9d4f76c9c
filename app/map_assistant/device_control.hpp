#pragma once

// The device_control host tool: opening one of three pages of the desktop's settings program,
// or setting the master volume of the default playback device.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::app::device {

enum class DeviceAction : std::uint8_t { open_settings, set_volume };
enum class SettingsSection : std::uint8_t { general, sound, display };

inline constexpr std::string_view kVolumeRange = "Volume must be between 0 and 100 percent";
inline constexpr std::string_view kPageOrPercent = "Provide only the page or volume percentage for the selected action";

struct Request {
    DeviceAction action = DeviceAction::open_settings;
    std::optional<SettingsSection> page;
    std::optional<std::uint8_t> percent;
};

struct OpenSettings {
    SettingsSection page;
    friend bool operator==(const OpenSettings&, const OpenSettings&) = default;
};
struct SetVolume {
    std::uint8_t percent;  // 0 to 100
    friend bool operator==(const SetVolume&, const SetVolume&) = default;
};
using DeviceCommand = std::variant<OpenSettings, SetVolume>;

// "general", "sound", "display".
std::string_view section_text(SettingsSection page);

json::Value device_control_tool();

// The reader's own message for arguments that are no Request, else the rule check's.
Result<DeviceCommand> parse_device_action(std::string_view arguments);

// {"status": "launched", "page"} or {"status": "changed", "percent": the level read back}.
Result<json::Value> run_device_command(const DeviceCommand& command);

}  // namespace mirrowlane::app::device
