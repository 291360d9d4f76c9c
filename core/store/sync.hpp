#pragma once

// What the store keeps for map sync: the cursor of each sync scope, collecting the upload of
// changed projects, and applying the server's reply in one transaction.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/history/operation.hpp"
#include "core/model/records.hpp"
#include "core/store/access.hpp"
#include "core/store/store.hpp"
#include "core/sync/snapshot.hpp"

namespace mirrowlane::store {

inline constexpr std::string_view kInvalidChangeOrder = "Сервер вернул неверный порядок изменений";
inline constexpr std::string_view kIncompleteHistory = "Сервер вернул неполную историю изменений";
inline constexpr std::string_view kRevisionOutOfRange = "Номер ревизии вне допустимого диапазона";

// One project's upload.
struct SyncPatch {
    std::string projectId;
    std::uint64_t baseCursor = 0;
    // The fingerprint of the server's header, when the header changed and the server has a map.
    std::optional<std::string> beforeHeader;
    // Card id to the fingerprint of the card as the server had it, or none when it had none.
    std::map<std::string, std::optional<std::string>> beforeCards;
    sync::Delta delta;
    std::vector<std::string> resolves;
    std::vector<history::Operation> history;
    friend bool operator==(const SyncPatch&, const SyncPatch&) = default;
};

// What one exchange sent: the patches and the cursor they were built on.
struct SyncUpload {
    std::vector<SyncPatch> patches;
    std::uint64_t baseCursor = 0;
    friend bool operator==(const SyncUpload&, const SyncUpload&) = default;
};

struct SyncEvent {
    std::uint64_t revision = 0;
    std::string projectId;
    sync::Delta delta;
    std::vector<sync::Conflict> conflicts;
    std::vector<std::string> resolved;
    std::optional<ProjectAccess> access;
    std::optional<std::vector<history::Operation>> history;
};

struct SyncReply {
    std::vector<SyncEvent> events;
    std::uint64_t cursor = 0;
};

// The changes that turn the server's map (none: it has none yet) into the local one: the header
// when any of its members differs, and every card that differs, is new (whole) or went (none).
sync::Delta card_delta(const model::Project* remote, const model::Project& local);

// The local project's changes against the server's map (none: the server has none yet).
SyncPatch project_delta(const model::Project* remote, const model::Project& local, std::vector<std::string> resolved,
                        std::uint64_t cursor);

// The scope's cursor; 0 before the first exchange.
Result<std::uint64_t> get_sync_revision(const Store& store, std::string_view scope);

// One patch for every project of this scope with something to send; claims those projects for
// an account scope. Linked projects, projects of other scopes and view-only ones are left out.
Result<SyncUpload> owned_projects(const Store& store, std::string_view scope);

// Forgets what the scope knew of a server that has lost its history (its cursor went below
// ours): the cursor goes back to 0 and the remote maps, the project claims and the conflicts
// already chosen go, so the next push carries every project whole and the server's copies come
// back as conflicts. Open conflicts and every local project stay.
Result<void> reset_sync_scope(const Store& store, std::string_view scope);

// Applies the reply to `upload` and moves the cursor, all or nothing. Answers the number of
// access levels that changed plus local projects that changed or received history. Nothing
// here deletes or changes a project owned by another scope or one that came through a link:
// only the scope's own remote maps and conflicts are written for those.
Result<std::uint64_t> apply_sync_reply(const Store& store, std::string_view scope, const SyncUpload& upload,
                                       const SyncReply& reply);

}  // namespace mirrowlane::store
