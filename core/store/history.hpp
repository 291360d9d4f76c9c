#pragma once

// The history of changes: each write is recorded or merged into the operation of its change,
// inside the save's own transaction; and the reads of the log.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/history/operation.hpp"
#include "core/model/validation.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"

namespace mirrowlane::store {

using history::Operation;
using history::OperationOutline;
using model::Project;

inline constexpr std::string_view kOperationNotFound = "Изменение не найдено";

// Records the cards that changed from `stored` (or, with no stored map, `base`) to `after`,
// merged into the stored operation of the same change. Stamps the project as edited whenever
// the map changed, was new, or `kind` is import. `same` names cards known equal in `stored`
// and `after`.
Result<void> record_operation(const Store& store, Connection& connection, const Project* stored, const Project* base,
                              const Project& after, OperationKind kind, const Change* change = nullptr,
                              history::SameCards same = {});
// As record_operation for a stored map whose card `before` was replaced by `after`, of the same
// id, in its place, and nothing else changed.
Result<void> record_card_replacement(const Store& store, Connection& connection, std::string_view project_id,
                                     const model::Card& before, const model::Card& after, OperationKind kind,
                                     const Change* change = nullptr);

// The text of a new map's operation as new_map_operation writes it, a piece at a time: the head,
// as for an operation without cards, then each card as added under its id, in the ids' byte order.
// The ids are not kept: each card's is read from the front of its compact text.
class NewMapOperationText {
public:
    // `ids` and `cards`, the places of the cards' compact texts in their map's, by card index.
    NewMapOperationText(std::span<const std::string_view> ids, const std::vector<model::CardSpan>& cards);

    // The size of the text of `identity`'s operation.
    std::size_t size(const ChangeContext& identity) const;

    // Hands `put` the pieces of `identity`'s operation's text in order, the cards' texts taken
    // from `map_text`. `spans`, when given, is set to each card's text's place in the operation's.
    void write(const ChangeContext& identity, std::string_view map_text,
               const std::function<void(std::string_view)>& put, std::vector<model::CardSpan>* spans = nullptr) const;

private:
    const std::vector<model::CardSpan>& cards_;
    std::vector<std::uint32_t> order_;
    std::size_t cards_size_ = 0;  // what the cards take of the text
};

// The operation of a map stored for the first time, every card added, as operation_to_json
// writes it: built from the cards' compact texts instead of copies of the cards, and before the
// transaction that records it (a 12 MiB map's text takes a while).
struct NewMapOperation {
    ChangeContext identity;
    std::string text;
};
NewMapOperation new_map_operation(const Store& store, const model::ValidatedMap& after, OperationKind kind,
                                  const Change* change = nullptr);
// As above, for a map whose records may be gone: `cards` is made of its cards' ids and texts.
// `spans`, when given, is set to each card's compact text's place in the operation's text.
NewMapOperation new_map_operation(const Store& store, const model::ValidatedMap& after,
                                  const NewMapOperationText& cards, OperationKind kind, const Change* change = nullptr,
                                  std::vector<model::CardSpan>* spans = nullptr);

// For a new map's operation whose text is to be written in place: inserts the operation's row of
// `operation_id` holding zero bytes of `size` (Statement::bind_zeros); answers its rowid. No
// operation of that id may be open.
Result<std::int64_t> insert_operation_room(Connection& connection, std::string_view project_id,
                                           std::string_view operation_id, std::size_t size);
// Writes the text of `identity`'s operation over the row's zero bytes, a part at a time.
Result<void> write_operation_in_place(Connection& connection, std::int64_t row, const NewMapOperationText& operation,
                                      const ChangeContext& identity, std::string_view map_text);

// As record_operation with neither a stored nor a base map, writing the operation `text` under
// `operation_id` (new_map_operation of the same map, kind and change). `full_map` gives the
// map's records, asked for only when an operation of that id is open already and the cards must
// be merged into it.
Result<void> record_new_map_operation(const Store& store, Connection& connection, std::string_view project_id,
                                      bool has_cards, std::string_view operation_id, std::string_view text,
                                      const std::function<Result<const Project*>()>& full_map, OperationKind kind,
                                      const Change* change = nullptr);

// Stamps the project as changed now; stamps increase strictly over all projects.
Result<void> stamp_local_edit(Connection& connection, std::string_view project_id);

Result<std::optional<Operation>> find_operation(Connection& connection, std::string_view project_id,
                                                std::string_view operation_id);
Result<Operation> get_history_operation(const Store& store, std::string_view project_id, std::string_view operation_id);

// Newest first; with a card id, only the operations that touched that card.
Result<std::vector<OperationOutline>> list_operations(const Store& store, std::string_view project_id,
                                                      std::optional<std::string_view> card_id = std::nullopt);

// The operations recorded here and not yet confirmed by the sync server, oldest first.
Result<std::vector<Operation>> pending_operations(Connection& connection, std::string_view project_id);

// Stores an operation confirmed by the server, replacing a local copy and moving it to the end
// of the project's history. False when the operation has no cards and nothing was written.
Result<bool> record_remote_operation(Connection& connection, std::string_view project_id, const Operation& operation);

}  // namespace mirrowlane::store
