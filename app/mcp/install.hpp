#pragma once

// Installing a row of the built-in catalog: an HTTP row is stored as it is; the Figma row runs
// a pinned npm package on a private Node.js runtime, both downloaded into "mcp-packages" beside
// the server list and reused by later installs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/mcp/node_release.hpp"
#include "app/state/app_state.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app::mcp_servers {

struct NodeRuntime {
    std::filesystem::path node;     // bin/node
    std::filesystem::path npm_cli;  // lib/node_modules/npm/bin/npm-cli.js
};

struct FramelinkPackage {
    std::filesystem::path folder;
    std::filesystem::path entry;  // node_modules/figma-developer-mcp/dist/bin.js
};

// "node-v{version}-linux-x64.tar.xz".
std::string node_archive_name(const NodeRelease& release);

// The runtime under `packages`, downloaded from `registry.node_dist`, checked against the
// release's digest and unpacked when its two programs are not there yet.
Result<NodeRuntime> ensure_node_runtime(const std::filesystem::path& packages, const McpServers& registry,
                                        const NodeRelease& release = built_in_node_release());

// The Framelink package under `packages`, installed by `npm ci` from the built-in lock file
// when its entry script is not there yet.
Result<FramelinkPackage> install_framelink_package(const std::filesystem::path& packages, const NodeRuntime& runtime);

// Removes what killed installs and list writes left: the temporary folders and files of the
// package root (partial downloads, unpacks and npm runs) and the server list's temporaries.
// Runtime and package folders stay whatever state they are in. The caller holds
// `registry.install_lock`, so that no install is using its temporaries.
void remove_install_leftovers(McpServers& registry);

// The whole of `mcp_install`: {"serverId","servers","tools"}.
Result<std::string> install_catalog_server(McpServers& registry, std::string_view id,
                                           const std::optional<std::string>& token);

}  // namespace mirrowlane::app::mcp_servers
