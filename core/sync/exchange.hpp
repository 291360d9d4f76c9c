#pragma once

// What one sync exchange carries: the patches this device uploads, built from the server's map
// and the local one, and the server's reply of events with the cursor it reached.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/history/operation.hpp"
#include "core/model/records.hpp"
#include "core/sync/access.hpp"
#include "core/sync/snapshot.hpp"

namespace mirrowlane::sync {

// One project's upload.
struct Patch {
    std::string projectId;
    std::uint64_t baseCursor = 0;
    // The fingerprint of the server's header, when the header changed and the server has a map.
    std::optional<std::string> beforeHeader;
    // Card id to the fingerprint of the card as the server had it, or none when it had none.
    std::map<std::string, std::optional<std::string>> beforeCards;
    Delta delta;
    std::vector<std::string> resolves;
    std::vector<history::Operation> history;
    friend bool operator==(const Patch&, const Patch&) = default;
};

// What one exchange sent: the patches and the cursor they were built on.
struct Upload {
    std::vector<Patch> patches;
    std::uint64_t baseCursor = 0;
    friend bool operator==(const Upload&, const Upload&) = default;
};

struct Event {
    std::uint64_t revision = 0;
    std::string projectId;
    Delta delta;
    std::vector<Conflict> conflicts;
    std::vector<std::string> resolved;
    std::optional<ProjectAccess> access;
    std::optional<std::vector<history::Operation>> history;
};

struct Reply {
    std::vector<Event> events;
    std::uint64_t cursor = 0;
};

// The changes that turn the server's map (none: it has none yet) into the local one: the header
// when any of its members differs, and every card that differs, is new (whole) or went (none).
Delta card_delta(const model::Project* remote, const model::Project& local);

// The local project's changes against the server's map (none: the server has none yet).
Patch project_delta(const model::Project* remote, const model::Project& local, std::vector<std::string> resolved,
                    std::uint64_t cursor);

}  // namespace mirrowlane::sync
