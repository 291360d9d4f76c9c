/*
 * Keeps the history of project maps: a change is turned into a card diff, stamped as a local edit,
 * and stored as JSON in project_history, where later writes of the same change merge into the same
 * row. A new map can take a shorter way, its operation text being pieced together from the map's
 * own text instead of serialising the cards again. That text is either built whole or streamed
 * into a row reserved for it, and then the reserving insert must come first, as it yields the row
 * id. Local writes set pending to 1 and remote ones to 0. Functions given a connection open no
 * transaction themselves.
 */
#include "core/store/history.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/base/clock.hpp"
#include "core/history/json_forms.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::store {
namespace {

// The clock value is unsigned while the column takes signed 64-bit integers; capping it first
// keeps the cast from turning negative.
std::int64_t now_stamp() {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(now_millis(), most));
}

// Inserts the operation or overwrites the text of the stored one. The update leaves seq alone, so
// a merged operation keeps its place in the history, and it sets pending back to 1, so a row that
// was 0 is returned by pending_operations again.
Result<void> write_operation_text(Connection& connection, std::string_view project_id, std::string_view operation_id,
                                  std::string_view text) {
    auto upsert =
        TRY(connection.prepare("INSERT INTO project_history(project_id,op_id,value,pending) VALUES(?1,?2,?3,1) "
                               "ON CONFLICT(project_id,op_id) DO UPDATE SET value=excluded.value,pending=1"));
    upsert.bind(1, project_id).bind(2, operation_id).bind_view(3, text);
    TRY(upsert.execute());
    return {};
}

Result<void> write_operation(Connection& connection, std::string_view project_id, const Operation& operation) {
    return write_operation_text(connection, project_id, operation.id, history::operation_to_json(operation));
}

// Deleting an id that has no row succeeds and changes nothing.
Result<void> delete_operation(Connection& connection, std::string_view project_id, std::string_view operation_id) {
    auto remove = TRY(connection.prepare("DELETE FROM project_history WHERE project_id=?1 AND op_id=?2"));
    remove.bind(1, project_id).bind(2, operation_id);
    TRY(remove.execute());
    return {};
}

}  // namespace

namespace {

// Writes a new operation, or folds it into the stored one of the same change.
Result<void> write_or_merge(Connection& connection, std::string_view project_id, Operation operation) {
    // A title or topic alone, or no change at all, leaves no operation.
    if (operation.cards.empty()) return {};
    // Writes made under one change share an operation id, so this lookup decides between a first
    // write and a merge.
    auto stored_operation = TRY(find_operation(connection, project_id, operation.id));
    if (!stored_operation) return write_operation(connection, project_id, operation);
    // Later writes of one change fold into its operation; when they undo it, it goes.
    if (!history::merge_operation(*stored_operation, std::move(operation)))
        return delete_operation(connection, project_id, stored_operation->id);
    // The merge worked on the stored operation in place, so that is the one written back, not the
    // argument, which was moved from.
    return write_operation(connection, project_id, *stored_operation);
}

// Whether two maps are equal, given their card diff: with no changed card, only the header and
// the order of the cards can still differ, so the cards need not be compared again.
bool same_map(const Project& a, const Project& b, const Operation& diff) {
    // A changed, added or removed card settles the question without looking at the header.
    if (!diff.cards.empty()) return false;
    if (a.schemaVersion != b.schemaVersion || a.projectId != b.projectId || a.title != b.title ||
        a.rootCardId != b.rootCardId || a.topic != b.topic || a.cards.size() != b.cards.size())
        return false;
    // Equal counts do not prove equal order: [a, b] and [b, a] have no changed card but differ at
    // index 0. The size check above keeps b's index in range.
    for (std::size_t i = 0; i < a.cards.size(); ++i)
        if (a.cards[i].id != b.cards[i].id) return false;
    return true;
}

}  // namespace

// Compares against the stored project, or against base when nothing is stored; with neither, each
// card counts as added. The stamp and the operation are decided separately: a new title alone
// stamps the project but writes no operation.
Result<void> record_operation(const Store& store, Connection& connection, const Project* stored, const Project* base,
                              const Project& after, OperationKind kind, const Change* change, history::SameCards same) {
    const Project* before = stored != nullptr ? stored : base;
    // The hint about equal cards relates to the stored project, so it must not be used for a diff
    // against base.
    if (stored == nullptr) same = {};
    Operation operation = history::diff_cards(write_identity(store, kind, change), before, after, same);

    // The null test has to come first, since same_map dereferences before. An import is stamped
    // even if it changes nothing.
    if (before == nullptr || kind == OperationKind::import || !same_map(*before, after, operation))
        TRY(stamp_local_edit(connection, after.projectId));
    return write_or_merge(connection, after.projectId, std::move(operation));
}

// Records a change of one card without needing either whole map. If the card is unchanged and this
// is no import, neither a stamp nor an operation is written.
Result<void> record_card_replacement(const Store& store, Connection& connection, std::string_view project_id,
                                     const model::Card& before, const model::Card& after, OperationKind kind,
                                     const Change* change) {
    // The diff of no map against an empty one has no cards, which leaves just the identity to add
    // the one change to.
    Operation operation = history::diff_cards(write_identity(store, kind, change), nullptr, Project{});
    if (before != after) operation.cards.emplace(after.id, history::CardChange{before, after});
    // The header and the ids stay: only a changed card changes the map.
    if (kind == OperationKind::import || !operation.cards.empty()) TRY(stamp_local_edit(connection, project_id));
    return write_or_merge(connection, project_id, std::move(operation));
}

// Gathers the ids in the order of the map's cards, because they are matched by index with the text
// spans in after.cards. The views point into after, which outlives them here.
NewMapOperation new_map_operation(const Store& store, const model::ValidatedMap& after, OperationKind kind,
                                  const Change* change) {
    std::vector<std::string_view> ids;
    ids.reserve(after.project.cards.size());
    for (const model::Card& card : after.project.cards) ids.push_back(card.id);
    return new_map_operation(store, after, NewMapOperationText(ids, after.cards), kind, change);
}

namespace {

// What stands between a card's id and its text in a new map's operation.
constexpr std::string_view kAddedCard = ":{\"before\":null,\"after\":";
// The parts an operation's text is written in place in.
constexpr std::size_t kOperationPartBytes = std::size_t{1} << 20;

// The head of `identity`'s new map operation, up to where its cards go: it ends in "{}}", and
// the cards go between the braces of its "cards".
std::string operation_head(const ChangeContext& identity) {
    // With no cards the text ends in "{}}". Cutting two characters leaves the brace of "cards"
    // open for the entries; this needs "cards" to be the last member of the JSON.
    std::string head = history::operation_to_json(history::diff_cards(identity, nullptr, Project{}));
    head.resize(head.size() - 2);
    return head;
}

// The id's JSON string at the front of a card's compact text, {"id":"…",…: the key the card goes under.
std::string_view id_key(std::string_view card) {
    constexpr std::string_view kFront = "{\"id\":\"";
    if (!card.starts_with(kFront)) invariant_failed("card text");
    // Starts just past the opening quote of the id. A backslash is skipped together with the
    // character after it, so an escaped quote does not end the id.
    std::size_t end = kFront.size();
    while (end < card.size() && card[end] != '"') end += card[end] == '\\' ? 2 : 1;
    // A backslash at the very end moves the position one past the text, hence the test for greater
    // or equal.
    if (end >= card.size()) invariant_failed("card text");
    // Both quotes are included. For {"id":"a",… the front is 7 long and the closing quote is at 8,
    // so this takes 3 characters from position 6: "a" with its quotes.
    return card.substr(kFront.size() - 1, end + 2 - kFront.size());
}

}  // namespace

// Works out the order of the entries and their total size before any text is written. The ids and
// spans are parallel lists, so their counts must agree, and the indices are kept in 32 bits, which
// bounds the number of cards.
NewMapOperationText::NewMapOperationText(std::span<const std::string_view> ids,
                                         const std::vector<model::CardSpan>& cards)
    : cards_(cards), order_(ids.size()) {
    if (ids.size() != cards.size() || ids.size() > std::numeric_limits<std::uint32_t>::max())
        invariant_failed("cards of a new map");
    // Sorted by the ids' first eight bytes as a number, and by the whole ids only where those
    // are the same: the same order, with few comparisons of the texts themselves.
    struct Entry {
        std::uint64_t front;
        std::uint32_t index;
    };
    std::vector<Entry> entries(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Short ids are padded with zeros and the first byte ends up highest, so "ab" becomes
        // 0x6162000000000000 and sorts below "abc". Unsigned bytes keep characters from 0x80 up
        // above ASCII, as string_view comparison does.
        std::array<unsigned char, 8> bytes{};
        std::copy_n(ids[i].begin(), std::min<std::size_t>(8, ids[i].size()), bytes.begin());
        std::uint64_t front = 0;
        for (unsigned char b : bytes) front = front << 8 | b;
        entries[i] = {front, static_cast<std::uint32_t>(i)};
    }
    std::ranges::sort(entries, [&](const Entry& a, const Entry& b) {
        return a.front != b.front ? a.front < b.front : ids[a.index] < ids[b.index];
    });
    for (std::size_t k = 0; k < entries.size(); ++k) order_[k] = entries[k].index;
    std::string key;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        key.clear();
        json::append_string(key, ids[i]);
        // Counts the comma before all but the first entry, the key, the 24 bytes of kAddedCard,
        // the card and its closing brace. A 100-byte card with id a takes 0 + 3 + 24 + 100 + 1 =
        // 128 bytes as the first entry and 129 as a later one. The sum does not depend on the
        // sorted order.
        cards_size_ += (i > 0 ? 1 : 0) + key.size() + kAddedCard.size() + cards[i].size + 1;
    }
}

// The 2 is for the closing "}}" that operation_head cut off.
std::size_t NewMapOperationText::size(const ChangeContext& identity) const {
    return operation_head(identity).size() + cards_size_ + 2;
}

// Hands the text to put piece by piece, in order, so that joining the pieces gives the whole
// operation. The map text must be the one the spans were made for, as the cards are cut out of it
// by offset.
void NewMapOperationText::write(const ChangeContext& identity, std::string_view map_text,
                                const std::function<void(std::string_view)>& put,
                                std::vector<model::CardSpan>* spans) const {
    const std::string head = operation_head(identity);
    put(head);
    std::size_t at = head.size();
    if (spans != nullptr) spans->assign(order_.size(), {});
    for (std::size_t k = 0; k < order_.size(); ++k) {
        const std::size_t i = order_[k];
        const std::string_view card = map_text.substr(cards_[i].offset, cards_[i].size);
        // Taken from the card's own text, where the id is already escaped. Its length must equal
        // that of the key measured in the constructor.
        const std::string_view key = id_key(card);
        if (k > 0) put(",");
        put(key);
        put(kAddedCard);
        at += (k > 0 ? 1 : 0) + key.size() + kAddedCard.size();
        // Stored under the card's index in the map, not its sorted position. The offset counts
        // from the start of the operation text: with a head of 50 bytes and a 3-byte key, the
        // first card starts at 50 + 3 + 24 = 77.
        if (spans != nullptr) (*spans)[i] = {at, card.size()};
        put(card);
        put("}");
        at += card.size() + 1;
    }
    put("}}");
    // The position leaves out the final "}}", as does the sum. A mismatch would mean that room
    // reserved from size() does not fit the text.
    if (at != head.size() + cards_size_) invariant_failed("operation text size");
}

NewMapOperation new_map_operation(const Store& store, const model::ValidatedMap& after,
                                  const NewMapOperationText& cards, OperationKind kind, const Change* change,
                                  std::vector<model::CardSpan>* spans) {
    // One identity serves both the size and the text, so the head measured is the head written.
    ChangeContext identity = write_identity(store, kind, change);
    std::string text;
    text.reserve(cards.size(identity));
    cards.write(identity, after.text, [&](std::string_view piece) { text += piece; }, spans);
    return NewMapOperation{std::move(identity), std::move(text)};
}

// Reserves a row of zeros for write_operation_in_place to fill. SQLite's incremental blob writes
// cannot resize a value, so size must be the exact length of the text. There is no conflict
// clause: an id already stored for the project makes the insert fail.
Result<std::int64_t> insert_operation_room(Connection& connection, std::string_view project_id,
                                           std::string_view operation_id, std::size_t size) {
    auto insert =
        TRY(connection.prepare("INSERT INTO project_history(project_id,op_id,value,pending) VALUES(?1,?2,?3,1)"));
    insert.bind(1, project_id).bind(2, operation_id).bind_zeros(3, size);
    TRY(insert.execute());
    // Has to be read before anything else is inserted on this connection.
    return connection.last_insert_rowid();
}

// Collects the small pieces into parts of about 1 MiB, so the whole text is not held in memory and
// the blob is not written for every comma. A part can exceed that size, since a piece is appended
// whole before the check.
Result<void> write_operation_in_place(Connection& connection, std::int64_t row, const NewMapOperationText& operation,
                                      const ChangeContext& identity, std::string_view map_text) {
    BlobWriter blob = TRY(BlobWriter::open(connection, "project_history", "value", row));
    std::string part;
    part.reserve(kOperationPartBytes);
    std::size_t written = 0;
    Result<void> outcome;
    auto flush = [&] {
        // The first error is kept and later parts are dropped. The callback returns nothing, so it
        // cannot stop the operation from producing the rest.
        if (outcome && !part.empty()) outcome = blob.write(written, part);
        written += part.size();
        part.clear();
    };
    operation.write(identity, map_text, [&](std::string_view piece) {
        part += piece;
        if (part.size() >= kOperationPartBytes) flush();
    });
    // Writes what is left below the threshold; without it the end of the text would stay zeros.
    flush();
    return outcome;
}

// Stamps the project even when it has no cards, then stores the prepared text unless the id is
// already taken. The id must be the one that change leads to, because the merge derives it again
// from change.
Result<void> record_new_map_operation(const Store& store, Connection& connection, std::string_view project_id,
                                      bool has_cards, std::string_view operation_id, std::string_view text,
                                      const std::function<Result<const Project*>()>& full_map, OperationKind kind,
                                      const Change* change) {
    TRY(stamp_local_edit(connection, project_id));
    if (!has_cards) return {};
    // An operation already open under this id takes the new cards in through the usual merge.
    if (TRY(find_operation(connection, project_id, operation_id))) {
        // The map is asked for only on this path, so a plain new operation does without it.
        const Project* map = TRY(full_map());
        return record_operation(store, connection, nullptr, nullptr, *map, kind, change);
    }
    return write_operation_text(connection, project_id, operation_id, text);
}

// Takes the clock or one more than the highest stamp of all projects, whichever is larger, so the
// latest edit has the highest stamp even if the clock goes back. With a highest stamp of 1000, a
// clock of 900 gives 1001 and a clock of 1500 gives 1500.
Result<void> stamp_local_edit(Connection& connection, std::string_view project_id) {
    auto upsert = TRY(
        connection.prepare("INSERT INTO local_project_edits(project_id, edited_at) "
                           "VALUES (?1, MAX(?2, (SELECT COALESCE(MAX(edited_at), 0) + 1 FROM local_project_edits))) "
                           "ON CONFLICT(project_id) DO UPDATE SET edited_at = excluded.edited_at"));
    upsert.bind(1, project_id).bind(2, now_stamp());
    TRY(upsert.execute());
    return {};
}

// A missing row is an empty optional and no error; an error means that the query failed or the
// stored text could not be read.
Result<std::optional<Operation>> find_operation(Connection& connection, std::string_view project_id,
                                                std::string_view operation_id) {
    auto query = TRY(connection.prepare("SELECT value FROM project_history WHERE project_id=?1 AND op_id=?2"));
    query.bind(1, project_id).bind(2, operation_id);
    if (!TRY(query.step())) return std::optional<Operation>();
    return std::optional<Operation>(TRY(history::read_operation(query.column_text(0))));
}

Result<Operation> get_history_operation(const Store& store, std::string_view project_id,
                                        std::string_view operation_id) {
    auto connection = TRY(connect(store));
    auto operation = TRY(find_operation(connection, project_id, operation_id));
    if (!operation) return Error(std::string(kOperationNotFound));
    return std::move(*operation);
}

Result<std::vector<OperationOutline>> list_operations(const Store& store, std::string_view project_id,
                                                      std::optional<std::string_view> card_id) {
    auto connection = TRY(connect(store));
    {
        // Checked apart so that an unknown project is an error, while a known one without history
        // gives an empty list.
        auto exists = TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)"));
        exists.bind(1, project_id);
        if (!TRY(exists.step()) || exists.column_int(0) == 0) return Error(std::string(kProjectNotFound));
    }
    auto query = TRY(connection.prepare("SELECT value FROM project_history WHERE project_id=?1 ORDER BY seq DESC"));
    query.bind(1, project_id);
    std::vector<OperationOutline> outlines;
    // One row that cannot be read fails the whole list instead of being left out.
    while (TRY(query.step())) {
        auto outline = TRY(history::read_operation_outline(query.column_text(0)));
        // The filter runs after parsing because the card ids are inside the JSON, not in a column.
        if (card_id && !history::touches_card(outline, *card_id)) continue;
        outlines.push_back(std::move(outline));
    }
    return outlines;
}

// Oldest first, the reverse of list_operations, so the operations can be taken in the order they
// were stored.
Result<std::vector<Operation>> pending_operations(Connection& connection, std::string_view project_id) {
    auto query =
        TRY(connection.prepare("SELECT value FROM project_history WHERE project_id=?1 AND pending=1 ORDER BY seq"));
    query.bind(1, project_id);
    std::vector<Operation> operations;
    while (TRY(query.step())) operations.push_back(TRY(history::read_operation(query.column_text(0))));
    return operations;
}

// Stores an operation with pending 0, so pending_operations does not return it. A row with the
// same id is replaced, even a pending one. An operation without cards answers false and leaves the
// stored row as it is.
Result<bool> record_remote_operation(Connection& connection, std::string_view project_id, const Operation& operation) {
    if (operation.cards.empty()) return false;
    const std::string text = history::operation_to_json(operation);
    auto insert = TRY(connection.prepare(
        "INSERT OR REPLACE INTO project_history(project_id,op_id,value,pending) VALUES(?1,?2,?3,0)"));
    insert.bind(1, project_id).bind(2, operation.id).bind_view(3, text);
    TRY(insert.execute());
    return true;
}

}  // namespace mirrowlane::store
