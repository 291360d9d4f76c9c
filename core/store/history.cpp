#include "core/store/history.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/base/clock.hpp"
#include "core/history/json_forms.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::store {
namespace {

std::int64_t now_stamp() {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(now_millis(), most));
}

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
    auto stored_operation = TRY(find_operation(connection, project_id, operation.id));
    if (!stored_operation) return write_operation(connection, project_id, operation);
    // Later writes of one change fold into its operation; when they undo it, it goes.
    if (!history::merge_operation(*stored_operation, std::move(operation)))
        return delete_operation(connection, project_id, stored_operation->id);
    return write_operation(connection, project_id, *stored_operation);
}

// Whether two maps are equal, given their card diff: with no changed card, only the header and
// the order of the cards can still differ, so the cards need not be compared again.
bool same_map(const Project& a, const Project& b, const Operation& diff) {
    if (!diff.cards.empty()) return false;
    if (a.schemaVersion != b.schemaVersion || a.projectId != b.projectId || a.title != b.title ||
        a.rootCardId != b.rootCardId || a.topic != b.topic || a.cards.size() != b.cards.size())
        return false;
    for (std::size_t i = 0; i < a.cards.size(); ++i)
        if (a.cards[i].id != b.cards[i].id) return false;
    return true;
}

}  // namespace

Result<void> record_operation(const Store& store, Connection& connection, const Project* stored, const Project* base,
                              const Project& after, OperationKind kind, const Change* change, history::SameCards same) {
    const Project* before = stored != nullptr ? stored : base;
    if (stored == nullptr) same = {};
    Operation operation = history::diff_cards(write_identity(store, kind, change), before, after, same);

    if (before == nullptr || kind == OperationKind::import || !same_map(*before, after, operation))
        TRY(stamp_local_edit(connection, after.projectId));
    return write_or_merge(connection, after.projectId, std::move(operation));
}

Result<void> record_card_replacement(const Store& store, Connection& connection, std::string_view project_id,
                                     const model::Card& before, const model::Card& after, OperationKind kind,
                                     const Change* change) {
    Operation operation = history::diff_cards(write_identity(store, kind, change), nullptr, Project{});
    if (before != after) operation.cards.emplace(after.id, history::CardChange{before, after});
    // The header and the ids stay: only a changed card changes the map.
    if (kind == OperationKind::import || !operation.cards.empty()) TRY(stamp_local_edit(connection, project_id));
    return write_or_merge(connection, project_id, std::move(operation));
}

NewMapOperation new_map_operation(const Store& store, const model::ValidatedMap& after, OperationKind kind,
                                  const Change* change) {
    std::vector<std::string_view> ids;
    ids.reserve(after.project.cards.size());
    for (const model::Card& card : after.project.cards) ids.push_back(card.id);
    return new_map_operation(store, after, ids, kind, change);
}

NewMapOperation new_map_operation(const Store& store, const model::ValidatedMap& after,
                                  std::span<const std::string_view> ids, OperationKind kind, const Change* change,
                                  std::vector<model::CardSpan>* spans) {
    ChangeContext identity = write_identity(store, kind, change);
    // The text operation_to_json gives: the head as for an operation without cards, then each
    // card, in the byte order of the ids, as added.
    Operation head = history::diff_cards(identity, nullptr, Project{});
    std::string text = history::operation_to_json(head);
    std::vector<std::size_t> order(ids.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    std::size_t size = text.size();
    for (std::size_t i : order) size += ids[i].size() + after.cards[i].size + 32;
    text.reserve(size);
    // The head ends in "{}}": the cards go between the braces of its "cards".
    text.resize(text.size() - 2);
    if (spans != nullptr) spans->assign(ids.size(), {});
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k > 0) text += ',';
        json::append_string(text, ids[order[k]]);
        text += ":{\"before\":null,\"after\":";
        if (spans != nullptr) (*spans)[order[k]] = {text.size(), after.cards[order[k]].size};
        text += after.card_text(order[k]);
        text += '}';
    }
    text += "}}";
    return NewMapOperation{std::move(identity), std::move(text)};
}

Result<void> record_new_map_operation(const Store& store, Connection& connection, std::string_view project_id,
                                      bool has_cards, std::string_view operation_id, std::string_view text,
                                      const std::function<Result<const Project*>()>& full_map, OperationKind kind,
                                      const Change* change) {
    TRY(stamp_local_edit(connection, project_id));
    if (!has_cards) return {};
    // An operation already open under this id takes the new cards in through the usual merge.
    if (TRY(find_operation(connection, project_id, operation_id))) {
        const Project* map = TRY(full_map());
        return record_operation(store, connection, nullptr, nullptr, *map, kind, change);
    }
    return write_operation_text(connection, project_id, operation_id, text);
}

Result<void> stamp_local_edit(Connection& connection, std::string_view project_id) {
    auto upsert = TRY(
        connection.prepare("INSERT INTO local_project_edits(project_id, edited_at) "
                           "VALUES (?1, MAX(?2, (SELECT COALESCE(MAX(edited_at), 0) + 1 FROM local_project_edits))) "
                           "ON CONFLICT(project_id) DO UPDATE SET edited_at = excluded.edited_at"));
    upsert.bind(1, project_id).bind(2, now_stamp());
    TRY(upsert.execute());
    return {};
}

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
        auto exists = TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)"));
        exists.bind(1, project_id);
        if (!TRY(exists.step()) || exists.column_int(0) == 0) return Error(std::string(kProjectNotFound));
    }
    auto query = TRY(connection.prepare("SELECT value FROM project_history WHERE project_id=?1 ORDER BY seq DESC"));
    query.bind(1, project_id);
    std::vector<OperationOutline> outlines;
    while (TRY(query.step())) {
        auto outline = TRY(history::read_operation_outline(query.column_text(0)));
        if (card_id && !history::touches_card(outline, *card_id)) continue;
        outlines.push_back(std::move(outline));
    }
    return outlines;
}

Result<std::vector<Operation>> pending_operations(Connection& connection, std::string_view project_id) {
    auto query =
        TRY(connection.prepare("SELECT value FROM project_history WHERE project_id=?1 AND pending=1 ORDER BY seq"));
    query.bind(1, project_id);
    std::vector<Operation> operations;
    while (TRY(query.step())) operations.push_back(TRY(history::read_operation(query.column_text(0))));
    return operations;
}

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
