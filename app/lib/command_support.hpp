#pragma once

// What the project-changing commands share: the operation lock held for a whole command, the
// signed-in author of a change, the visibility of a project to the signed-in account, and the
// interface language.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/lib/app_state.hpp"
#include "app/lib/language.hpp"
#include "app/lib/shell_commands.hpp"
#include "core/base/error.hpp"
#include "core/history/operation.hpp"

namespace mirrowlane::app {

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

// The signed-in account as the author of a change; none when signed out.
std::optional<history::Author> signed_in_author(AppState& state);

// The signed-in account's id; none when signed out or when the state has no account service.
std::optional<std::string> signed_in_account_id(AppState& state);

// Refuses with kShareReadOnly a project that came through another account's link, or any
// linked project while signed out: the same rule that decides whether it may be opened.
Result<void> check_project_visible(AppState& state, std::string_view project_id);

// The text trimmed of white space at both ends; none when nothing is left.
std::optional<std::string> non_empty_trimmed(std::string_view text);
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);

// A title checked against the 160-character limit of titles and names.
inline constexpr std::size_t kTitleLimit = 160;

}  // namespace mirrowlane::app
