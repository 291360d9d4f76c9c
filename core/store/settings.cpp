/*
 * Turns the stored preferences and tool access texts into typed values and back. Preferences are
 * first read strictly as one whole record and, if that fails, field by field, so a damaged text
 * never reaches the caller as an error. Enum values double as indexes into the text tables that
 * readers and writers share. Writes replace the one row with id 1 whole, and the set-aside path
 * stores the damaged text in a file before it overwrites that row.
 */
#include "core/store/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/unique_fd.hpp"
#include "core/json/decode.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::store {
namespace {

using json::Field;
using json::TextReader;

// The position of each text is the number of its ReasoningEffort: "medium" at index 3 is
// ReasoningEffort::medium. A text added or moved here without the same change in the enum would
// make stored settings read as another level.
constexpr std::array<std::string_view, 9> kEffortTexts = {"none",  "minimal", "low",   "medium",    "high",
                                                          "xhigh", "max",     "ultra", "persistent"};
// In the order of ToolAccess, which is cast to and from these indexes.
constexpr std::array<std::string_view, 3> kToolAccessTexts = {"ask", "sensitive", "builtin"};

// An earlier provider name that now means the default provider and model.
constexpr std::string_view kRetiredProvider = "codex";

// Describes the record to the json reader. The position in `fields` is the number `read` switches
// on, the place in the array form, and the index the salvage below uses, so all of these have to
// change together.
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
            // Null is a valid value for this field alone, so it is tried before a string is asked
            // for.
            if (TRY(r.take_null())) p.lastProject.reset();
            else p.lastProject = TRY(r.read_string());
            break;
        }
        return {};
    }
};

// One bad field, or text left after the record, fails the whole reading; the callers then turn to
// the salvage.
Result<Preferences> read_preferences_text(std::string_view text) {
    return json::read_whole_text(text, [](TextReader& r) { return json::read_record<PreferencesFields>(r); });
}

// What an unreadable row still says: each of the five fields given once with a value of its own
// type, in either form of the record; the defaults for the rest. Reading stops at the first fault
// of the text itself and keeps what came before it.
Preferences salvage_preferences_text(std::string_view text) {
    constexpr std::size_t n = PreferencesFields::fields.size();
    std::array<std::optional<nlohmann::json>, n> values;
    // Counts how often each field was given, so that a repeated one can be told from a single one.
    std::array<int, n> seen{};
    TextReader r(text);
    auto collect = [&]() -> Result<void> {
        const auto shape = TRY(r.begin_record(PreferencesFields::expecting));
        TextReader::Items items;
        if (shape == TextReader::Shape::array) {
            for (std::size_t i = 0; TRY(r.next_element(items)); ++i) {
                // A longer array ends the collecting here, with its first five values kept.
                if (i >= n) return {};
                values[i] = TRY(r.read_value());
                ++seen[i];
            }
            return {};
        }
        while (auto key = TRY(r.next_key(items))) {
            const std::size_t field = json::field_index<PreferencesFields>(*key);
            TRY(r.colon());
            // The value of an unknown key still has to be consumed to reach the next key. In
            // {"extra":{"provider":"x"},"model":"k"} the inner provider is passed over and only
            // the model is kept.
            if (field == n) {
                TRY(r.skip_value());
                continue;
            }
            // A fault inside the value returns before the count goes up, so a text cut off after
            // "model": leaves the model unseen and its default in place.
            values[field] = TRY(r.read_value());
            ++seen[field];
        }
        return {};
    };
    (void)collect();

    Preferences p;
    // A field given twice has no one value to keep.
    auto usable = [&](std::size_t field) -> const nlohmann::json* {
        return seen[field] == 1 && values[field] ? &*values[field] : nullptr;
    };
    auto text_of = [&](std::size_t field, std::string& into) {
        if (const auto* v = usable(field); v && v->is_string()) into = v->get<std::string>();
    };
    text_of(0, p.provider);
    text_of(1, p.model);
    // Both "high" and {"high":null} give the level, while an unknown text such as "turbo" leaves
    // medium.
    if (const auto* v = usable(2))
        if (auto index = json::variant_from_value(*v, kEffortTexts)) p.effort = static_cast<ReasoningEffort>(*index);
    text_of(3, p.syncUrl);
    if (const auto* v = usable(4); v && v->is_string()) p.lastProject = v->get<std::string>();
    return p;
}

Result<ToolAccess> read_tool_access_text(std::string_view text) {
    return json::read_whole_text(text, [](TextReader& r) -> Result<ToolAccess> {
        return static_cast<ToolAccess>(TRY(json::read_variant_index(r, kToolAccessTexts)));
    });
}

}  // namespace

// The cast goes into the table without a range check, so the value has to be one of the
// enumerators.
std::string_view effort_text(ReasoningEffort effort) { return kEffortTexts[static_cast<std::size_t>(effort)]; }

// The keys follow the order of PreferencesFields, and equal preferences give equal bytes.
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

namespace {

// Takes an open connection so that change_preferences can read and write over the same one. A
// missing row gives the defaults and writes nothing.
Result<Preferences> read_preferences_on(Connection& connection) {
    auto query = TRY(connection.prepare("SELECT value FROM settings WHERE id = 1"));
    if (!TRY(query.step())) return Preferences{};
    // The view points into the current row of `query`, so it is good only until the statement is
    // stepped again or destroyed.
    const std::string_view text = query.column_text(0);
    auto read = read_preferences_text(text);
    Preferences preferences = read ? std::move(*read) : salvage_preferences_text(text);
    // Runs after either way of reading. The model goes with the provider, so "codex" with "o9"
    // becomes both defaults, while the other fields stay. The match is exact, and the stored row
    // keeps the old name until the next write.
    if (preferences.provider == kRetiredProvider) {
        preferences.provider = kDefaultProvider;
        preferences.model = kDefaultModel;
    }
    return preferences;
}

Result<void> write_preferences_on(Connection& connection, const Preferences& preferences) {
    const std::string text = preferences_to_json(preferences);
    auto upsert = TRY(connection.prepare(
        "INSERT INTO settings(id, value) VALUES(1, ?1) ON CONFLICT(id) DO UPDATE SET value = excluded.value"));
    // SQLite reads the bound text in place, so `text` has to live until the statement is done.
    upsert.bind_view(1, text);
    TRY(upsert.execute());
    return {};
}

}  // namespace

Result<Preferences> read_preferences(const Store& store) {
    auto connection = TRY(connect(store));
    return read_preferences_on(connection);
}

Result<void> write_preferences(const Store& store, const Preferences& preferences) {
    auto connection = TRY(connect(store));
    return write_preferences_on(connection, preferences);
}

Result<void> change_preferences(const Store& store, const std::function<bool(Preferences&)>& change) {
    auto connection = TRY(connect(store));
    Preferences preferences = TRY(read_preferences_on(connection));
    // Without a write the stored bytes stay as they are, even when they hold a damaged record or
    // the retired provider name.
    if (!change(preferences)) return {};
    return write_preferences_on(connection, preferences);
}

// The order protects the damaged text: it is read and judged inside a transaction, copied to a
// file, and only then replaced in the row. Returning early at any step rolls the transaction back,
// so the row keeps its old text.
Result<std::optional<std::filesystem::path>> set_aside_unreadable_preferences(const Store& store, std::uint64_t now) {
    auto connection = TRY(connect(store));
    auto tx = TRY(Transaction::begin(connection));
    std::string text;
    {
        // The block ends the statement before the later steps, so the text is copied out of it
        // first.
        auto query = TRY(connection.prepare("SELECT value FROM settings WHERE id = 1"));
        if (!TRY(query.step())) return std::optional<std::filesystem::path>();
        text = std::string(query.column_text(0));
    }
    if (read_preferences_text(text)) return std::optional<std::filesystem::path>();

    const std::filesystem::path folder = store.database_path.parent_path();
    // A database path without a folder part has an empty parent, which stands for the current
    // folder.
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Error(std::generic_category().message(errno));
    // Never over an earlier one: each kept text stays for the user to look at.
    const std::string stem = store.database_path.filename().native() + ".settings-unreadable-" + std::to_string(now);
    std::string name = stem;
    // Names are tried inside the opened folder, and a symbolic link counts as taken even when its
    // target is gone. A second text kept at 1234 gets the ending "-1234-2".
    for (int attempt = 2; ::faccessat(dir.get(), name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; ++attempt)
        name = stem + "-" + std::to_string(attempt);
    // Has to succeed before the update below, which destroys the only other copy of the text.
    TRY(write_new_file_at(dir.get(), "." + name + ".tmp", name, text));

    Preferences kept = salvage_preferences_text(text);
    auto upsert = TRY(connection.prepare("UPDATE settings SET value = ?1 WHERE id = 1"));
    const std::string repaired = preferences_to_json(kept);
    upsert.bind_view(1, repaired);
    TRY(upsert.execute());
    TRY(tx.commit());
    return std::optional<std::filesystem::path>(folder / name);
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
    // A missing row and an unreadable one both end at `ask`; a database error is still returned as
    // one.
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
