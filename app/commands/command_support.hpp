#pragma once

// What the project-changing commands share: the operation lock held for a whole command, the
// signed-in author of a change, the visibility of a project to the signed-in account, and the
// interface language.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/dispatch.hpp"
#include "app/commands/language.hpp"
#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/diagram/diagram_edit.hpp"
#include "core/history/operation.hpp"
#include "core/store/project_rows.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kShareReadOnly = "SHARE_READ_ONLY";

inline std::string_view in_language(Language language, std::string_view ru, std::string_view en) {
    return language == Language::en ? en : ru;
}

// Holds the operation lock from construction to the end of the scope, on every path.
class OperationScope {
public:
    explicit OperationScope(OperationLock& lock) : lock_(lock) { lock_.lock(); }
    ~OperationScope() { lock_.unlock(); }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    OperationLock& lock_;
};

// For the commands that hold the operation lock for their whole run (hold_for_whole_run).
inline TaskLock& operation_lock_of(AppState& state) { return state.operation_lock; }

// The signed-in account as the author of a change; none when signed out.
std::optional<history::Author> signed_in_author(AppState& state);

// The signed-in account's id; none when signed out or when the state has no account service.
std::optional<std::string> signed_in_account_id(AppState& state);

// Refuses with kShareReadOnly a project that came through another account's link, or any
// linked project while signed out: the same rule that decides whether it may be opened.
Result<void> check_project_visible(AppState& state, std::string_view project_id);

// Loads a project the signed-in account may see.
Result<store::ProjectView> load_visible_project(AppState& state, std::string_view id);

// The project view as the commands that change a project answer it.
Result<Reply> view_reply(Result<store::ProjectView> view);

param::Reader<diagram::DiagramEdit> diagram_edit_reader();

// The state of a command that takes only the handle; an error while none is managed.
Result<AppState*> managed_state(const AppHandle& app);

// The text trimmed of white space at both ends; none when nothing is left.
std::optional<std::string> non_empty_trimmed(std::string_view text);
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);

// A title checked against the 160-character limit of titles and names.
inline constexpr std::size_t kTitleLimit = 160;

}  // namespace mirrowlane::app
