/*
 * Turns project link and project chat commands into calls to the account service, and writes a
 * linked project into the local store. A link request is first mapped to a method, path and body,
 * with its ids and codes checked on the way, then sent, and its JSON reply goes back to the
 * caller. Storing a linked project is a separate command that sends no request itself: it compares
 * the stored copy with the one the caller expected under the operation lock before writing. The
 * handlers share the application state and become reachable through the registration at the end.
 */
#include <mutex>
#include <variant>

#include "app/account/service.hpp"
#include "app/commands/command_support.hpp"
#include "app/sync/sync_commands.hpp"
#include "core/base/uuid.hpp"
#include "core/model/json_forms.hpp"
#include "core/store/links.hpp"
#include "core/store/projects.hpp"
#include "core/sync/access.hpp"
#include "core/sync/sharing.hpp"

namespace mirrowlane::app {
namespace {

namespace http = platform::http;
using json::Value;

constexpr std::string_view kLinkPrefix = "link-";

struct Exchange {
    http::Method method = http::Method::get;
    std::string path;
    // Stays empty for the list, get and leave requests, which send no body.
    std::optional<std::string> body;
};

// Picks the overload for the request's alternative. A failed check returns its error here, so
// project_link_request stops before anything is sent.
Result<Exchange> link_exchange(AppState& state, const sync::LinkRequest& request) {
    struct Visit {
        AppState& state;
        Result<Exchange> operator()(const sync::ListShared&) const {
            return Exchange{http::Method::get, "v1/shared-projects"};
        }
        Result<Exchange> operator()(const sync::CreateLink& create) const {
            // A project that cannot be loaded ends the request with the load error; one held with
            // edit or view access cannot be shared onward.
            const store::ProjectView view = TRY(store::load_project(state.store, create.projectId));
            if (view.access != store::ProjectAccess::owner) return Error(std::string(kShareReadOnly));
            return Exchange{http::Method::post, "v1/project-links", sync::create_link_body(create)};
        }
        Result<Exchange> operator()(const sync::JoinLink& join) const {
            // The code becomes a path segment, so its form is checked before it is joined in.
            if (!sync::is_link_code(join.code)) return Error(std::string(kInvalidForm));
            return Exchange{http::Method::post, "v1/project-links/" + join.code + "/join", std::string("{}")};
        }
        Result<Exchange> operator()(const sync::GetShared& get) const {
            // The path is built from the result of parse_uuid, not from the caller's text.
            const std::string id = TRY(parse_uuid(get.id));
            return Exchange{http::Method::get, "v1/shared-projects/" + id};
        }
        Result<Exchange> operator()(const sync::UpdateShared& update) const {
            const std::string id = TRY(parse_uuid(update.id));
            return Exchange{http::Method::put, "v1/shared-projects/" + id, sync::update_shared_body(update)};
        }
        Result<Exchange> operator()(const sync::LeaveShared& leave) const {
            const std::string id = TRY(parse_uuid(leave.id));
            return Exchange{http::Method::delete_, "v1/shared-projects/" + id};
        }
    };
    return std::visit(Visit{state}, request);
}

Result<Reply> project_link_request(AppState& state, const sync::LinkRequest& request) {
    if (!state.account || !session_token(*state.account)) return Error(std::string(kUnauthenticated));
    Exchange exchange = TRY(link_exchange(state, request));
    auto url = TRY(api_url(*state.account, exchange.path));
    auto response =
        send_account_request(state, exchange.method, std::move(url), limits::kProjectLinks, std::move(exchange.body));
    // Only a reply without content leaves a new link without its share page; any other success
    // must name the link, even one whose body is null.
    const bool no_content = response && response->status == 204;
    // This moves the response away, so no_content has to be worked out above. A failed transfer
    // leaves that flag false and returns its error here.
    Value reply = TRY(read_json_reply(std::move(response)));
    if (std::holds_alternative<sync::CreateLink>(request) && !no_content) {
        const auto code = sync::created_link_code(reply);
        if (!code) return Error(std::string(kInvalidForm));
        // A code "abc" gives the page path "p/abc"; the resulting address is added to the
        // service's own reply under "url".
        std::string share_page = TRY(web_page_url(*state.account, "p/" + *code));
        reply["url"] = std::move(share_page);
    }
    return Reply::json_text(json::to_text(reply));
}

Result<Reply> apply_link_project(AppState& state, const model::Project& project, store::ProjectAccess access,
                                 const std::optional<model::Project>& expected) {
    // Held until the function returns, so another operation taking this lock cannot change the
    // project between the comparison and the write.
    OperationScope scope(state.operation_lock);
    const auto account = signed_in_account_id(state);
    if (!account) return Error(std::string(kUnauthenticated));
    // Asked before the versions are compared, so a refusal here wins over a version conflict.
    const bool free = TRY(store::project_link_account(state.store, project.projectId, std::string_view(*account)));
    if (!free) return Error(std::string(kShareReadOnly));
    auto stored = store::load_project(state.store, project.projectId);
    // A failed load and an absent `expected` both become null. A first link therefore passes with
    // no `expected`, while leaving it out for a project already stored is a conflict.
    const Value stored_value = stored ? model::project_to_json_value(stored->project) : Value();
    const Value expected_value = expected ? model::project_to_json_value(*expected) : Value();
    if (stored_value != expected_value) return Error(std::string(kShareVersionConflict));
    // The id needs at least one character after the prefix: "link-" alone does not count as
    // linked, "link-a" does.
    const bool linked = project.projectId.size() > kLinkPrefix.size() && project.projectId.starts_with(kLinkPrefix);
    // Edit and view access are accepted only for linked ids. Owner access is refused when the
    // stored copy is held with lesser access, so a shared project cannot be turned into an owned
    // one.
    if (access != store::ProjectAccess::owner) {
        if (!(linked && (access == store::ProjectAccess::edit || access == store::ProjectAccess::view)))
            return Error(std::string(kShareReadOnly));
    } else if (stored && stored->access != store::ProjectAccess::owner) {
        return Error(std::string(kShareReadOnly));
    }
    return view_reply(store::link_project(state.store, project, access, *account));
}

Result<Reply> project_chat_request(AppState& state, const Value& request) {
    if (!state.account) return Error(std::string(kUnauthenticated));
    {
        // The block releases the session lock before the request goes out, so a slow transfer does
        // not hold it.
        AccountService& account = *state.account;
        std::lock_guard lock(account.session.mutex);
        const AccountSession& session = account.session.value;
        if (!session.profile) return Error(std::string(kUnauthenticated));
        // The request must name the signed-in account. This comes before the token check, so a
        // mismatch answers FORBIDDEN even when the token is missing.
        if (sync::chat_request_account(request) != session.profile->id) return Error(std::string(kForbidden));
        if (!session.token) return Error(std::string(kUnauthenticated));
    }
    auto url = TRY(api_url(*state.account, "v1/project-chats"));
    Value reply = TRY(
        send_account_json(state, http::Method::post, std::move(url), limits::kProjectChats, json::to_text(request)));
    return Reply::json_text(json::to_text(reply));
}

}  // namespace

void register_sharing_commands(CommandTable& table) {
    table.add("project_link_request", CommandMode::async, project_link_request, param::state,
              param::record<sync::LinkRequest>("request", "ProjectLinkRequest", sync::read_link_request));
    // The chat request passes through as plain JSON; its account is checked in the handler.
    table.add("project_chat_request", CommandMode::async, project_chat_request, param::state,
              param::record<Value>("request", "ProjectChatRequest", [](const Value& v) -> Result<Value> { return v; }));
    table.add("apply_link_project", CommandMode::async, apply_link_project, param::state,
              param::record<model::Project>("project", "Project",
                                            [](const Value& v) { return model::read_project(v); }),
              param::record<store::ProjectAccess>("access", "ProjectAccess",
                                                  [](const Value& v) { return sync::read_access(v); }),
              param::optional_record<model::Project>("expected", "Project",
                                                     [](const Value& v) { return model::read_project(v); }));
}

}  // namespace mirrowlane::app
