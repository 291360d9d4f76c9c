#pragma once

#include "core/base/error.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::model {

// A deep copy of every field of the card.
inline Card clone_card(const Card& card) { return card; }

// The imported map with the stored map's edited and question cards written into it,
// together with the stored cards they refer to that the import lacks; then validated.
Result<Project> merge_imported(Project imported, const Project& stored);

}  // namespace mirrowlane::model
