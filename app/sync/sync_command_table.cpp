#include <algorithm>
#include <charconv>
#include <mutex>

#include "app/account/service.hpp"
#include "app/commands/command_support.hpp"
#include "app/sync/sync_commands.hpp"
#include "core/account/records.hpp"
#include "core/base/environment.hpp"
#include "core/store/links.hpp"
#include "core/store/sync.hpp"
#include "core/sync/snapshot_json.hpp"
#include "core/sync/sync_wire.hpp"
#include "platform/http/status_text.hpp"

namespace mirrowlane::app {
namespace {

namespace http = platform::http;

// What one sync exchange needs of the session, copied under its lock.
struct SyncContext {
    std::string api_url;
    std::string token;
    std::string scope;
};

Result<SyncContext> sync_context(AppState& state) {
    if (!state.account) return Error(std::string(kSignInFirst));
    AccountService& account = *state.account;
    std::lock_guard lock(account.session.mutex);
    const AccountSession& session = account.session.value;
    if (!session.profile || !session.token) return Error(std::string(kSignInFirst));
    return SyncContext{account.api_url, *session.token, sync::account_sync_scope(account.api_url, session.profile->id)};
}

http::Request bearer_request(http::Method method, std::string url, const SyncContext& context,
                             std::chrono::milliseconds limit) {
    http::Request request{.method = method,
                          .url = std::move(url),
                          .timeout = limit,
                          .body_limit = limits::kAccountReply};
    request.headers.add("Authorization", "Bearer " + context.token);
    return request;
}

// A failed status: the body's text "error", else a hint to check the connection.
Error sync_status_error(int status, std::string_view body_text) {
    const std::string cause = account::error_code(body_text).value_or(std::string(kCheckConnection));
    return Error(std::string(kSyncHttpStatus) + http::status_text(static_cast<std::uint16_t>(status)) + ": " + cause);
}

struct SyncResponse {
    int status = 0;
    std::string body;
    // Reading stopped at the limit: `body` holds what came before it.
    bool too_large = false;
};

// Reads the reply up to `limit` bytes of body: a larger one ends the transfer as soon as its
// declared length or its bytes show it, so memory never holds more than the limit.
Result<SyncResponse> receive_sync_reply(const http::Client& client, http::Request request, std::size_t limit) {
    SyncResponse out;
    request.body_limit = limit;
    const http::StreamHandlers handlers{
        .on_head = [&](const http::ResponseHead& head) -> Result<http::Flow> {
            out.status = head.status;
            return http::Flow::proceed;
        },
        .on_chunk = [&](std::string_view chunk) -> Result<http::Flow> {
            // Grown by doubling, but never past the limit: what is held stays within it.
            if (const std::size_t needed = out.body.size() + chunk.size(); needed > out.body.capacity())
                out.body.reserve(std::min(limit, std::max(needed, 2 * out.body.capacity())));
            out.body.append(chunk);
            return http::Flow::proceed;
        },
    };
    auto received = client.stream(request, {}, handlers);
    if (!received && received.error().kind() == ErrorKind::too_long) {
        out.too_large = true;
        return out;
    }
    TRY(std::move(received));
    return out;
}

Result<Reply> sync_now(AppState& state) {
    OperationScope scope(state.operation_lock);
    const SyncContext context = TRY(sync_context(state));
    const sync::Upload upload = TRY(store::owned_projects(state.store, context.scope));
    auto url = TRY(resolve_reference(context.api_url, "v1/sync"));
    auto request = bearer_request(http::Method::post, std::move(url), context, sync_limit());
    request.headers.add("Content-Type", "application/json");
    request.body = sync::write_sync_push(upload);
    auto response = receive_sync_reply(state.http, request, sync_reply_limit());
    if (!response) return std::move(response).error().context(std::string(kSyncUnavailable));
    // A failed status with an oversized body says no more than one that is not JSON.
    if (!is_success(response->status))
        return sync_status_error(response->status, response->too_large ? std::string_view() : response->body);
    if (response->too_large) return Error(std::string(kSyncReplyTooLarge)).context(std::string(kBadSyncReply));
    auto reply = sync::read_sync_reply(response->body);
    if (!reply) return std::move(reply).error().context(std::string(kBadSyncReply));
    // A server whose history is shorter than ours lost it (a reset or a restore): every reply it
    // gives would be refused, so start over with it once instead.
    if (reply->cursor < upload.baseCursor) {
        TRY(store::reset_sync_scope(state.store, context.scope));
        return Error(std::string(kSyncServerReset));
    }
    const std::uint64_t changes = TRY(store::apply_sync_reply(state.store, context.scope, upload, *reply));
    return Reply::json_text(std::to_string(changes));
}

Result<Reply> account_sync_pending(AppState& state) {
    const SyncContext context = TRY(sync_context(state));
    auto url = TRY(resolve_reference(context.api_url, "v1/sync/revision"));
    auto response =
        TRY(state.http.send(bearer_request(http::Method::get, std::move(url), context, limits::kSyncRevision)));
    if (response.status == 401 || response.status == 403) return Reply::json_text("false");
    if (!is_success(response.status)) return account_error(response);
    const std::uint64_t server = TRY(sync::read_revision_reply(response.body));
    const std::uint64_t ours = TRY(store::get_sync_revision(state.store, context.scope));
    return Reply::json_text(server != ours ? "true" : "false");
}

// Signed out answers no conflicts rather than an error: there is nothing to choose.
Result<Reply> list_conflicts(AppState& state, const std::string& project_id) {
    auto context = sync_context(state);
    if (!context) return Reply::json_text("[]");
    const auto conflicts = TRY(store::open_conflicts(state.store, context->scope, project_id));
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& conflict : conflicts) sync::write_conflict(w, conflict);
    w.end_array();
    return Reply::json_text(std::move(out));
}

Result<Reply> resolve_conflict(AppState& state, const std::string& id, bool alternative) {
    OperationScope scope(state.operation_lock);
    store::Change change = store::begin_change(state.store, model::OperationKind::manual, signed_in_author(state));
    const SyncContext context = TRY(sync_context(state));
    const std::string project_id = TRY(store::resolve_conflict_rows(state.store, context.scope, id, alternative));
    return view_reply(store::load_project(state.store, project_id));
}

}  // namespace

std::chrono::milliseconds sync_limit() { return shortened_limit(limits::kSync, "MIRROWLANE_TEST_SYNC_LIMIT_MS"); }

std::size_t sync_reply_limit() {
    auto text = env_text("MIRROWLANE_TEST_SYNC_REPLY_LIMIT_BYTES");
    if (!text) return kSyncReplyLimit;
    std::size_t bytes = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), bytes);
    if (ec != std::errc() || end != text->data() + text->size() || bytes == 0) return kSyncReplyLimit;
    return std::min(kSyncReplyLimit, bytes);
}

void register_sync_commands(CommandTable& table) {
    table.add("sync_now", CommandMode::async, sync_now, param::state);
    table.add("account_sync_pending", CommandMode::async, account_sync_pending, param::state);
    table.add("list_conflicts", CommandMode::sync, list_conflicts, param::state, param::text("id"));
    table.add("resolve_conflict", CommandMode::async, resolve_conflict, param::state, param::text("id"),
              param::boolean("alternative"));
}

}  // namespace mirrowlane::app
