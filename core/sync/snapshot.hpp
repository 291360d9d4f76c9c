#pragma once

// What travels between this computer and the sync service: the changes of a map as a delta,
// and the other version of a map the service could not merge, as a conflict.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::sync {

struct Delta {
    // The new header, when it changed.
    std::optional<model::ProjectHeader> header;
    // Card id to the card's complete new content, or to none for a removed card.
    std::map<std::string, std::optional<model::Card>> cards;
    friend bool operator==(const Delta&, const Delta&) = default;
};

struct Conflict {
    std::string id;
    std::string projectId;
    std::string label;  // the heading the user sees
    Delta alternative;  // the other version, as changes to lay over the project
    friend bool operator==(const Conflict&, const Conflict&) = default;
};

// Lays the delta over a copy of `base` (null: over nothing, taking `project_id` and the delta's
// header) and validates the result. Neither the delta nor the base is changed.
Result<model::Project> remote_to_project(const Delta& delta, std::string_view project_id, const model::Project* base);

}  // namespace mirrowlane::sync
