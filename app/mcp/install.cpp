/*
 * Installs a server of the built-in catalog and hands it over to be verified and added to the
 * list. A row with an endpoint needs no files; any other row gets a private Node.js and an npm
 * package under the packages folder beside the list. Both are built in a temporary folder there
 * and renamed into place when complete, so a key file at its final path is the sign of a finished
 * install. One lock covers the whole install, since the cleanup removes every temporary entry it
 * finds.
 */
#include "app/mcp/install.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/mcp/connections.hpp"
#include "app/mcp/registry.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/sha256.hpp"
#include "core/base/system_error.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "platform/process/diagnostic_process.hpp"

namespace mirrowlane::app {

// The built-in lock file that pins the Framelink package's whole dependency tree.
extern const std::string_view framelink_package_lock_text;

namespace mcp_servers {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotInCatalog = "Этот сервер недоступен в каталоге MCP";
constexpr std::string_view kDownloadFailed = "Не удалось загрузить Node.js";
constexpr std::string_view kDigestMismatch = "Контрольная сумма Node.js не совпала";
constexpr std::string_view kUnpackFailed = "Не удалось распаковать Node.js";
constexpr std::string_view kNpmFailed = "Не удалось установить пакет Framelink из npm";

constexpr std::size_t kMaxArchiveBytes = std::size_t{64} << 20;
// A first install goes through the three limits one after another, which adds up to 90 + 45 + 180
// = 315 seconds, all spent holding install_lock.
constexpr std::chrono::seconds kDownloadLimit{90};
constexpr std::chrono::seconds kUnpackLimit{45};
constexpr std::chrono::seconds kNpmLimit{180};
constexpr std::string_view kTar = "/usr/bin/tar";
constexpr std::string_view kNpmRegistry = "https://registry.npmjs.org/";

constexpr std::string_view kPackageRoot = "mcp-packages";
// The version stands in the folder name, in the package.json below and in the lock file text, and
// the three must change together. npm ci refuses to run when package.json and the lock file
// disagree, and an unchanged folder name would let the old install pass as the new one.
constexpr std::string_view kFramelinkFolder = "framelink-0.13.2";
constexpr std::string_view kFramelinkEntry = "node_modules/figma-developer-mcp/dist/bin.js";
constexpr std::string_view kFramelinkPackageJson =
    R"({"name":"fernhold-figma-mcp","version":"1.0.0","private":true,"dependencies":{"figma-developer-mcp":"0.13.2"}})";

std::string path_text(const fs::path& path) { return decode_utf8_lossy(path.native()); }

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// A folder of our own in `parent`, removed with its content when this ends unless it was kept.
class TemporaryFolder {
public:
    static Result<TemporaryFolder> create(const fs::path& parent) {
        // A false result leads to another try under a new name, while a real error leaves through
        // TRY.
        for (;;) {
            fs::path path = parent / temporary_name();
            if (TRY(create_private_folder(path))) return TemporaryFolder(std::move(path));
        }
    }
    // The source's path is emptied explicitly, because a moved-from path need not be empty and its
    // destructor would then delete the folder the new object owns.
    TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TemporaryFolder& operator=(TemporaryFolder&&) = delete;
    ~TemporaryFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Gives up ownership by emptying the path, so references obtained from path() read as empty
    // from here on.
    void keep() { path_.clear(); }

private:
    explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Moves `from` into the place `to`. Something left at `to` by an install that stopped half-way
// (its key files missing, or it would not be replaced) belongs to the install and goes first;
// nothing but that one path is removed.
Result<void> move_into_place(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // something in the way. remove_all then removes the link and not its target.
    if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) {
        fs::remove_all(to, ec);
        if (ec) return Error(ec.message());
    }
    // Both paths lie in the packages folder, so the rename stays on one file system and the
    // complete folder appears in a single step.
    fs::rename(from, to, ec);
    if (ec) return system_error(ec.value());
    return {};
}

// The allowed variables, and those that let npm reach the registry where the machine trusts an
// authority of its own or goes out through a proxy.
std::vector<std::string> child_environment() {
    // This transport is never started; it only carries the names of the extra variables to the
    // shared function.
    StdioTransport network;
    network.environment = {"NODE_EXTRA_CA_CERTS", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                           "http_proxy",          "NO_PROXY",    "no_proxy"};
    return mcp_servers::child_environment(network);
}

// Runs a helper program whose output does not count, with the allowed environment only.
Result<int> run_quietly(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder,
                        std::chrono::seconds limit) {
    platform::RunLimits limits;
    limits.deadline = limit;
    limits.workingFolder = folder;
    limits.environment = child_environment();
    limits.discardOutput = true;
    auto ran = platform::run_diagnostic_process(program, args, limits);
    if (!ran) return std::move(ran).error();
    return ran->exitCode;
}

// The download, streamed into `file` through a running digest; the whole body is never held.
Result<void> download_archive(const McpServers& registry, const std::string& url, const fs::path& file,
                              const NodeRelease& release) {
    auto created = create_private_file(file);
    if (!created) return system_error(created.error());
    UniqueFd out = std::move(*created);
    platform::http::Request request;
    request.url = url;
    request.timeout = kDownloadLimit;
    request.body_limit = kMaxArchiveBytes;
    Sha256 digest;
    platform::http::StreamHandlers handlers;
    handlers.on_head = [](const platform::http::ResponseHead& head) -> Result<platform::http::Flow> {
        // An error status stops the transfer before its body reaches the file. Other statuses go
        // on, and an unexpected body is then caught by the digest.
        if (head.status >= 400 && head.status <= 599) return Error("HTTP " + std::to_string(head.status));
        return platform::http::Flow::proceed;
    };
    handlers.on_chunk = [&](std::string_view chunk) -> Result<platform::http::Flow> {
        // The digest and the file get the same bytes in the same order, so the check below holds
        // for what was written. A failed write ends the transfer.
        digest.update(chunk);
        TRY(write_all(out.get(), chunk));
        return platform::http::Flow::proceed;
    };
    auto fetched = registry.http.stream(request, {}, handlers);
    if (!fetched && fetched.error().kind() == ErrorKind::too_long) return Error(std::string(kDownloadFailed));
    TRY(std::move(fetched));
    // The digest is compared as text, so release.sha256 must use the same letter case as
    // finish_hex. The check comes before the caller lets tar read the file.
    if (digest.finish_hex() != release.sha256) return Error(std::string(kDigestMismatch));
    // The result of closing is passed on, so a write error that shows up only then still fails the
    // download.
    return close_written(std::move(out));
}

// Takes 10 to 1024 bytes, each from 33 to 126, which is visible ASCII. Ten letters pass, but the
// same letters with a space (32) between them do not, nor does anything outside ASCII.
bool valid_token(std::string_view token) {
    if (token.size() < 10 || token.size() > 1024) return false;
    return std::ranges::all_of(token, [](char c) { return c >= 33 && c <= 126; });
}

}  // namespace

std::string node_archive_name(const NodeRelease& release) {
    return "node-v" + std::string(release.version) + "-linux-x64.tar.xz";
}

Result<NodeRuntime> ensure_node_runtime(const fs::path& packages, const McpServers& registry,
                                        const NodeRelease& release) {
    const std::string archive = node_archive_name(release);
    // For a version 1.2.3 the archive is node-v1.2.3-linux-x64.tar.xz and the folder
    // node-v1.2.3-linux-x64. The archive must hold a top folder of exactly that name, because that
    // is what gets moved below.
    const std::string folder_name = archive.substr(0, archive.size() - std::string_view(".tar.xz").size());
    const fs::path folder = packages / folder_name;
    NodeRuntime runtime{folder / "bin/node", folder / "lib/node_modules/npm/bin/npm-cli.js"};
    // Both files must be there; if either is missing, the folder is treated as a broken install
    // and replaced.
    if (regular_file(runtime.node) && regular_file(runtime.npm_cli)) return runtime;

    auto staging = TRY(TemporaryFolder::create(packages));
    const fs::path file = staging.path() / archive;
    const std::string url = registry.node_dist + "/dist/v" + std::string(release.version) + "/" + archive;
    TRY(download_archive(registry, url, file, release).context(std::string(kDownloadFailed)));

    // tar runs inside the staging folder and unpacks there. With --no-same-owner the files belong
    // to the current user even when that is root, not to the owner recorded in the archive.
    auto code = run_quietly(std::string(kTar), {"-xf", file.native(), "--no-same-owner"}, staging.path(), kUnpackLimit);
    if (!code) {
        if (code.error().kind() == ErrorKind::timed_out) return Error(std::string(kUnpackFailed));
        return std::move(code).error().context(std::string(kUnpackFailed));
    }
    if (*code != 0) return Error(std::string(kUnpackFailed));
    // Only the unpacked folder moves out. The archive stays in staging and is deleted with it on
    // return.
    TRY(move_into_place(staging.path() / folder_name, folder).context(std::string(kUnpackFailed)));
    // The key files are looked for again at their final paths, since tar can succeed on an archive
    // that is laid out differently.
    if (!regular_file(runtime.node) || !regular_file(runtime.npm_cli)) return Error(std::string(kUnpackFailed));
    return runtime;
}

Result<FramelinkPackage> install_framelink_package(const fs::path& packages, const NodeRuntime& runtime) {
    FramelinkPackage package{packages / kFramelinkFolder, packages / kFramelinkFolder / kFramelinkEntry};
    if (regular_file(package.entry)) return package;

    auto staging = TRY(TemporaryFolder::create(packages));
    // This refers to the path inside staging and must not be used after keep(), which empties it.
    const fs::path& at = staging.path();
    TRY(write_file_atomically(at / "package.json", kFramelinkPackageJson));
    TRY(write_file_atomically(at / "package-lock.json", framelink_package_lock_text));
    // npm runs as a script of the Node.js installed above. The two config files are never created,
    // so the user's and the machine's npm settings have no effect, and --ignore-scripts keeps
    // packages from running code during the install. The cache lies outside staging and so
    // survives a failed attempt.
    const std::vector<std::string> args = {runtime.npm_cli.native(),
                                           "ci",
                                           "--registry=" + std::string(kNpmRegistry),
                                           "--ignore-scripts",
                                           "--omit=dev",
                                           "--no-audit",
                                           "--no-fund",
                                           "--no-progress",
                                           "--userconfig",
                                           (at / "user.npmrc").native(),
                                           "--globalconfig",
                                           (at / "global.npmrc").native(),
                                           "--cache",
                                           (packages / "npm-cache").native()};
    auto code = run_quietly(runtime.node, args, at, kNpmLimit);
    if (!code) {
        if (code.error().kind() == ErrorKind::timed_out) return Error(std::string(kNpmFailed));
        return std::move(code).error().context(std::string(kNpmFailed));
    }
    if (*code != 0 || !regular_file(at / kFramelinkEntry)) return Error(std::string(kNpmFailed));
    TRY(move_into_place(at, package.folder).context(std::string(kNpmFailed)));
    // The staging folder itself has become the package folder, so there is nothing left for the
    // destructor to remove.
    staging.keep();
    return package;
}

// Must not overlap a running install, whose staging folder also has a temporary name and would be
// deleted. install_catalog_server calls it while holding install_lock.
void remove_install_leftovers(McpServers& registry) {
    const fs::path packages = registry.registry.parent_path() / kPackageRoot;
    std::vector<fs::path> leftovers;
    std::error_code ec;
    // The names are collected first, because deleting entries during the iteration could affect
    // which ones are visited. If the folder does not exist, the loop simply does not run.
    for (const auto& entry : fs::directory_iterator(packages, ec))
        if (is_temporary_name(entry.path().filename().native())) leftovers.push_back(entry.path());
    // A link among them goes itself; what it points at is not the install's.
    for (const auto& path : leftovers) fs::remove_all(path, ec);
    remove_list_temporaries(registry);
}

Result<std::string> install_catalog_server(McpServers& registry, std::string_view id,
                                           const std::optional<std::string>& token) {
    const auto catalog = builtin_catalog();
    const auto row = std::ranges::find(catalog, id, &CatalogEntry::id);
    if (row == catalog.end()) return Error(std::string(kNotInCatalog));

    std::lock_guard install(registry.install_lock);
    // Looked up under the lock, so that two installs of one row cannot both find nothing and
    // create two ids. Installing again keeps the existing id.
    auto stored = TRY(find_server_by_catalog_id(registry, row->id));
    const fs::path config = registry.registry.parent_path();

    Server server;
    server.id = stored ? stored->id : new_uuid_v4();
    server.name = std::string(row->name);
    server.catalog_id = std::string(row->id);
    if (row->requires_token) {
        // The saved token is used only when none was given. A given but empty token does not fall
        // back to it and fails the check below.
        const std::string given = token ? *token : load_figma_token(config).value_or("");
        const std::string_view trimmed = trim_white_space(given);
        if (!valid_token(trimmed)) return Error(std::string(kEnterFigmaToken));
        server.token = std::string(trimmed);
    }
    // The input is good: what killed installs and list writes left goes before this one begins.
    remove_install_leftovers(registry);
    if (row->endpoint) {
        server.transport = HttpTransport{std::string(*row->endpoint), std::nullopt};
    } else {
        const fs::path packages = config / kPackageRoot;
        std::error_code ec;
        fs::create_directories(packages, ec);
        if (ec) return Error(ec.message());
        const auto runtime = TRY(ensure_node_runtime(packages, registry));
        const auto package = TRY(install_framelink_package(packages, runtime));
        server.transport = StdioTransport{
            path_text(runtime.node),
            {path_text(package.entry), "--stdio", "--no-telemetry", "--skip-image-downloads"},
            path_text(package.folder),
            {},
        };
    }
    // If this fails, the installed files stay, and the next attempt finds them in place and skips
    // the download.
    return verify_and_add_server(registry, std::move(server));
}

}  // namespace mcp_servers
}  // namespace mirrowlane::app
