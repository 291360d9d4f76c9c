#include "core/store/settings.hpp"

#include <array>

#include "core/json/decode.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::store {
namespace {

using json::Field;
using json::TextReader;

constexpr std::array<std::string_view, 9> kEffortTexts = {"none",  "minimal", "low",   "medium",    "high",
                                                          "xhigh", "max",     "ultra", "persistent"};
constexpr std::array<std::string_view, 3> kToolAccessTexts = {"ask", "sensitive", "builtin"};

// An earlier provider name that now means the default provider and model.
constexpr std::string_view kRetiredProvider = "codex";

struct PreferencesFields {
    using Record = Preferences;
    static constexpr std::string_view expecting = "struct Preferences";
    static constexpr std::string_view length_expecting = "struct Preferences with 5 elements";
    static constexpr std::array<Field, 5> fields = {{{"provider", true, false},
                                                     {"model", true, false},
                                                     {"effort", false, false},
                                                     {"syncUrl", true, false},
                                                     {"lastProject", false, false}}};
    static Result<void> read(Preferences& p, std::size_t field, TextReader& r) {
        switch (field) {
        case 0: p.provider = TRY(r.read_string()); break;
        case 1: p.model = TRY(r.read_string()); break;
        case 2: p.effort = static_cast<ReasoningEffort>(TRY(json::read_variant_index(r, kEffortTexts))); break;
        case 3: p.syncUrl = TRY(r.read_string()); break;
        default:
            if (TRY(r.take_null())) p.lastProject.reset();
            else p.lastProject = TRY(r.read_string());
            break;
        }
        return {};
    }
};

Result<Preferences> read_preferences_text(std::string_view text) {
    return json::read_whole_text(text, [](TextReader& r) { return json::read_record<PreferencesFields>(r); });
}

Result<ToolAccess> read_tool_access_text(std::string_view text) {
    return json::read_whole_text(text, [](TextReader& r) -> Result<ToolAccess> {
        return static_cast<ToolAccess>(TRY(json::read_variant_index(r, kToolAccessTexts)));
    });
}

}  // namespace

std::string_view effort_text(ReasoningEffort effort) { return kEffortTexts[static_cast<std::size_t>(effort)]; }

std::string preferences_to_json(const Preferences& preferences) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("provider");
    w.string(preferences.provider);
    w.key("model");
    w.string(preferences.model);
    w.key("effort");
    w.string(effort_text(preferences.effort));
    w.key("syncUrl");
    w.string(preferences.syncUrl);
    w.key("lastProject");
    if (preferences.lastProject) w.string(*preferences.lastProject);
    else w.null();
    w.end_object();
    return out;
}

Result<Preferences> read_preferences(const Store& store) {
    auto connection = TRY(connect(store));
    auto query = TRY(connection.prepare("SELECT value FROM settings WHERE id = 1"));
    if (!TRY(query.step())) return Preferences{};
    auto read = read_preferences_text(query.column_text(0));
    if (!read) return Preferences{};
    Preferences preferences = std::move(*read);
    if (preferences.provider == kRetiredProvider) {
        preferences.provider = kDefaultProvider;
        preferences.model = kDefaultModel;
    }
    return preferences;
}

Result<void> write_preferences(const Store& store, const Preferences& preferences) {
    auto connection = TRY(connect(store));
    const std::string text = preferences_to_json(preferences);
    auto upsert = TRY(connection.prepare(
        "INSERT INTO settings(id, value) VALUES(1, ?1) ON CONFLICT(id) DO UPDATE SET value = excluded.value"));
    upsert.bind_view(1, text);
    TRY(upsert.execute());
    return {};
}

std::string_view tool_access_text(ToolAccess access) { return kToolAccessTexts[static_cast<std::size_t>(access)]; }

std::string tool_access_to_json(ToolAccess access) {
    std::string out;
    json::append_string(out, tool_access_text(access));
    return out;
}

Result<ToolAccess> read_tool_access(const Store& store) {
    auto connection = TRY(connect(store));
    auto query = TRY(connection.prepare("SELECT value FROM device_tool_access WHERE id = 1"));
    if (!TRY(query.step())) return ToolAccess::ask;
    auto read = read_tool_access_text(query.column_text(0));
    return read ? *read : ToolAccess::ask;
}

Result<void> write_tool_access(const Store& store, ToolAccess access) {
    auto connection = TRY(connect(store));
    const std::string text = tool_access_to_json(access);
    auto upsert =
        TRY(connection.prepare("INSERT INTO device_tool_access(id, value) VALUES(1, ?1) ON CONFLICT(id) DO UPDATE SET "
                               "value = excluded.value"));
    upsert.bind_view(1, text);
    TRY(upsert.execute());
    return {};
}

}  // namespace mirrowlane::store
