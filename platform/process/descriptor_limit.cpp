/*
 * Raises the soft descriptor limit within the hard one and reports the result, or 0 when it cannot
 * be read.
 */
#include "platform/process/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace mirrowlane::platform {

std::size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // A soft limit of 1024 under a hard one of 524288 becomes 65536.
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, kDescriptorLimitCeiling);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? kDescriptorLimitCeiling : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace mirrowlane::platform
