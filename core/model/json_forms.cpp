/*
 * Converts cards, projects and their parts between C++ records and JSON. The output form of a
 * record is written once as an `emit` template, which runs over a text writer or a value writer,
 * so both outputs have the same keys in the same order. The input form is a `...Fields` struct: a
 * table of keys plus a `read` that fills one field by its index in that table, driven by
 * `json::read_record` over text or a parsed value. Enum names come from tables used in both
 * directions. A map summary goes through the same card reader, but keeps only a few cards and
 * flags instead of the whole list.
 */
#include "core/model/json_forms.hpp"

#include <array>

#include "core/json/decode.hpp"
#include "core/json/messages.hpp"

namespace mirrowlane::model {
namespace {

using json::Field;
using json::read_boolean;
using json::read_int;
using json::read_nullable;
using json::read_record;
using json::read_sequence;
using json::read_text;

// In these name tables the index is the enumerator's number: "dependency" at index 1 is read as
// `static_cast<RelationKind>(1)` and written from it. The order must therefore follow the enum's
// declaration; swapping two names would silently change the meaning of every stored value that
// uses them.
constexpr std::array<std::string_view, 3> kRelationKinds = {"flow", "dependency", "association"};
constexpr std::array<std::string_view, 4> kDirections = {"forward", "reverse", "both", "none"};
constexpr std::array<std::string_view, 4> kOperationKinds = {"manual", "assistant", "import", "sync"};

// Compares whole names, byte for byte, and casts the index of the match: "both" among the
// directions gives index 2. "Both" or an empty text matches no entry and ends in the error, which
// is given the text and the list of accepted names.
template <class E, std::size_t N>
Result<E> match_name(std::string_view text, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return Error(json::unknown_variant(text, names));
}

// The counterpart of `match_name` for a name still inside the input. TRY hands a failed read
// straight back to the caller, so the cast only sees an index that was found in `names`.
template <class E, class In, std::size_t N>
Result<E> read_enum(In& in, const std::array<std::string_view, N>& names) {
    return static_cast<E>(TRY(json::read_variant_index(in, names)));
}

// --- Forms, written once for text and value output -----------------------------------

template <class W>
void emit(W& w, const Position& p) {
    w.begin_object();
    w.key("x");
    w.integer(p.x);
    w.key("y");
    w.integer(p.y);
    // Written only when true, so an ordinary position stays at two keys: `{"x":3,"y":4}`. The
    // table in `PositionFields` does not require the key, which lets such a position be read back.
    if (p.suggested) {
        w.key("suggested");
        w.boolean(true);
    }
    w.end_object();
}

template <class W>
void emit(W& w, const Relation& r) {
    w.begin_object();
    w.key("target");
    w.string(r.target);
    w.key("kind");
    w.string(relation_kind_text(r.kind));
    w.key("direction");
    w.string(direction_text(r.direction));
    // Tests for presence, not for content: a label that is set but empty is still written as `""`,
    // so it stays distinct from no label.
    if (r.label) {
        w.key("label");
        w.string(*r.label);
    }
    w.end_object();
}

// Key and value are written together or not at all, since a key without a value would break the
// object. The caller must have an object open. A text that is present but empty is still written.
template <class W>
void emit_optional_text(W& w, std::string_view key, const std::optional<std::string>& text) {
    if (!text) return;
    w.key(key);
    w.string(*text);
}

// As `emit_optional_text`, for numbers. Presence decides, not the amount, so a count of 0 is
// written as 0 and is not mistaken for a missing one.
template <class W>
void emit_optional_count(W& w, std::string_view key, const std::optional<std::uint64_t>& n) {
    if (!n) return;
    w.key(key);
    w.integer(*n);
}

// Writes the array only; the caller has already written its key, or decided to leave it out. Order
// and repeats are kept, and an empty list comes out as `[]`.
template <class W>
void emit_ids(W& w, const std::vector<std::string>& ids) {
    w.begin_array();
    for (const auto& id : ids) w.string(id);
    w.end_array();
}

template <class W>
void emit(W& w, const Source& s) {
    w.begin_object();
    w.key("path");
    w.string(s.path);
    emit_optional_text(w, "folderId", s.folderId);
    emit_optional_text(w, "sha256", s.sha256);
    emit_optional_count(w, "startLine", s.startLine);
    emit_optional_count(w, "endLine", s.endLine);
    emit_optional_text(w, "fragmentSha256", s.fragmentSha256);
    emit_optional_text(w, "fragmentAnchor", s.fragmentAnchor);
    emit_optional_text(w, "excerpt", s.excerpt);
    w.end_object();
}

template <class W>
void emit(W& w, const Question& q) {
    w.begin_object();
    w.key("parentId");
    w.string(q.parentId);
    w.key("selection");
    w.string(q.selection);
    emit_optional_count(w, "selectionOccurrence", q.selectionOccurrence);
    w.key("question");
    w.string(q.question);
    w.end_object();
}

// The key order here matches the order of `CardFields::fields`. A new card field needs a line
// here, an entry in that table, a case in its `read`, and a new element count in both the array
// type and the length message.
template <class W>
void emit(W& w, const Card& c) {
    w.begin_object();
    w.key("id");
    w.string(c.id);
    w.key("title");
    w.string(c.title);
    w.key("body");
    w.string(c.body);
    if (c.position) {
        w.key("position");
        emit(w, *c.position);
    }
    // Plain lists are left out when empty, here and for `sequence`, `sources`, `dependsOn` and
    // `dependencyHashes`. Their empty state carries no meaning of its own, unlike that of
    // `children`.
    if (!c.relations.empty()) {
        w.key("relations");
        w.begin_array();
        for (const auto& r : c.relations) emit(w, r);
        w.end_array();
    }
    emit_optional_text(w, "layerTitle", c.layerTitle);
    emit_optional_text(w, "layerIcon", c.layerIcon);
    // Tests whether the list exists, not whether it has entries. `card_child_ids` takes an
    // existing empty list as "no children" but falls back to the body's card links when there is
    // none, so dropping `[]` here would give a card with links in its body children after a save
    // and reload.
    if (c.children) {
        w.key("children");
        emit_ids(w, *c.children);
    }
    if (!c.sequence.empty()) {
        w.key("sequence");
        emit_ids(w, c.sequence);
    }
    if (!c.sources.empty()) {
        w.key("sources");
        w.begin_array();
        for (const auto& s : c.sources) emit(w, s);
        w.end_array();
    }
    if (!c.dependsOn.empty()) {
        w.key("dependsOn");
        emit_ids(w, c.dependsOn);
    }
    // The one field written as an object with free keys: the ids are the keys and the digests
    // their values, in the container's own iteration order. `CardFields` reads it back with
    // `read_text_map`.
    if (!c.dependencyHashes.empty()) {
        w.key("dependencyHashes");
        w.begin_object();
        for (const auto& [id, digest] : c.dependencyHashes) {
            w.key(id);
            w.string(digest);
        }
        w.end_object();
    }
    if (c.origin) {
        w.key("origin");
        emit(w, *c.origin);
    }
    // Like `suggested` on a position, the flag appears only when true; an unedited card has no
    // such key.
    if (c.edited) {
        w.key("edited");
        w.boolean(true);
    }
    emit_optional_text(w, "editorialNote", c.editorialNote);
    w.end_object();
}

// The keys shared by a whole project and its header, written into an object the caller has opened
// and will close, so a project can add `cards` after them. `project_id` is a pointer because a
// header has no such field: null leaves the key out, while an empty id is still written.
template <class W>
void emit_header_fields(W& w, std::uint32_t schema_version, const std::string* project_id, const std::string& title,
                        const std::string& root_card_id, const std::optional<std::string>& topic) {
    w.key("schemaVersion");
    w.integer(schema_version);
    if (project_id) {
        w.key("projectId");
        w.string(*project_id);
    }
    w.key("title");
    w.string(title);
    w.key("rootCardId");
    w.string(root_card_id);
    emit_optional_text(w, "topic", topic);
}

template <class W>
void emit(W& w, const Project& p) {
    w.begin_object();
    emit_header_fields(w, p.schemaVersion, &p.projectId, p.title, p.rootCardId, p.topic);
    // Always written, even as `[]`, because `ProjectFields` marks `cards` as required and would
    // refuse a map without it. Standing last also means that the root's id precedes the cards,
    // which spares `read_map_summary` from holding them.
    w.key("cards");
    w.begin_array();
    for (const auto& c : p.cards) emit(w, c);
    w.end_array();
    w.end_object();
}

template <class W>
void emit(W& w, const ProjectHeader& h) {
    w.begin_object();
    emit_header_fields(w, h.schemaVersion, nullptr, h.title, h.rootCardId, h.topic);
    w.end_object();
}

// One-line text of a record. The reservation only saves early reallocations and puts no limit on
// the length.
template <class T>
std::string compact(const T& record) {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    emit(w, record);
    return out;
}

// Runs the same `emit` as the text output, but builds a value tree directly, with no text written
// and parsed in between.
template <class T>
Value to_value(const T& record) {
    json::ValueWriter w;
    emit(w, record);
    return w.take();
}

// --- Readers ------------------------------------------------------------------------

struct PositionFields {
    using Record = Position;
    // These two texts go into error messages. The number in the second is typed by hand, so it has
    // to be kept equal to the size of `fields` below.
    static constexpr std::string_view expecting = "struct Position";
    static constexpr std::string_view length_expecting = "struct Position with 3 elements";
    // An entry's place in the table is the `field` number given to `read`, so table and switch
    // must change together. The first flag marks a required key; the second concerns the
    // positional form, where a record is given as a list of elements instead of named keys.
    static constexpr std::array<Field, 3> fields = {{{"x", true, false}, {"y", true, false}, {"suggested"}}};
    template <class In>
    static Result<void> read(Position& p, std::size_t field, In& in) {
        switch (field) {
        case 0: p.x = TRY(read_int<std::int32_t>(in, "i32")); break;
        case 1: p.y = TRY(read_int<std::int32_t>(in, "i32")); break;
        // The last field is handled by `default` in these readers, here index 2. When a field is
        // appended to a table, the old last one needs a numbered case, or the new field's value
        // would be stored in it.
        default: p.suggested = TRY(read_boolean(in)); break;
        }
        return {};
    }
};

struct RelationFields {
    using Record = Relation;
    static constexpr std::string_view expecting = "struct Relation";
    static constexpr std::string_view length_expecting = "struct Relation with 4 elements";
    static constexpr std::array<Field, 4> fields = {
        {{"target", true, false}, {"kind", true, false}, {"direction", true, false}, {"label"}}};
    template <class In>
    static Result<void> read(Relation& r, std::size_t field, In& in) {
        switch (field) {
        case 0: r.target = TRY(read_text(in)); break;
        case 1: r.kind = TRY(read_enum<RelationKind>(in, kRelationKinds)); break;
        // Kind and direction go through the same name tables as the output, so a name that `emit`
        // writes is one this accepts, and an unlisted name fails the whole relation.
        case 2: r.direction = TRY(read_enum<Direction>(in, kDirections)); break;
        default: r.label = TRY(read_nullable(in, [](auto& x) { return read_text(x); })); break;
        }
        return {};
    }
};

struct SourceFields {
    using Record = Source;
    static constexpr std::string_view expecting = "struct Source";
    static constexpr std::string_view length_expecting = "struct Source with 8 elements";
    static constexpr std::array<Field, 8> fields = {{{"path", true, false},
                                                     {"folderId"},
                                                     {"sha256"},
                                                     {"startLine"},
                                                     {"endLine"},
                                                     {"fragmentSha256"},
                                                     {"fragmentAnchor"},
                                                     {"excerpt"}}};
    template <class In>
    static Result<void> read(Source& s, std::size_t field, In& in) {
        // The parameter is `auto&` so that one lambda serves whichever input `read` is
        // instantiated with, be it the text reader or a parsed value.
        auto text = [](auto& x) { return read_text(x); };
        auto count = [](auto& x) { return read_int<std::uint64_t>(x, "usize"); };
        switch (field) {
        case 0: s.path = TRY(read_text(in)); break;
        case 1: s.folderId = TRY(read_nullable(in, text)); break;
        case 2: s.sha256 = TRY(read_nullable(in, text)); break;
        // Counts are read as unsigned 64-bit numbers. Neither line is compared with the other
        // here: a source whose end line is smaller than its start line is still accepted.
        case 3: s.startLine = TRY(read_nullable(in, count)); break;
        case 4: s.endLine = TRY(read_nullable(in, count)); break;
        case 5: s.fragmentSha256 = TRY(read_nullable(in, text)); break;
        case 6: s.fragmentAnchor = TRY(read_nullable(in, text)); break;
        default: s.excerpt = TRY(read_nullable(in, text)); break;
        }
        return {};
    }
};

struct QuestionFields {
    using Record = Question;
    static constexpr std::string_view expecting = "struct Question";
    static constexpr std::string_view length_expecting = "struct Question with 4 elements";
    static constexpr std::array<Field, 4> fields = {
        {{"parentId", true, false}, {"selection", true, false}, {"selectionOccurrence"}, {"question", true, false}}};
    template <class In>
    static Result<void> read(Question& q, std::size_t field, In& in) {
        switch (field) {
        case 0: q.parentId = TRY(read_text(in)); break;
        case 1: q.selection = TRY(read_text(in)); break;
        case 2:
            q.selectionOccurrence = TRY(read_nullable(in, [](auto& x) { return read_int<std::uint64_t>(x, "usize"); }));
            break;
        default: q.question = TRY(read_text(in)); break;
        }
        return {};
    }
};

// Keeps ids in input order with their repeats and does not check that they name existing cards.
// The first element that is not a text fails the whole list.
template <class In>
Result<std::vector<std::string>> read_ids(In& in) {
    return read_sequence(in, [](auto& x) { return read_text(x); });
}

struct CardFields {
    using Record = Card;
    static constexpr std::string_view expecting = "struct Card";
    static constexpr std::string_view length_expecting = "struct Card with 15 elements";
    static constexpr std::array<Field, 15> fields = {{{"id", true, false},
                                                      {"title", true, false},
                                                      {"body", true, false},
                                                      {"position"},
                                                      {"relations"},
                                                      {"layerTitle"},
                                                      {"layerIcon"},
                                                      {"children"},
                                                      {"sequence"},
                                                      {"sources"},
                                                      {"dependsOn"},
                                                      {"dependencyHashes"},
                                                      {"origin"},
                                                      {"edited"},
                                                      {"editorialNote"}}};
    // Nested records are read by their own tables through `read_record`, so an error deep inside,
    // such as a wrong kind in a relation, comes back through each TRY and fails the card. Nothing
    // partly read reaches the caller.
    template <class In>
    static Result<void> read(Card& c, std::size_t field, In& in) {
        auto text = [](auto& x) { return read_text(x); };
        switch (field) {
        case 0: c.id = TRY(read_text(in)); break;
        case 1: c.title = TRY(read_text(in)); break;
        case 2: c.body = TRY(read_text(in)); break;
        case 3: c.position = TRY(read_nullable(in, [](auto& x) { return read_record<PositionFields>(x); })); break;
        case 4: c.relations = TRY(read_sequence(in, [](auto& x) { return read_record<RelationFields>(x); })); break;
        case 5: c.layerTitle = TRY(read_nullable(in, text)); break;
        case 6: c.layerIcon = TRY(read_nullable(in, text)); break;
        // Wrapped in `read_nullable`, unlike `sequence` and `dependsOn`, because the result must
        // tell an empty list from no list at all; see `emit` for what hangs on it.
        case 7: c.children = TRY(read_nullable(in, [](auto& x) { return read_ids(x); })); break;
        case 8: c.sequence = TRY(read_ids(in)); break;
        case 9: c.sources = TRY(read_sequence(in, [](auto& x) { return read_record<SourceFields>(x); })); break;
        case 10: c.dependsOn = TRY(read_ids(in)); break;
        case 11: c.dependencyHashes = TRY(json::read_text_map(in)); break;
        case 12: c.origin = TRY(read_nullable(in, [](auto& x) { return read_record<QuestionFields>(x); })); break;
        case 13: c.edited = TRY(read_boolean(in)); break;
        default: c.editorialNote = TRY(read_nullable(in, text)); break;
        }
        return {};
    }
};

// `SummaryFields` repeats this loop by hand in order to drop cards as it goes. A change in how the
// list is read here has to be made there too, or maps and summaries would accept different texts.
template <class In>
Result<std::vector<Card>> read_cards(In& in) {
    return read_sequence(in, [](auto& x) { return read_record<CardFields>(x); });
}

struct ProjectFields {
    using Record = Project;
    static constexpr std::string_view expecting = "struct Project";
    static constexpr std::string_view length_expecting = "struct Project with 6 elements";
    // `topic` has no default in the positional form: `cards` stands after it.
    static constexpr std::array<Field, 6> fields = {{{"schemaVersion", true, false},
                                                     {"projectId", true, false},
                                                     {"title", true, false},
                                                     {"rootCardId", true, false},
                                                     {"topic", false, false},
                                                     {"cards", true, false}}};
    template <class In>
    static Result<void> read(Project& p, std::size_t field, In& in) {
        // Only the form is checked: the version number is stored as read, and the root id is not
        // looked up among the cards. A map whose root is missing still loads, and `card_tree` then
        // gives that id depth 0.
        switch (field) {
        case 0: p.schemaVersion = TRY(read_int<std::uint32_t>(in, "u32")); break;
        case 1: p.projectId = TRY(read_text(in)); break;
        case 2: p.title = TRY(read_text(in)); break;
        case 3: p.rootCardId = TRY(read_text(in)); break;
        case 4: p.topic = TRY(read_nullable(in, [](auto& x) { return read_text(x); })); break;
        default: p.cards = TRY(read_cards(in)); break;
        }
        return {};
    }
};

// A map's fields as ProjectFields reads them, each card read whole and then let go but for what a
// summary shows: so the text is accepted and refused exactly as a map, with the same messages.
struct SummaryFields {
    using Record = MapSummary;
    static constexpr std::string_view expecting = ProjectFields::expecting;
    static constexpr std::string_view length_expecting = ProjectFields::length_expecting;
    // Sharing the table makes the field numbers below those of `ProjectFields::read`. Reordering
    // the fields there without changing this switch would put values into the wrong members.
    static constexpr auto fields = ProjectFields::fields;
    static Result<void> read(MapSummary& s, std::size_t field, TextReader& in) {
        switch (field) {
        // The value is dropped but still read: that moves the reader past it and refuses a version
        // that does not fit 32 unsigned bits, just as reading the full map does. The topic below
        // is treated likewise.
        case 0: TRY(read_int<std::uint32_t>(in, "u32")); break;
        case 1: s.projectId = TRY(read_text(in)); break;
        case 2: s.title = TRY(read_text(in)); break;
        case 3:
            s.rootCardId = TRY(read_text(in));
            // From here on `add` can compare ids at once. If `cards` comes earlier in the text,
            // the flag is still false and `add` keeps the cards instead.
            s.root_known = true;
            break;
        case 4: TRY(read_nullable(in, [](auto& x) { return read_text(x); })); break;
        default: {
            // As read_cards.
            TRY(in.begin_array("a sequence"));
            // Each card is handed to `add` as soon as it is read, so with the root's id known in
            // advance the full list never sits in memory. A card that fails to read ends the whole
            // summary with its error.
            TextReader::Items state;
            while (TRY(in.next_element(state))) s.add(TRY(read_record<CardFields>(in)));
            TRY(in.end_array());
            break;
        }
        }
        return {};
    }
};

struct HeaderFields {
    using Record = ProjectHeader;
    static constexpr std::string_view expecting = "struct ProjectHeader";
    static constexpr std::string_view length_expecting = "struct ProjectHeader with 4 elements";
    // A header has no project id, so its field numbers differ from those of `ProjectFields`: the
    // title is 1 here and 2 there.
    static constexpr std::array<Field, 4> fields = {
        {{"schemaVersion", true, false}, {"title", true, false}, {"rootCardId", true, false}, {"topic"}}};
    template <class In>
    static Result<void> read(ProjectHeader& h, std::size_t field, In& in) {
        switch (field) {
        case 0: h.schemaVersion = TRY(read_int<std::uint32_t>(in, "u32")); break;
        case 1: h.title = TRY(read_text(in)); break;
        case 2: h.rootCardId = TRY(read_text(in)); break;
        default: h.topic = TRY(read_nullable(in, [](auto& x) { return read_text(x); })); break;
        }
        return {};
    }
};

}  // namespace

// --- Enumerations -------------------------------------------------------------------

std::string_view relation_kind_text(RelationKind kind) { return kRelationKinds[static_cast<std::size_t>(kind)]; }
// The enumerator's number is the index, so the table must have a name for every enumerator; value
// 2 gives "both". The view points into a constant array and stays valid for the whole run.
std::string_view direction_text(Direction direction) { return kDirections[static_cast<std::size_t>(direction)]; }
std::string_view operation_kind_text(OperationKind kind) { return kOperationKinds[static_cast<std::size_t>(kind)]; }

Result<RelationKind> match_relation_kind(std::string_view text) {
    return match_name<RelationKind>(text, kRelationKinds);
}
Result<Direction> match_direction(std::string_view text) { return match_name<Direction>(text, kDirections); }
Result<OperationKind> match_operation_kind(std::string_view text) {
    return match_name<OperationKind>(text, kOperationKinds);
}

// The name is copied into a string because the value owns its text, while `relation_kind_text`
// only returns a view.
Value relation_kind_value(RelationKind kind) { return Value(std::string(relation_kind_text(kind))); }
Value direction_value(Direction direction) { return Value(std::string(direction_text(direction))); }

// The overloads for text and for values share one table per enum, so the accepted names cannot
// differ between the two inputs.
Result<RelationKind> read_relation_kind(TextReader& r) { return read_enum<RelationKind>(r, kRelationKinds); }
Result<Direction> read_direction(TextReader& r) { return read_enum<Direction>(r, kDirections); }
Result<OperationKind> read_operation_kind(TextReader& r) { return read_enum<OperationKind>(r, kOperationKinds); }
Result<RelationKind> read_relation_kind(const Value& v) { return read_enum<RelationKind>(v, kRelationKinds); }
Result<Direction> read_direction(const Value& v) { return read_enum<Direction>(v, kDirections); }
Result<OperationKind> read_operation_kind(const Value& v) { return read_enum<OperationKind>(v, kOperationKinds); }

Result<std::optional<RelationKind>> optional_relation_kind_from_json_value(const Value& v) {
    return read_nullable(v, [](const Value& x) { return read_relation_kind(x); });
}
Result<std::optional<Direction>> optional_direction_from_json_value(const Value& v) {
    return read_nullable(v, [](const Value& x) { return read_direction(x); });
}

// --- Writers ------------------------------------------------------------------------

void write_position_json(const Position& position, std::string& out) {
    json::Writer w(out);
    emit(w, position);
}
void write_source(const Source& source, std::string& out) {
    json::Writer w(out);
    emit(w, source);
}
void write_question(const Question& question, std::string& out) {
    json::Writer w(out);
    emit(w, question);
}
void write_card_json(const Card& card, std::string& out) {
    json::Writer w(out);
    emit(w, card);
}
// These overloads write into a writer the caller already has, so the record can become an element
// or a field of a larger document. The overloads taking a string start a writer of their own for a
// single record.
void write_source(json::Writer& w, const Source& source) { emit(w, source); }
void write_question(json::Writer& w, const Question& question) { emit(w, question); }
void write_card(json::Writer& w, const Card& card) { emit(w, card); }
void write_header(json::Writer& w, const ProjectHeader& header) { emit(w, header); }

Value position_to_json_value(const Position& position) { return to_value(position); }
Value relation_to_json_value(const Relation& relation) { return to_value(relation); }
Value card_to_json_value(const Card& card) { return to_value(card); }
Value project_to_json_value(const Project& project) { return to_value(project); }

// Whole maps start with a larger reservation than `compact` makes, as they hold many cards; the
// text grows past it as needed.
std::string project_to_json(const Project& project) {
    std::string out;
    out.reserve(4096);
    json::Writer w(out);
    emit(w, project);
    return out;
}

std::string project_to_pretty_json(const Project& project) {
    std::string out;
    out.reserve(4096);
    // The flag turns on the indented layout. The fields come from the same `emit`, so this differs
    // from `project_to_json` only in white space.
    json::Writer w(out, true);
    emit(w, project);
    return out;
}

std::string header_to_json(const ProjectHeader& header) { return compact(header); }

// --- Readers ------------------------------------------------------------------------

Result<Position> read_position_json(TextReader& r) { return read_record<PositionFields>(r); }
Result<std::optional<Position>> read_optional_position_json(TextReader& r) {
    return read_nullable(r, [](TextReader& x) { return read_record<PositionFields>(x); });
}
Result<Relation> read_relation_json(TextReader& r) { return read_record<RelationFields>(r); }
Result<Source> read_source_json(TextReader& r) { return read_record<SourceFields>(r); }
Result<Question> read_question_json(TextReader& r) { return read_record<QuestionFields>(r); }
Result<Card> read_card_json(TextReader& r) { return read_record<CardFields>(r); }
Result<std::optional<Card>> read_optional_card_json(TextReader& r) {
    return read_nullable(r, [](TextReader& x) { return read_record<CardFields>(x); });
}

Result<Position> read_position(const Value& v) { return read_record<PositionFields>(v); }
Result<std::optional<Position>> optional_position_from_json_value(const Value& v) {
    return read_nullable(v, [](const Value& x) { return read_record<PositionFields>(x); });
}
Result<Relation> read_relation(const Value& v) { return read_record<RelationFields>(v); }
Result<Source> read_card_source(const Value& v) { return read_record<SourceFields>(v); }
Result<Question> read_question(const Value& v) { return read_record<QuestionFields>(v); }
Result<Card> read_card(const Value& v) { return read_record<CardFields>(v); }
// Reads a card from entries that were already taken out of the text. A failure there is raised
// again through `at`, so the message stays the same but the error is tied to where that reader now
// stands.
Result<Card> read_card(std::vector<json::HeldEntry>& entries, const TextReader& at) {
    auto card = read_record<CardFields>(entries);
    if (!card) return at.error_here(card.error().message());
    return card;
}

Result<Project> read_project(TextReader& r) { return read_record<ProjectFields>(r); }
// For a text that holds one map and nothing else, while the overload taking a reader reads a map
// at the reader's place in a longer text.
Result<Project> read_project(std::string_view text) {
    return json::read_whole_text(text, [](TextReader& r) { return read_record<ProjectFields>(r); });
}
Result<Project> read_project(const Value& v) { return read_record<ProjectFields>(v); }
Result<ProjectHeader> read_project_header(TextReader& r) { return read_record<HeaderFields>(r); }

// Sorts a card into the summary. With root id "r" and the cards r, q with an origin, and p without
// one, the result is a count of 3, r as `root`, and `others_are_questions` false because of p.
// Only the first card with the root's id becomes `root`; a later one with the same id counts among
// the others.
void MapSummary::add(Card card) {
    // Copied, not moved, because the card is still needed below, where it may be moved into `held`
    // or `root`. The count goes up even for held cards, which is why `read_map_summary` resets it
    // before adding them again.
    if (cards++ == 0) first = card;
    if (!root_known) {
        held.push_back(std::move(card));
    } else if (!root && card.id == rootCardId) {
        root = std::move(card);
    } else if (!card.origin) {
        others_are_questions = false;
    }
}

Result<MapSummary> read_map_summary(std::string_view text) {
    MapSummary summary = TRY(json::read_whole_text(text, [](TextReader& r) { return read_record<SummaryFields>(r); }));
    // Must be set before the loop below: with the flag false, `add` would put the cards back into
    // `held` instead of sorting them.
    summary.root_known = true;
    // Nothing was held when the root's id came before the cards or when the map has none; the
    // summary is then already complete.
    if (summary.held.empty()) return summary;
    // The root's id came after the cards: they were held until it was known.
    std::vector<Card> held = std::move(summary.held);
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly and
    // the result carries no leftover cards.
    summary.held.clear();
    // The replay counts every card again: without this reset, two held cards would end as 4, and
    // `first`, which is taken only at count 0, would not be set anew. `root` and
    // `others_are_questions` need no reset, since `add` does not touch them while it holds cards.
    summary.cards = 0;
    summary.first.reset();
    // Replayed in text order, so `first` and the choice of root come out as if the id had stood
    // before the cards.
    for (Card& card : held) summary.add(std::move(card));
    return summary;
}
Result<std::optional<ProjectHeader>> read_optional_project_header(TextReader& r) {
    return read_nullable(r, [](TextReader& x) { return read_record<HeaderFields>(x); });
}
Result<ProjectHeader> read_project_header(const Value& v) { return read_record<HeaderFields>(v); }

}  // namespace mirrowlane::model
