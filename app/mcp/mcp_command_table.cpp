/*
 * Binds each MCP command name to the function that does its work and turns the result into a
 * reply. A handler's parameters and the descriptors after it run in the same order, so a change to
 * one needs the same change to the other. Commands that touch just the list file or the fixed
 * catalog run in sync mode. Those that can wait for an install, a server session or a directory
 * are async.
 */
#include <array>

#include "app/mcp/chat.hpp"
#include "app/mcp/connect_listing.hpp"
#include "app/mcp/directory.hpp"
#include "app/mcp/install.hpp"
#include "app/mcp/mcp_commands.hpp"
#include "app/mcp/registry.hpp"

namespace mirrowlane::app {

namespace {

using namespace mcp_servers;

Result<Reply> mcp_remove(AppState& state, const std::string& id) {
    // Taken before remove_server takes the list lock. Code that needs both locks must keep this
    // order, or two threads could each wait for the other.
    std::lock_guard install(state.mcp.install_lock);
    auto [views, slot] = TRY(remove_server(state.mcp, id));
    if (slot) {
        std::shared_ptr<McpSession> session;
        {
            // The session is moved out under the slot's lock but cancelled after that lock is
            // released, so a slow cancel holds up nobody who waits for the slot.
            std::lock_guard lock(slot->mutex);
            session = std::move(slot->session);
        }
        // A slot can be empty, because select_servers files one before any connection is made.
        if (session) session->cancel();
    }
    return Reply::json_text(std::move(views));
}

Result<std::vector<std::string>> mcp_probe(AppState& state, const std::string& id) {
    // One id goes in as a span of length one. An unknown id fails here, so selected[0] exists on
    // the lines below.
    auto selected = TRY(select_servers(state.mcp, std::span(&id, 1)));
    auto session = TRY(get_mcp_client(selected[0].server, *selected[0].slot, state.mcp));
    auto tools = TRY(list_mcp_tools(*session, state.mcp.limits));
    std::vector<std::string> names;
    names.reserve(tools.size());
    for (auto& tool : tools) names.push_back(std::move(tool.name));
    return names;
}

}  // namespace

void register_mcp_commands(CommandTable& table) {
    table.add(
        "mcp_servers", CommandMode::sync,
        [](AppState& state) -> Result<Reply> { return Reply::json_text(TRY(list_servers(state.mcp))); }, param::state);
    table.add("mcp_catalog", CommandMode::sync, [] { return Reply::json_text(catalog_text()); });
    table.add(
        "mcp_add", CommandMode::sync,
        [](AppState& state, ServerInput input) -> Result<Reply> {
            return Reply::json_text(TRY(add_server(state.mcp, std::move(input))));
        },
        param::state, param::record<ServerInput>("input", "McpServerInput", read_server_input));
    table.add(
        "mcp_install", CommandMode::async,
        [](AppState& state, const std::string& id, std::optional<std::string> token) -> Result<Reply> {
            return Reply::json_text(TRY(install_catalog_server(state.mcp, id, token)));
        },
        param::state, param::text("id"), param::optional_text("token"));
    table.add("mcp_remove", CommandMode::async, mcp_remove, param::state, param::text("id"));
    table.add("mcp_probe", CommandMode::async, mcp_probe, param::state, param::text("id"));
    // Static storage keeps the names valid after this function returns, when the table is put to
    // use.
    static constexpr std::array<std::string_view, 3> sources = {"registry", "community", "remote"};
    table.add(
        "mcp_browse", CommandMode::async,
        [](AppState& state, mcp::DirectorySource source, const std::string& query, std::optional<std::string> cursor,
           bool refresh) -> Result<Reply> {
            auto page = TRY(browse_directory(state.mcp_directory, source, query, cursor, refresh));
            return Reply::json_text(directory_page_json(page));
        },
        param::state, param::enumeration<mcp::DirectorySource>("source", "DirectorySource", sources),
        param::text("query"), param::optional_text("cursor"), param::boolean("refresh"));
    table.add(
        "mcp_connect_listing", CommandMode::async,
        [](AppState& state, const std::string& listing_id, const std::string& endpoint) -> Result<Reply> {
            return Reply::json_text(TRY(connect_listing(state, listing_id, endpoint)));
        },
        param::state, param::text("listingId"), param::text("endpoint"));
    table.add(
        "mcp_chat", CommandMode::async,
        [](AppState& state, std::vector<std::string> ids, std::vector<ChatMessage> messages, Language language,
           Channel on_event, Channel on_preview) -> Result<std::string> {
            return run_mcp_chat(state, {std::move(ids), std::move(messages), language, std::move(on_event),
                                        std::move(on_preview)});
        },
        param::state, param::texts("serverIds"),
        param::list<ChatMessage>("messages", "list of ChatMessage", read_chat_message), param::language(),
        param::channel("onEvent"), param::channel("onPreview"));
}

}  // namespace mirrowlane::app
