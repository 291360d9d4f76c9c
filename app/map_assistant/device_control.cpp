/*
 * Turns the JSON arguments of a device tool call into a checked command and carries it out through
 * the platform layer. The text is first read into a Request, whose fields can come in odd
 * combinations, and then narrowed to a DeviceCommand, which holds either a page or a percentage.
 * Callers parse first and run the resulting command afterwards; no state is kept between the two.
 */
#include "app/map_assistant/device_control.hpp"

#include <array>

#include "core/json/decode.hpp"
#include "core/json/reader.hpp"
#include "platform/audio/master_volume.hpp"
#include "platform/opener/desktop_settings.hpp"

namespace mirrowlane::app::device {
namespace {

// The order must match DeviceAction, because the index found here is cast to the enum:
// "set_volume" is index 1.
constexpr std::array<std::string_view, 2> kActions = {"open_settings", "set_volume"};
// Used in both directions, index to enum in section and enum to index in section_text, so the
// order must match SettingsSection.
constexpr std::array<std::string_view, 3> kSections = {"general", "sound", "display"};

template <class In>
Result<SettingsSection> section(In& in) {
    auto index = json::read_variant_index(in, kSections);
    if (!index) return std::move(index).error();
    return static_cast<SettingsSection>(*index);
}

struct RequestFields {
    using Record = Request;
    static constexpr std::string_view expecting = "struct Request";
    static constexpr std::string_view length_expecting = "struct Request with 3 elements";
    static constexpr std::array<json::Field, 3> fields = {
        {{"action", true, false}, {"page", false, false}, {"percent", false, false}}};
    static constexpr bool refuse_unknown_keys = true;
    template <class In>
    static Result<void> read(Request& r, std::size_t field, In& in) {
        // The number is the position in `fields`, so reordering that array without these cases
        // would store a value in the wrong member.
        switch (field) {
        case 0: r.action = static_cast<DeviceAction>(TRY(json::read_variant_index(in, kActions))); break;
        case 1: r.page = TRY(json::read_nullable(in, [](auto& x) { return section(x); })); break;
        default:
            // A byte holds up to 255, so 150 is read without complaint and is refused later by
            // parse_device_action.
            r.percent = TRY(json::read_nullable(in, [](auto& x) { return json::read_int<std::uint8_t>(x, "u8"); }));
            break;
        }
        return {};
    }
};

platform::SettingsPage settings_page(SettingsSection page) {
    switch (page) {
    case SettingsSection::general: return platform::SettingsPage::general;
    case SettingsSection::sound: return platform::SettingsPage::sound;
    case SettingsSection::display: return platform::SettingsPage::display;
    }
    return platform::SettingsPage::general;
}

}  // namespace

std::string_view section_text(SettingsSection page) { return kSections[static_cast<std::size_t>(page)]; }

json::Value device_control_tool() {
    // All three properties are required, so the one that does not apply is sent as null. That
    // pairing is stated only in the descriptions here; parse_device_action enforces it.
    return json::Value{
        {"type", "function"},
        {"name", "device_control"},
        {"strict", true},
        {"description",
         "Use a native device control explicitly requested by the user. Open a settings page or set media volume. "
         "Use run_local_command for diagnostics."},
        {"parameters",
         {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"action", "page", "percent"}},
          {"properties",
           {{"action", {{"type", "string"}, {"enum", {"open_settings", "set_volume"}}}},
            {"page",
             {{"type", {"string", "null"}},
              {"enum", {"general", "sound", "display", nullptr}},
              {"description", "Settings page for open_settings. Null for set_volume."}}},
            {"percent",
             {{"type", {"integer", "null"}},
              {"description", "Volume from 0 through 100 for set_volume. Null for open_settings."}}}}}}}};
}

Result<DeviceCommand> parse_device_action(std::string_view arguments) {
    const Request request =
        TRY(json::read_whole_text(arguments, [](json::TextReader& r) { return json::read_record<RequestFields>(r); }));
    // The other action's argument must be empty: set_volume with percent 30 and page "sound" falls
    // through to kPageOrPercent.
    if (request.action == DeviceAction::set_volume && !request.page && request.percent) {
        if (*request.percent > 100) return Error(std::string(kVolumeRange));
        return DeviceCommand{SetVolume{*request.percent}};
    }
    if (request.action == DeviceAction::open_settings && request.page && !request.percent)
        return DeviceCommand{OpenSettings{*request.page}};
    return Error(std::string(kPageOrPercent));
}

Result<json::Value> run_device_command(const DeviceCommand& command) {
    if (const auto* open = std::get_if<OpenSettings>(&command)) {
        TRY(platform::open_settings_page(settings_page(open->page)));
        return json::Value{{"page", section_text(open->page)}, {"status", "launched"}};
    }
    // The reply carries the level this call returns, not the one requested.
    const int percent = TRY(platform::set_master_volume(std::get<SetVolume>(command).percent));
    return json::Value{{"percent", percent}, {"status", "changed"}};
}

}  // namespace mirrowlane::app::device
