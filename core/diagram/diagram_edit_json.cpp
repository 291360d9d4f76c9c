/*
 * Turns parsed JSON into diagram edits and stops at the first value that does not fit. Each record
 * has a table of keys, its message texts and a `read` that stores one value by field number;
 * `json::read_record` drives these for both the object and the array form. Reading a whole edit
 * descends through the entry readers for cards and relations and through `read_position_map` for
 * the two maps. The keyed readers put an object check in front of the same path, so both give the
 * same record for an object.
 */
#include "core/diagram/diagram_edit_json.hpp"

#include <array>

#include "core/json/decode.hpp"
#include "core/json/messages.hpp"
#include "core/model/json_forms.hpp"

namespace mirrowlane::diagram {
namespace {

using json::Field;
using json::Value;

// Null gives none, while an empty string stays a value: for `icon` the first leaves the layer icon
// alone and the second removes it. Spaces are kept, since trimming happens when the edit is
// applied.
Result<std::optional<std::string>> optional_text(const Value& v) {
    return json::read_nullable(v, [](const Value& x) { return json::read_text(x); });
}

// Every value of the positional forms of the two entries is required: an array states them all.
struct CardEditFields {
    using Record = DiagramCardEdit;
    static constexpr std::string_view expecting = "struct DiagramCardEdit";
    // Ends the message for an array that is too short: `["a","T"]` as a card entry gives "invalid
    // length 2, expected struct DiagramCardEdit with 5 elements".
    static constexpr std::string_view length_expecting = "struct DiagramCardEdit with 5 elements";
    // The order here is both the array position and the field number that `read` switches on, so a
    // key can move only together with its case. The first flag marks a key the object form must
    // have: `{}` fails with "missing field `id`".
    static constexpr std::array<Field, 5> fields = {{{"id", true, false},
                                                     {"title", false, false},
                                                     {"body", false, false},
                                                     {"icon", false, false},
                                                     {"position", false, false}}};
    static constexpr bool refuse_unknown_keys = true;
    static Result<void> read(DiagramCardEdit& e, std::size_t field, const Value& v) {
        switch (field) {
        case 0: e.id = TRY(json::read_text(v)); break;
        case 1: e.title = TRY(optional_text(v)); break;
        case 2: e.body = TRY(optional_text(v)); break;
        case 3: e.icon = TRY(optional_text(v)); break;
        default: e.position = TRY(model::optional_position_from_json_value(v)); break;
        }
        return {};
    }
};

struct RelationEditFields {
    using Record = RelationEdit;
    static constexpr std::string_view expecting = "struct RelationEdit";
    static constexpr std::string_view length_expecting = "struct RelationEdit with 5 elements";
    // Swapping the first two rows would turn every relation sent as an array around, because
    // `["a","b",...]` means from a to b.
    static constexpr std::array<Field, 5> fields = {{{"fromId", true, false},
                                                     {"toId", true, false},
                                                     {"kind", false, false},
                                                     {"direction", false, false},
                                                     {"label", false, false}}};
    static constexpr bool refuse_unknown_keys = true;
    static Result<void> read(RelationEdit& e, std::size_t field, const Value& v) {
        switch (field) {
        case 0: e.fromId = TRY(json::read_text(v)); break;
        case 1: e.toId = TRY(json::read_text(v)); break;
        // None here is an instruction: without a kind the entry removes the relation between the
        // two cards.
        case 2: e.kind = TRY(model::optional_relation_kind_from_json_value(v)); break;
        case 3: e.direction = TRY(model::optional_direction_from_json_value(v)); break;
        default: e.label = TRY(optional_text(v)); break;
        }
        return {};
    }
};

// Every key may be left out; none of them takes null.
struct EditFields {
    using Record = DiagramEdit;
    static constexpr std::string_view expecting = "struct DiagramEdit";
    static constexpr std::string_view length_expecting = "struct DiagramEdit with 6 elements";
    // With no key required, an array may also stop early: `[[],[],["c"]]` fills the first three
    // fields and leaves the rest at their defaults. Seven values are still refused.
    static constexpr std::array<Field, 6> fields = {
        {{"cards"}, {"relations"}, {"removeIds"}, {"positions"}, {"expectedPositions"}, {"openCanvas"}}};
    static constexpr bool refuse_unknown_keys = true;
    static Result<void> read(DiagramEdit& e, std::size_t field, const Value& v) {
        switch (field) {
        // The entry reader takes both forms, so one list may mix `{"id":"a"}` with
        // `["b",null,null,null,null]`.
        case 0: e.cards = TRY(json::read_sequence(v, read_diagram_card_edit)); break;
        case 1: e.relations = TRY(json::read_sequence(v, read_relation_edit)); break;
        case 2: e.removeIds = TRY(json::read_sequence(v, [](const Value& x) { return json::read_text(x); })); break;
        case 3: e.positions = TRY(read_position_map(v)); break;
        case 4: e.expectedPositions = TRY(read_position_map(v)); break;
        default: e.openCanvas = TRY(json::read_boolean(v)); break;
        }
        return {};
    }
};

// The object check has to come first, because `read_record` would accept an array by position.
template <class Fields>
Result<typename Fields::Record> read_keyed(const Value& v) {
    if (!v.is_object()) return Error(json::invalid_type(json::unexpected_of(v), Fields::expecting));
    return json::read_record<Fields>(v);
}

}  // namespace

Result<DiagramEdit> read_diagram_edit(const Value& v) { return json::read_record<EditFields>(v); }
Result<DiagramCardEdit> read_diagram_card_edit(const Value& v) { return json::read_record<CardEditFields>(v); }
Result<RelationEdit> read_relation_edit(const Value& v) { return json::read_record<RelationEditFields>(v); }

// Null gives none, but `{}` gives an edit that is present with every field at its default.
Result<std::optional<DiagramEdit>> read_optional_diagram_edit(const Value& v) {
    return json::read_nullable(v, read_diagram_edit);
}

Result<DiagramEdit> read_diagram_edit_keyed(const Value& object) { return read_keyed<EditFields>(object); }
Result<DiagramCardEdit> read_diagram_card_edit_keyed(const Value& object) { return read_keyed<CardEditFields>(object); }
Result<RelationEdit> read_relation_edit_keyed(const Value& object) { return read_keyed<RelationEditFields>(object); }

Result<model::Position> read_position_keyed(const Value& object) {
    if (!object.is_object()) return Error(json::invalid_type(json::unexpected_of(object), "struct Position"));
    return model::read_position(object);
}

// A null value keeps its key in the map with no position, which is different from a card the map
// does not name.
Result<PositionMap> read_position_map(const Value& object) {
    if (!object.is_object()) return Error(json::invalid_type(json::unexpected_of(object), "a map"));
    PositionMap map;
    // The hint at the end saves a search when keys arrive in ascending order; another order would
    // cost time but not change the result.
    for (auto it = object.begin(); it != object.end(); ++it)
        map.emplace_hint(map.end(), it.key(), TRY(model::optional_position_from_json_value(it.value())));
    return map;
}

}  // namespace mirrowlane::diagram
