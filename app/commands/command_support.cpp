/*
 * Helpers that project commands use around their real work: finding out who is signed in, refusing
 * projects that account may not see, trimming text and turning results into replies. The account
 * service may be absent from the state, which counts as signed out.
 */
#include "app/commands/command_support.hpp"

#include "core/base/text.hpp"
#include "core/diagram/diagram_edit_json.hpp"
#include "core/store/links.hpp"
#include "core/store/projects.hpp"

namespace mirrowlane::app {
namespace {

constexpr std::string_view kStateNotManaged = "application state is not managed";

}  // namespace

std::optional<history::Author> signed_in_author(AppState& state) {
    if (!state.account) return std::nullopt;
    // Held while the profile is both tested and copied, so it cannot change in between. The author
    // returned owns its strings and needs no lock.
    std::lock_guard lock(state.account->session.mutex);
    const AccountSession& session = state.account->session.value;
    if (!session.profile) return std::nullopt;
    return history::Author{session.profile->id, session.profile->name};
}

std::optional<std::string> signed_in_account_id(AppState& state) {
    if (!state.account) return std::nullopt;
    return current_account_id(*state.account);
}

// A failing store query is passed on as its own error; only a clear "no" becomes kShareReadOnly.
Result<void> check_project_visible(AppState& state, std::string_view project_id) {
    const auto account = signed_in_account_id(state);
    const bool may =
        TRY(store::project_link_account(state.store, project_id,
                                        account ? std::optional<std::string_view>(*account) : std::nullopt));
    if (!may) return Error(std::string(kShareReadOnly));
    return {};
}

std::optional<std::string> non_empty_trimmed(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return non_empty_trimmed(std::string_view(*text));
}

Result<store::ProjectView> load_visible_project(AppState& state, std::string_view id) {
    // Must come before the load: a refusal returns here, and the project is not read at all.
    TRY(check_project_visible(state, id));
    return store::load_project(state.store, id);
}

// An error passes through unchanged, so a command can hand over its result without testing it
// first.
Result<Reply> view_reply(Result<store::ProjectView> view) {
    if (!view) return std::move(view).error();
    return Reply::json_text(store::project_view_to_json(*view));
}

param::Reader<diagram::DiagramEdit> diagram_edit_reader() {
    return [](const json::Value& value) { return diagram::read_diagram_edit(value); };
}

Result<AppState*> managed_state(const AppHandle& app) {
    if (app.state == nullptr) return Error(std::string(kStateNotManaged));
    return app.state;
}

}  // namespace mirrowlane::app
