#pragma once

// The process's descriptor limit. Nothing here relies on it being raised: the bridge sizes its
// connection cap from whatever limit is in force.

#include <cstddef>

namespace mirrowlane::platform {

// Soft limits past this are left alone: children inherit the limit, and some close every
// possible descriptor one by one at start, which a limit in the millions makes crawl.
inline constexpr std::size_t kDescriptorLimitCeiling = std::size_t{1} << 16;

// Raises the soft RLIMIT_NOFILE towards the hard one (at most kDescriptorLimitCeiling), never
// lowering it. Sound because nothing in the program waits with select(), which cannot see
// descriptors past 1024. Returns the soft limit in force afterwards.
std::size_t raise_descriptor_limit();

}  // namespace mirrowlane::platform
