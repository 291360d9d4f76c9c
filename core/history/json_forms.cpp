/*
 * Turns operations, outlines, authors and card changes into JSON and back, both as text and as
 * in-memory values. Each output form is one `emit` template that runs on either writer, and the
 * public writers differ just in which writer they pass. Reading goes through read_record, which is
 * given a small struct that lists a record's members and stores each one by its index. Overloads
 * for TextReader and Value cover the places where the two inputs need different code. Operations
 * and outlines are read from the same stored form, but an outline keeps just the ids of the
 * changed cards.
 */
#include "core/history/json_forms.hpp"

#include <array>
#include <set>

#include "core/json/decode.hpp"
#include "core/json/messages.hpp"
#include "core/model/json_forms.hpp"

namespace mirrowlane::history {
namespace {

using json::Field;
using json::read_int;
using json::read_nullable;
using json::read_record;
using json::read_sequence;
using json::read_text;

// --- Forms, written once for text and value output -----------------------------------

void emit_card(json::Writer& w, const Card& card) { model::write_card(w, card); }
// The value writer takes a card as one finished value, while the text overload above streams it.
// This pair of overloads lets the templates below stay the same for both outputs.
void emit_card(json::ValueWriter& w, const Card& card) { w.value(model::card_to_json_value(card)); }

// The key is written even when there is no card, so a change without an earlier card comes out as
// {"before":null,"after":{...}} and both members are present.
template <class W>
void emit_optional_card(W& w, std::string_view key, const std::optional<Card>& card) {
    w.key(key);
    if (card) emit_card(w, *card);
    else w.null();
}

template <class W>
void emit(W& w, const Author& a) {
    w.begin_object();
    w.key("id");
    w.string(a.id);
    w.key("name");
    w.string(a.name);
    w.end_object();
}

template <class W>
void emit(W& w, const CardChange& c) {
    w.begin_object();
    emit_optional_card(w, "before", c.before);
    emit_optional_card(w, "after", c.after);
    w.end_object();
}

template <class W>
void emit_kind(W& w, OperationKind kind) {
    w.key("kind");
    w.string(model::operation_kind_text(kind));
}

template <class W>
void emit(W& w, const Operation& o) {
    w.begin_object();
    w.key("id");
    w.string(o.id);
    emit_kind(w, o.kind);
    w.key("at");
    w.integer(o.at);
    // An operation without author has no `author` member at all, unlike the outline below, which
    // writes null. The reader accepts the absence because `author` is not marked as required in
    // kOperationFields.
    if (o.author) {
        w.key("author");
        emit(w, *o.author);
    }
    w.key("cards");
    w.begin_object();
    for (const auto& [id, change] : o.cards) {
        w.key(id);
        emit(w, change);
    }
    w.end_object();
    w.end_object();
}

// This form lists the ids in a `cardIds` array, whereas the outline reader expects the stored form
// with its `cards` object. What is written here is therefore not input for read_operation_outline.
template <class W>
void emit(W& w, const OperationOutline& o) {
    w.begin_object();
    w.key("id");
    w.string(o.id);
    emit_kind(w, o.kind);
    w.key("at");
    w.integer(o.at);
    // The front-end finds the member present either way.
    w.key("author");
    if (o.author) emit(w, *o.author);
    else w.null();
    w.key("cardIds");
    w.begin_array();
    for (const auto& id : o.cardIds) w.string(id);
    w.end_array();
    w.end_object();
}

template <class T>
void append_compact(const T& record, std::string& out) {
    json::Writer w(out);
    emit(w, record);
}

template <class T>
std::string compact(const T& record) {
    std::string out;
    // Just a starting capacity to save early regrowth; longer records still fit because the string
    // grows.
    out.reserve(128);
    append_compact(record, out);
    return out;
}

// One writer spans the whole array, so the records go straight into one string without a temporary
// string for each. An empty span gives an empty array.
template <class T>
std::string compact_list(std::span<const T> records) {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    w.begin_array();
    for (const auto& record : records) emit(w, record);
    w.end_array();
    return out;
}

template <class T>
Value to_value(const T& record) {
    json::ValueWriter w;
    emit(w, record);
    return w.take();
}

// --- Readers ------------------------------------------------------------------------

Result<std::optional<Card>> read_optional_card(TextReader& r) { return model::read_optional_card_json(r); }
// A null value becomes an empty optional, and anything else has to read as a card.
Result<std::optional<Card>> read_optional_card(const Value& v) {
    return read_nullable(v, [](const Value& x) { return model::read_card(x); });
}

Result<OperationKind> read_kind(TextReader& r) { return model::read_operation_kind(r); }
Result<OperationKind> read_kind(const Value& v) { return model::read_operation_kind(v); }

// The index passed to `read` is the position in `fields`, so the array order and the branches must
// change together: 0 is `id`, 1 is `name`. The element count inside `length_expecting` is plain
// text and has to be kept equal to the array size by hand.
struct AuthorFields {
    using Record = Author;
    static constexpr std::string_view expecting = "struct Author";
    static constexpr std::string_view length_expecting = "struct Author with 2 elements";
    static constexpr std::array<Field, 2> fields = {{{"id", true, false}, {"name", true, false}}};
    template <class In>
    static Result<void> read(Author& a, std::size_t field, In& in) {
        if (field == 0) a.id = TRY(read_text(in));
        else a.name = TRY(read_text(in));
        return {};
    }
};

// The generic lambda lets this one template serve both the text reader and a parsed value.
template <class In>
Result<std::optional<Author>> read_optional_author(In& in) {
    return read_nullable(in, [](auto& x) { return read_record<AuthorFields>(x); });
}

struct CardChangeFields {
    using Record = CardChange;
    static constexpr std::string_view expecting = "struct CardChange";
    static constexpr std::string_view length_expecting = "struct CardChange with 2 elements";
    // Neither member is required by key, yet the positional form must hold both.
    static constexpr std::array<Field, 2> fields = {{{"before", false, false}, {"after", false, false}}};
    template <class In>
    static Result<void> read(CardChange& c, std::size_t field, In& in) {
        if (field == 0) c.before = TRY(read_optional_card(in));
        else c.after = TRY(read_optional_card(in));
        return {};
    }
};

// Builds the map entry by entry while the text is read, so an error in one change ends the read
// and the partly filled map is dropped.
Result<std::map<std::string, CardChange>> read_change_map(TextReader& r) {
    std::map<std::string, CardChange> cards;
    TRY(r.begin_object("a map"));
    TextReader::Items items;
    while (auto key = TRY(r.next_key(items))) {
        std::string id(*key);
        TRY(r.colon());
        // With a repeated id the later change replaces the earlier one: {"a":X,"a":Y} leaves `a`
        // with Y.
        cards.insert_or_assign(std::move(id), TRY(read_record<CardChangeFields>(r)));
    }
    TRY(r.end_object());
    return cards;
}

Result<std::map<std::string, CardChange>> read_change_map(const Value& v) {
    std::map<std::string, CardChange> cards;
    if (!v.is_object()) return Error(json::invalid_type(json::unexpected_of(v), "a map"));
    // The hint at the end spares the tree search when the keys arrive in ascending order; in
    // another order the entries still land in the right place, just more slowly.
    for (auto it = v.begin(); it != v.end(); ++it)
        cards.emplace_hint(cards.end(), it.key(), TRY(read_record<CardChangeFields>(it.value())));
    return cards;
}

// Collects the keys and skips each change without building its cards, which keeps outlines cheap
// for large operations. The contents of a change are thus not checked against CardChange here. The
// set sorts the ids and drops repeats, so keys b, a, b give a, b, the same ids in the same order
// as the map from read_change_map.
Result<std::vector<std::string>> read_id_set(TextReader& r) {
    std::set<std::string> ids;
    TRY(r.begin_object("a map"));
    TextReader::Items items;
    while (auto key = TRY(r.next_key(items))) {
        ids.emplace(*key);
        TRY(r.colon());
        TRY(r.skip_value());
    }
    TRY(r.end_object());
    return std::vector<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

// An object holds each key once, so no set is needed to drop repeats. The ids keep the object's
// own iteration order.
Result<std::vector<std::string>> read_id_set(const Value& v) {
    if (!v.is_object()) return Error(json::invalid_type(json::unexpected_of(v), "a map"));
    std::vector<std::string> ids;
    ids.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) ids.push_back(it.key());
    return ids;
}

// Operations and outlines read the same stored form; only `cards` is read differently.
constexpr std::array<Field, 5> kOperationFields = {
    {{"id", true, false}, {"kind", true, false}, {"at", true, false}, {"author", false, false}, {"cards", true, false}}};

// Covers the members that both records share, indexes 0 to 3 of kOperationFields. Callers must
// handle index 4 themselves, because the default branch would read it as an author.
template <class Record, class In>
Result<void> read_operation_head(Record& o, std::size_t field, In& in) {
    switch (field) {
    case 0: o.id = TRY(read_text(in)); break;
    case 1: o.kind = TRY(read_kind(in)); break;
    case 2: o.at = TRY(read_int<std::int64_t>(in, "i64")); break;
    default: o.author = TRY(read_optional_author(in)); break;
    }
    return {};
}

struct OperationFields {
    using Record = Operation;
    static constexpr std::string_view expecting = "struct Operation";
    static constexpr std::string_view length_expecting = "struct Operation with 5 elements";
    // A reference to the shared array, so that operations and outlines cannot drift apart in
    // member names, order or which members are required.
    static constexpr const std::array<Field, 5>& fields = kOperationFields;
    template <class In>
    static Result<void> read(Operation& o, std::size_t field, In& in) {
        // `cards` is taken out first; the other indexes go on to the shared head reader.
        if (field == 4) {
            o.cards = TRY(read_change_map(in));
            return {};
        }
        return read_operation_head(o, field, in);
    }
};

// Differs from OperationFields in the target of index 4: the ids go to `cardIds`, though the
// member read is still `cards`. An outline therefore requires `cards` in its input too.
struct OutlineFields {
    using Record = OperationOutline;
    static constexpr std::string_view expecting = "struct OperationOutline";
    static constexpr std::string_view length_expecting = "struct OperationOutline with 5 elements";
    static constexpr const std::array<Field, 5>& fields = kOperationFields;
    template <class In>
    static Result<void> read(OperationOutline& o, std::size_t field, In& in) {
        if (field == 4) {
            o.cardIds = TRY(read_id_set(in));
            return {};
        }
        return read_operation_head(o, field, in);
    }
};

}  // namespace

// --- Writers ------------------------------------------------------------------------

void write_author_json(const Author& author, std::string& out) { append_compact(author, out); }
void write_card_change_json(const CardChange& change, std::string& out) { append_compact(change, out); }
void write_operation_outline_json(const OperationOutline& outline, std::string& out) { append_compact(outline, out); }
// Writes the `kind` key together with its text, so the caller must have an object open in the
// writer.
void write_operation_kind_json(json::Writer& w, OperationKind kind) { emit_kind(w, kind); }
// Writes into the caller's writer, which lets an operation be nested in a larger document.
void write_operation(json::Writer& w, const Operation& operation) { emit(w, operation); }

std::string operation_to_json(const Operation& operation) { return compact(operation); }
std::string outline_to_json(const OperationOutline& outline) { return compact(outline); }
std::string operation_list_to_json(std::span<const Operation> operations) { return compact_list(operations); }
std::string outline_list_to_json(std::span<const OperationOutline> outlines) { return compact_list(outlines); }

Value author_to_json_value(const Author& author) { return to_value(author); }
Value card_change_to_json_value(const CardChange& change) { return to_value(change); }
Value operation_to_json_value(const Operation& operation) { return to_value(operation); }
Value outline_to_json_value(const OperationOutline& outline) { return to_value(outline); }

// --- Readers ------------------------------------------------------------------------

Result<Author> read_author_json(TextReader& r) { return read_record<AuthorFields>(r); }
Result<std::optional<Author>> read_optional_author_json(TextReader& r) { return read_optional_author(r); }
Result<CardChange> read_card_change_json(TextReader& r) { return read_record<CardChangeFields>(r); }
// Reads the bare kind value, without a key. It is not the mirror of write_operation_kind_json: the
// caller has to consume the `kind` key and its colon first.
Result<OperationKind> read_operation_kind_json(TextReader& r) { return read_kind(r); }
Result<std::vector<Operation>> read_operation_list(TextReader& r) {
    return read_sequence(r, [](TextReader& x) { return read_record<OperationFields>(x); });
}

// Takes a complete text and sets up the reader itself, while the overloads with a TextReader
// parameter continue from where the caller's reader stands.
Result<Operation> read_operation(std::string_view text) {
    return json::read_whole_text(text, [](TextReader& r) { return read_record<OperationFields>(r); });
}
Result<OperationOutline> read_operation_outline(std::string_view text) {
    return json::read_whole_text(text, [](TextReader& r) { return read_record<OutlineFields>(r); });
}

Result<Operation> read_operation(const Value& v) { return read_record<OperationFields>(v); }
Result<OperationOutline> read_operation_outline(const Value& v) { return read_record<OutlineFields>(v); }
// Uses the same record description as the text overload, so both inputs follow the same rules for
// required members.
Result<std::vector<Operation>> read_operation_list(const Value& v) {
    return read_sequence(v, [](const Value& x) { return read_record<OperationFields>(x); });
}

}  // namespace mirrowlane::history
