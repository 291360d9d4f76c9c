#include "app/mcp/node_release.hpp"

// The build's values: MIRROWLANE_NODE_VERSION and MIRROWLANE_NODE_SHA256.
#include "node_release_settings.hpp"

namespace mirrowlane::app {

const NodeRelease& built_in_node_release() {
    static constexpr NodeRelease release{MIRROWLANE_NODE_VERSION, MIRROWLANE_NODE_SHA256};
    static_assert(release.sha256.empty() || release.sha256.size() == 64);
    return release;
}

}  // namespace mirrowlane::app
