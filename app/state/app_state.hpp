#pragma once

// The one record of long-lived application state, built once by the set-up step. Every command
// and task takes it; each part is guarded by its own lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/import_event.hpp"
#include "app/state/map_runs.hpp"
#include "app/state/runtime.hpp"
#include "app/state/update_feed.hpp"
#include "core/account/records.hpp"
#include "core/ai/chatgpt/vault.hpp"
#include "core/ai/credentials.hpp"
#include "core/ai/reasoning/reasoning.hpp"
#include "core/ai/usage.hpp"
#include "core/mcp/listing.hpp"
#include "core/sources/versions.hpp"
#include "core/store/store.hpp"
#include "platform/http/client.hpp"

namespace mirrowlane::app {

// A value behind a mutex whose lock text names it when its guard breaks; a TaskLock for the
// values held across long waits.
template <class T, class Mutex = std::mutex>
struct Guarded {
    Mutex mutex;
    T value{};
};

// Where the ChatGPT sign-in keeps its files; nothing is read until a ChatGPT command runs.
struct ChatgptPaths {
    std::filesystem::path credentials;  // "chatgpt-credentials.v1"
    std::filesystem::path host_id;      // "chatgpt-host-id"
};

// The ChatGPT sign-ins: the files, the vault as read, and the locks around them. Lock order:
// the sign-in gate, then `vault`, then "credential cipher mutex".
struct ChatgptCredentials {
    ChatgptPaths paths;
    std::mutex cipher_mutex;  // "credential cipher mutex"
    std::optional<ai::chatgpt::VaultCipher> cipher;
    // Every load and save of the vault holds it, a token refresh included.
    TaskLock vault;
    ai::chatgpt::VaultCache cache;
    // One sign-in (or account change) at a time; never waited for.
    std::mutex sign_in_gate;
};

// Who is signed in: the session token and the profile the service last reported. A token
// without a profile is a normal state (right after a start with a stored token); the signed-in
// account id is the profile's.
struct AccountSession {
    std::optional<std::string> token;
    std::optional<account::Profile> profile;
};

struct AccountService {
    std::string api_url;  // normalised, ends in "/"
    std::string web_url;  // normalised, ends in "/"
    std::string account_key;
    std::filesystem::path pending_sign_in;
    // ".account-{key}.secret": named at start for the account's local secrets; nothing uses it yet.
    std::filesystem::path secret_file;
    Guarded<AccountSession> session;  // "account session"
    // One sign-in start, link completion, profile refresh or sign-out at a time; taken after
    // the operation lock and before "account session".
    OperationLock request_lock;
};

// The user's AI connections: the providers' credentials, the Google client of the environment,
// the one sign-in that may run at a time and the models each connection listed last.
struct AiConnections {
    // Digest of the data directory: the first part of every credential-store user name.
    std::string credential_scope;
    // Fixed at start.
    std::optional<ai::GoogleClient> google_env_client;
    // Held across credential-store calls and a Google token refresh. "AI credentials"
    Guarded<ai::CredentialTable, TaskLock> credentials;
    // Taken only with try_lock, by the sign-in command for its whole run.
    std::mutex oauth_gate;
    // Requesting a stop cancels the running sign-in. "AI OAuth cancellation"
    Guarded<std::optional<std::stop_source>> oauth_cancellation;
    // Connection id ("chatgpt" or a provider id) -> its last listed models. "model catalog mutex"
    Guarded<std::map<std::string, std::vector<ai::ApiModel>, std::less<>>> model_catalog;
};

struct McpClientSlot;  // app/mcp/connections.hpp

// Time limits of MCP work; the tests shorten them through the environment.
struct McpLimits {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds list_tools{30'000};
    std::chrono::milliseconds tool_call{60'000};
};

// The MCP part of the state. The server list itself lives only in its file.
struct McpServers {
    std::filesystem::path registry;  // "mcp-servers.json"
    // The origin of the Node.js download site, for the runtime of installed catalog servers.
    std::string node_dist;
    // Connect time-out 10 s, redirects never followed, no overall limit.
    platform::http::Client http;
    McpLimits limits;
    // Held by removals (and installs) around their whole change.
    TaskLock install_lock;
    // Server id -> its client slot; the same mutex orders every read-modify-write of the file.
    Guarded<std::map<std::string, std::shared_ptr<McpClientSlot>, std::less<>>> client_slots;  // "MCP registry"
};

// The MCP directories' addresses, the README lists' cache slots and the listings answered last.
struct McpDirectoryOrigins {
    std::string registry;   // the registry API's base
    std::string community;  // the origins of the two README lists
    std::string remote;
};

struct McpDirectorySlot {
    TaskLock lock;  // held across the fetch and the file write
    std::optional<mcp::DirectorySnapshot> snapshot;
    std::uint64_t retry_after = 0;  // Unix ms before which no automatic refresh is tried
};

struct McpDirectory {
    std::filesystem::path data_directory;
    platform::http::Client http;
    McpDirectoryOrigins origins;
    // Unix milliseconds; tests move it.
    std::function<std::uint64_t()> now;
    std::array<McpDirectorySlot, 2> slots;  // community, remote
    std::mutex recent_lock;                 // "MCP directory"
    std::deque<mcp::Listing> recent;        // newest first
    // A host name's addresses as text; the system resolver unless a test installs its own.
    std::function<std::vector<std::string>(const std::string& host)> resolve;
    // Whether an address is this machine's or its private network's; tests that serve a listing
    // from loopback let their own server's address through.
    std::function<bool(std::string_view address)> is_private;
};

struct AppState {
    std::filesystem::path data_directory;
    store::Store store;
    platform::http::Client http;
    OperationLock operation_lock;
    Guarded<sources::SourceVersions> source_versions;  // "source versions mutex"
    ChatgptCredentials chatgpt;
    std::unique_ptr<AccountService> account;
    ai::UsageTables ai_usage;  // "usage mutex" and "provider usage mutex"
    AiConnections ai;
    McpServers mcp;
    // The running map requests, reached by run control and approvals.
    MapRuns map_runs;
    McpDirectory mcp_directory;
    // Where the update commands ask, chosen at start.
    native_update::UpdateFeed update_feed;
    // The start-up import's outcome until the page takes it.
    Guarded<std::optional<ImportEvent>> startup_import;  // "startup import mutex"
    // What the page is told once at its start besides the import: the settings row that could
    // not be read and was kept in a file at set-up. Guarded by the start-up import's mutex.
    std::optional<std::string> startup_notice;
};

// The signed-in account's id (the cached profile's), or none while no profile is cached.
std::optional<std::string> current_account_id(AccountService& account);
// The same through the state; none while the account service is not set up.
std::optional<std::string> current_account_id(AppState& state);

}  // namespace mirrowlane::app
