#include <algorithm>

#include "core/model/validation.hpp"
#include "core/sync/snapshot.hpp"

namespace mirrowlane::sync {
namespace {

constexpr std::string_view kNoHeader = "Нет заголовка проекта";
constexpr std::string_view kIdNotKey = "ID карточки не совпадает с ключом";

void take_header(model::Project& project, const model::ProjectHeader& header) {
    project.schemaVersion = header.schemaVersion;
    project.title = header.title;
    project.rootCardId = header.rootCardId;
    project.topic = header.topic;
}

}  // namespace

Result<model::Project> remote_to_project(const Delta& delta, std::string_view project_id, const model::Project* base) {
    model::Project project;
    if (base != nullptr) {
        // The base keeps its own id, whatever id the caller names.
        project = model::clone_project(*base);
    } else {
        if (!delta.header) return Error(std::string(kNoHeader));
        project.projectId = project_id;
    }
    if (delta.header) take_header(project, *delta.header);

    for (const auto& [id, card] : delta.cards) {
        if (!card) {
            std::erase_if(project.cards, [&](const model::Card& c) { return c.id == id; });
        } else {
            if (card->id != id) return Error(std::string(kIdNotKey));
            model::upsert_card(project, *card);
        }
    }
    // References to removed cards are left for validation to refuse: the delta must carry
    // the changed referring cards too.
    TRY(model::validate_project(project));
    return project;
}

}  // namespace mirrowlane::sync
