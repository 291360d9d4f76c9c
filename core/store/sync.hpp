#pragma once

// What the store keeps for map sync: the cursor of each sync scope, collecting the upload of
// changed projects, and applying the server's reply in one transaction.

#include <cstdint>
#include <string_view>

#include "core/base/error.hpp"
#include "core/store/store.hpp"
#include "core/sync/exchange.hpp"

namespace mirrowlane::store {

inline constexpr std::string_view kInvalidChangeOrder = "Сервер вернул неверный порядок изменений";
inline constexpr std::string_view kIncompleteHistory = "Сервер вернул неполную историю изменений";
inline constexpr std::string_view kRevisionOutOfRange = "Номер ревизии вне допустимого диапазона";

// The scope's cursor; 0 before the first exchange.
Result<std::uint64_t> get_sync_revision(const Store& store, std::string_view scope);

// One patch for every project of this scope with something to send; claims those projects for
// an account scope. Linked projects, projects of other scopes and view-only ones are left out.
Result<sync::Upload> owned_projects(const Store& store, std::string_view scope);

// Forgets what the scope knew of a server that has lost its history (its cursor went below
// ours): the cursor goes back to 0 and the remote maps, the project claims and the conflicts
// already chosen go, so the next push carries every project whole and the server's copies come
// back as conflicts. Open conflicts and every local project stay.
Result<void> reset_sync_scope(const Store& store, std::string_view scope);

// Applies the reply to `upload` and moves the cursor, all or nothing. Answers the number of
// access levels that changed plus local projects that changed or received history. Nothing
// here deletes or changes a project owned by another scope or one that came through a link:
// only the scope's own remote maps and conflicts are written for those.
Result<std::uint64_t> apply_sync_reply(const Store& store, std::string_view scope, const sync::Upload& upload,
                                       const sync::Reply& reply);

}  // namespace mirrowlane::store
