/*
 * Writes deltas and conflicts as JSON and reads them back. The writers and readers for a conflict
 * call those for a delta, so the alternative has the same form inside a conflict as by itself. For
 * reading, a small description per type names the fields and stores each one by its index, and
 * json::read_record does the work around it.
 */
#include "core/sync/snapshot_json.hpp"

#include <array>

#include "core/json/decode.hpp"
#include "core/model/json_forms.hpp"

namespace mirrowlane::sync {
namespace {

using json::Field;
using json::TextReader;

struct DeltaFields {
    using Record = Delta;
    static constexpr std::string_view expecting = "struct Delta";
    static constexpr std::string_view length_expecting = "struct Delta with 2 elements";
    // The position here is the index that read receives, so the two must change together: 0 is the
    // header, and the other is the cards.
    static constexpr std::array<Field, 2> fields = {{{"header"}, {"cards"}}};
    static Result<void> read(Delta& d, std::size_t field, TextReader& r) {
        if (field == 0) d.header = TRY(model::read_optional_project_header(r));
        else d.cards = TRY(read_card_map(r));
        return {};
    }
};

struct ConflictFields {
    using Record = Conflict;
    static constexpr std::string_view expecting = "struct Conflict";
    static constexpr std::string_view length_expecting = "struct Conflict with 4 elements";
    static constexpr std::array<Field, 4> fields = {
        {{"id", true, false}, {"projectId", true, false}, {"label", true, false}, {"alternative", true, false}}};
    static Result<void> read(Conflict& c, std::size_t field, TextReader& r) {
        switch (field) {
        case 0: c.id = TRY(r.read_string()); break;
        case 1: c.projectId = TRY(r.read_string()); break;
        case 2: c.label = TRY(r.read_string()); break;
        // Stands for index 3, the last of the four fields; a fifth would land here too unless it
        // gets its own case.
        default: c.alternative = TRY(read_delta(r)); break;
        }
        return {};
    }
};

}  // namespace

// Absent parts are left out rather than written as null, so an empty delta becomes {}.
void write_delta(json::Writer& w, const Delta& delta) {
    w.begin_object();
    if (delta.header) {
        w.key("header");
        model::write_header(w, *delta.header);
    }
    if (!delta.cards.empty()) {
        w.key("cards");
        w.begin_object();
        for (const auto& [id, card] : delta.cards) {
            w.key(id);
            // A removed card must be written as null: leaving it out would say that the card
            // didn't change.
            if (card) model::write_card(w, *card);
            else w.null();
        }
        w.end_object();
    }
    w.end_object();
}

void write_delta(const Delta& delta, std::string& out) {
    json::Writer w(out);
    write_delta(w, delta);
}

// The alternative is written even when it is empty, then as {}, because reading declares it with
// the same flags as the other members.
void write_conflict(json::Writer& w, const Conflict& conflict) {
    w.begin_object();
    w.key("id");
    w.string(conflict.id);
    w.key("projectId");
    w.string(conflict.projectId);
    w.key("label");
    w.string(conflict.label);
    w.key("alternative");
    write_delta(w, conflict.alternative);
    w.end_object();
}

void write_conflict(const Conflict& conflict, std::string& out) {
    json::Writer w(out);
    write_conflict(w, conflict);
}

Result<Delta> read_delta(TextReader& r) { return json::read_record<DeltaFields>(r); }
Result<Conflict> read_conflict(TextReader& r) { return json::read_record<ConflictFields>(r); }

// Reads the cards of a delta as an object keyed by card id. The key isn't compared with the id
// inside the card here; remote_to_project does that when the delta is applied.
Result<std::map<std::string, std::optional<model::Card>>> read_card_map(TextReader& r) {
    std::map<std::string, std::optional<model::Card>> cards;
    TRY(r.begin_object("a map"));
    TextReader::Items items;
    while (auto key = TRY(r.next_key(items))) {
        std::string id(*key);
        TRY(r.colon());
        // A repeated key replaces the earlier entry, so the last one counts. A card read as none
        // is still stored, since its presence in the map is what marks the removal.
        cards.insert_or_assign(std::move(id), TRY(model::read_optional_card_json(r)));
    }
    TRY(r.end_object());
    return cards;
}

// Runs the same reader as above over a complete text, so nested and standalone deltas follow one
// set of rules.
Result<Delta> read_delta(std::string_view text) {
    return json::read_whole_text(text, [](TextReader& r) { return read_delta(r); });
}

Result<Conflict> read_conflict(std::string_view text) {
    return json::read_whole_text(text, [](TextReader& r) { return read_conflict(r); });
}

}  // namespace mirrowlane::sync
