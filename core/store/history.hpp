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

// The operation of a map stored for the first time, every card added, as operation_to_json
// writes it: built from the cards' compact texts instead of copies of the cards, and before the
// transaction that records it (a 12 MiB map's text takes a while).
struct NewMapOperation {
    ChangeContext identity;
    std::string text;
};
NewMapOperation new_map_operation(const Store& store, const model::ValidatedMap& after, OperationKind kind,
                                  const Change* change = nullptr);
// As above, for a map whose records may be gone: `ids` holds its cards' ids, by card index.
// `spans`, when given, is set to each card's compact text's place in the operation's text.
NewMapOperation new_map_operation(const Store& store, const model::ValidatedMap& after,
                                  std::span<const std::string_view> ids, OperationKind kind,
                                  const Change* change = nullptr, std::vector<model::CardSpan>* spans = nullptr);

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
