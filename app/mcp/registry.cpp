/*
 * Keeps three things in step: the list file, the map of live client slots and the token in the
 * credential store. A change runs under the client_slots lock: the file is read, the vector
 * edited, the token stored or removed, the file saved, and the slot map touched last, so a failed
 * save leaves the map as it was. read_server_file and save_server_file take no lock themselves and
 * leave that to their callers. Slots are shared with whoever selected them, so one that leaves the
 * map is marked removed and handed back, and its session is cancelled outside the list lock.
 */
#include "app/mcp/registry.hpp"

#include <algorithm>
#include <random>

#include "core/ai/endpoints.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/environment.hpp"
#include "core/base/sha256.hpp"
#include "core/base/system_error.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/json/writer.hpp"
#include "platform/secrets/store.hpp"

namespace mirrowlane::app {

namespace {

constexpr std::string_view kFigmaService = "app.fernhold.reader.mcp.figma";
constexpr std::string_view kCannotOpen = "Не удалось открыть список MCP-серверов";
constexpr std::string_view kCannotRead = "Не удалось прочитать список MCP-серверов";
constexpr std::string_view kCannotSave = "Не удалось сохранить список MCP-серверов";
constexpr std::string_view kListFull = "Достигнут предел списка MCP-серверов";
// The whole list file is read; a larger one is not a list a person keeps.
constexpr std::size_t kMaxListFile = std::size_t{16} << 20;

// The generator is per thread, so no lock is needed. Four fixed characters and six random ones
// make the ten that is_temporary_name tests for; the two must change together.
std::string random_temporary_name() {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kAlphabet[random() % kAlphabet.size()];
    return name;
}

// The credential store's user name is the hash of the path written as a JSON string literal,
// quotes and escapes included. Any change to that form gives another hash, and tokens stored
// before would no longer be found.
std::string figma_user(const std::filesystem::path& config_directory) {
    std::string literal;
    json::append_string(literal, decode_utf8_lossy(config_directory.native()));
    return sha256_hex(literal);
}

}  // namespace

Result<void> load_server_registry(McpServers& into, const std::filesystem::path& data_directory,
                                  const std::optional<std::filesystem::path>& ca_file) {
    platform::http::ClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    settings.total_timeout = std::chrono::milliseconds(0);
    // A redirect is not followed, so a request goes just to the address it was made for.
    settings.follow_redirects = false;
    settings.ca_file = ca_file;
    into.http = TRY(platform::http::Client::create(settings));
    into.registry = data_directory / "mcp-servers.json";
    into.node_dist = ai::endpoints().origin("node_dist");
    // One variable shortens both connecting and listing tools; tool calls have their own.
    into.limits.connect = shortened_limit(into.limits.connect, "MIRROWLANE_TEST_MCP_CONNECT_LIMIT_MS");
    into.limits.list_tools = shortened_limit(into.limits.list_tools, "MIRROWLANE_TEST_MCP_CONNECT_LIMIT_MS");
    into.limits.tool_call = shortened_limit(into.limits.tool_call, "MIRROWLANE_TEST_MCP_TOOL_LIMIT_MS");
    return {};
}

namespace mcp_servers {

std::string temporary_name() { return random_temporary_name(); }

bool is_temporary_name(std::string_view name) {
    if (name.size() != 10 || !name.starts_with(".tmp")) return false;
    return std::ranges::all_of(name.substr(4), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

void remove_list_temporaries(McpServers& registry) {
    // How `server_list_text` begins: the empty list whole, or the opening of the first entry.
    constexpr std::string_view kEmptyList = "[]";
    constexpr std::string_view kFirstEntry = "[\n  {\n    \"id\": ";
    // Writers of the list hold this lock while they save, so a temporary seen here does not belong
    // to a write still running in this process.
    std::lock_guard lock(registry.client_slots.mutex);
    const std::filesystem::path folder = registry.registry.parent_path();
    auto opened = open_folder(folder);
    if (!opened) return;
    const UniqueFd& dir = *opened;
    // The names are gathered first and removed in a second loop, so the folder does not change
    // while it is being walked.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (is_temporary_name(entry.path().filename().native())) names.push_back(entry.path().filename().native());
    for (const auto& name : names) {
        // Folders with such a name, as unpacking and npm runs can leave, are passed over here.
        auto file = open_examined_at(dir.get(), name);
        if (!file || !file->is_regular()) continue;
        // The read can return more than the size asked for, as read_server_file also relies on.
        // The opening is therefore compared as a prefix, while the empty list must match whole. A
        // temporary cut off before the end of that opening is left in place.
        auto head = read_open_file(file->fd.get(), kFirstEntry.size());
        // A stale temporary that stays harms nothing.
        if (head && (*head == kEmptyList || head->starts_with(kFirstEntry))) [[maybe_unused]]
            auto removed = remove_at(dir.get(), name);
    }
}

Result<std::vector<Server>> read_server_file(const std::filesystem::path& path) {
    auto fd = open_for_reading(path);
    if (!fd) {
        // Just a missing file counts as empty. Any other failure is reported, because a caller
        // that took it for an empty list would then save over the real one.
        if (fd.error() == ENOENT) return std::vector<Server>();
        return system_error(fd.error()).context(std::string(kCannotOpen));
    }
    auto text = read_open_file(fd->get(), kMaxListFile);
    if (!text) return std::move(text).error().context(std::string(kCannotOpen));
    // A read stopped by the limit comes back longer than the limit, which is how an oversized file
    // is told from one of exactly 16 MiB.
    if (text->size() > kMaxListFile) return Error("The file is larger than 16 MiB").context(std::string(kCannotRead));
    auto servers = parse_server_list(*text);
    if (!servers) return std::move(servers).error().context(std::string(kCannotRead));
    return servers;
}

// The caller holds the list lock from its read to this save, or a change made in between would be
// lost. The text goes to a temporary in the same folder and then takes the list's name, so the old
// list stays until the new one is written.
Result<void> save_server_file(const McpServers& registry, std::span<const Server> servers) {
    if (!registry.registry.has_parent_path()) return Error("MCP configuration directory is missing");
    const std::filesystem::path folder = registry.registry.parent_path();
    auto dir = open_folder(folder);
    if (!dir) return system_error(dir.error()).context(std::string(kCannotSave));
    const std::string text = server_list_text(servers);
    // Another writer's name is passed over for another.
    auto file = PendingFile::write_unused(dir->get(), temporary_name, text);
    if (!file) return std::move(file).error().context(std::string(kCannotSave));
    return file->replace(registry.registry.filename().native()).context(std::string(kCannotSave));
}

Result<std::string> list_servers(McpServers& registry) {
    std::lock_guard lock(registry.client_slots.mutex);
    auto servers = TRY(read_server_file(registry.registry));
    return server_views_text(servers);
}

Result<std::string> add_server(McpServers& registry, ServerInput input) {
    // The trimmed name is what gets stored, and its length is counted in characters, not bytes: 80
    // Cyrillic letters count as 80 although they take 160 bytes.
    const std::string_view name = trim_white_space(input.name);
    if (name.empty() || count_scalars(name) > kMaxNameChars)
        return Error("Укажите название MCP-сервера до 80 символов");
    TRY(validate_transport(input.transport));
    std::lock_guard lock(registry.client_slots.mutex);
    auto servers = TRY(read_server_file(registry.registry));
    if (servers.size() >= kMaxServers) return Error(std::string(kListFull));
    // An entry added by hand has no catalog id, so is_figma_install never grants it the stored
    // token.
    servers.push_back(Server{new_uuid_v4(), std::string(name), std::move(input.transport), std::nullopt, std::nullopt});
    TRY(save_server_file(registry, servers));
    return server_views_text(servers);
}

// An id that is not in the list is no error: nothing is erased, the same list is saved again and
// the returned slot is null unless the map still held one.
Result<std::pair<std::string, std::shared_ptr<McpClientSlot>>> remove_server(McpServers& registry,
                                                                             std::string_view id) {
    std::lock_guard lock(registry.client_slots.mutex);
    auto servers = TRY(read_server_file(registry.registry));
    const std::filesystem::path config = registry.registry.parent_path();
    bool figma = false;
    for (const auto& s : servers) figma = figma || (s.id == id && s.catalog_id == "figma");
    std::erase_if(servers, [&](const Server& s) { return s.id == id; });
    std::optional<std::string> previous;
    if (figma) {
        // Read before the removal below, so that a failed save can put the token back.
        previous = load_figma_token(config);
        TRY(store_figma_token(config, std::nullopt));
    }
    if (auto saved = save_server_file(registry, servers); !saved) {
        // If putting the token back fails as well, that error is returned instead of the save's.
        if (previous) TRY(store_figma_token(config, previous));
        return std::move(saved).error();
    }
    std::shared_ptr<McpClientSlot> withdrawn;
    auto& slots = registry.client_slots.value;
    if (auto it = slots.find(id); it != slots.end()) {
        withdrawn = std::move(it->second);
        slots.erase(it);
        // Callers of select_servers may still hold this slot. The flag is how they can learn that
        // it has left the map.
        withdrawn->removed.store(true);
    }
    return std::pair{server_views_text(servers), std::move(withdrawn)};
}

Result<std::pair<std::string, std::shared_ptr<McpClientSlot>>> add_catalog_server(McpServers& registry, Server server,
                                                                                  std::shared_ptr<McpClientSlot> slot) {
    std::lock_guard lock(registry.client_slots.mutex);
    auto servers = TRY(read_server_file(registry.registry));
    auto same = std::ranges::find(servers, server.id, &Server::id);
    // Replacing an entry does not lengthen the list, so a full list still accepts a reinstall of a
    // server it already holds.
    if (same == servers.end() && servers.size() >= kMaxServers) return Error(std::string(kListFull));
    const std::filesystem::path config = registry.registry.parent_path();
    std::optional<std::string> previous;
    // Noted now because server.token is cleared before the save, and the rollback still has to
    // know whether a token was stored.
    const bool token = server.token.has_value();
    if (token) {
        previous = load_figma_token(config);
        TRY(store_figma_token(config, server.token));
    }
    // Copied because server is moved into the list before the id is used as the slot's key.
    const std::string id = server.id;
    server.token.reset();
    if (same != servers.end()) *same = std::move(server);
    else servers.push_back(std::move(server));
    if (auto saved = save_server_file(registry, servers); !saved) {
        // With no earlier token, previous is empty and this call removes the new one, which is the
        // state before the install.
        if (token) TRY(store_figma_token(config, previous));
        return std::move(saved).error();
    }
    // Indexing creates a null slot for a new id, so replaced is then null and there is nothing to
    // mark.
    auto& filed = registry.client_slots.value[id];
    std::shared_ptr<McpClientSlot> replaced = std::exchange(filed, std::move(slot));
    if (replaced) replaced->removed.store(true);
    return std::pair{server_views_text(servers), std::move(replaced)};
}

Result<std::string> verify_and_add_server(McpServers& registry, Server candidate,
                                          const std::vector<std::string>& resolve) {
    // The trial slot is not in the map yet, so other commands cannot reach the session until the
    // server is stored. The list lock is not held while connecting and listing tools, which can
    // take long.
    auto slot = std::make_shared<McpClientSlot>();
    auto session = TRY(get_mcp_client(candidate, *slot, registry, resolve));
    auto tools = TRY(list_mcp_tools(*session, registry.limits));
    if (tools.empty()) return Error("Сервер не предоставил инструменты для чата");
    const std::string id = candidate.id;
    // The slot is passed as a shared copy and session keeps its own reference, so the session can
    // still be cancelled if storing fails.
    auto stored = add_catalog_server(registry, std::move(candidate), slot);
    if (!stored) {
        session->cancel();
        return std::move(stored).error();
    }
    auto& [views, replaced] = *stored;
    if (replaced) {
        std::shared_ptr<McpSession> old;
        {
            std::lock_guard slot_lock(replaced->mutex);
            old = std::move(replaced->session);
        }
        if (old) old->cancel();
    }
    // The views are already JSON text, in their own key order.
    std::string out = "{\"serverId\":";
    json::append_string(out, id);
    out += ",\"servers\":" + views + ",\"tools\":";
    // This writer adds just the tools array to text already begun by hand, which is why the braces
    // and commas around it are written directly. For tools a and b the answer ends in
    // "tools":["a","b"]}.
    json::Writer w(out);
    w.begin_array();
    for (const auto& tool : tools) w.string(tool.name);
    w.end_array();
    out += '}';
    return out;
}

Result<std::optional<Server>> find_server_by_url(McpServers& registry, std::string_view url) {
    std::lock_guard lock(registry.client_slots.mutex);
    for (auto& s : TRY(read_server_file(registry.registry)))
        if (const auto* http = std::get_if<HttpTransport>(&s.transport); http && http->url == url)
            return std::optional<Server>(std::move(s));
    return std::optional<Server>();
}

Result<std::optional<Server>> find_server_by_catalog_id(McpServers& registry, std::string_view catalog_id) {
    std::lock_guard lock(registry.client_slots.mutex);
    for (auto& s : TRY(read_server_file(registry.registry)))
        if (s.catalog_id == catalog_id) return std::optional<Server>(std::move(s));
    return std::optional<Server>();
}

Result<std::vector<ServerConnection>> select_servers(McpServers& registry, std::span<const std::string> ids) {
    std::lock_guard lock(registry.client_slots.mutex);
    auto servers = TRY(read_server_file(registry.registry));
    const std::filesystem::path config = registry.registry.parent_path();
    std::vector<ServerConnection> out;
    for (auto& s : servers)
        if (std::ranges::find(ids, s.id) != ids.end()) out.push_back({std::move(s), nullptr});
    // Each matching entry is taken once, so a count that differs reveals a bad request: ids a, a
    // against a file with one a give 1 entry for 2 ids and fail.
    if (out.size() != ids.size()) return Error("Некоторые MCP-серверы больше недоступны");
    for (auto& c : out) {
        c.server.token.reset();
        if (is_figma_install(c.server, config)) c.server.token = load_figma_token(config);
        // The slot is created on first use and then shared, so later selections of the same id get
        // the same slot and whatever session it holds.
        auto& slot = registry.client_slots.value[c.server.id];
        if (!slot) slot = std::make_shared<McpClientSlot>();
        c.slot = slot;
    }
    return out;
}

bool is_figma_install(const Server& server, const std::filesystem::path& config_directory) {
    if (server.catalog_id != "figma") return false;
    const auto* stdio = std::get_if<StdioTransport>(&server.transport);
    if (!stdio || stdio->args.empty()) return false;
    const std::filesystem::path packages = config_directory / "mcp-packages";
    const std::filesystem::path script = packages / "framelink-0.13.2" / "node_modules/figma-developer-mcp/dist/bin.js";
    const std::filesystem::path command(stdio->command);
    // The added slash makes the match end at a folder boundary: "mcp-packages/x/node" passes,
    // while "mcp-packages-old/node" does not.
    const bool runtime = command.filename() == "node" && command.native().starts_with(packages.native() + "/");
    return runtime && stdio->args.front() == script.native();
}

std::optional<std::string> load_figma_token(const std::filesystem::path& config_directory) {
    auto secret = platform::secrets::read(kFigmaService, figma_user(config_directory));
    // A store that cannot be read is treated like one without a token.
    if (!secret) return std::nullopt;
    return *secret;
}

// An empty optional means removal, which lets the rollbacks above pass the earlier value straight
// in.
Result<void> store_figma_token(const std::filesystem::path& config_directory, const std::optional<std::string>& token) {
    if (token) return platform::secrets::write(kFigmaService, figma_user(config_directory), *token);
    return platform::secrets::remove(kFigmaService, figma_user(config_directory));
}

}  // namespace mcp_servers
}  // namespace mirrowlane::app
