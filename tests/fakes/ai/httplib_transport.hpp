#pragma once

// An HTTP transport over cpp-httplib's client, for plain-HTTP loopback tests.

#include "core/ai/transport.hpp"

namespace mirrowlane::fakes {

ai::HttpTransport httplib_transport();

}  // namespace mirrowlane::fakes
