#pragma once

// The origins of outside services. Real hosts by default; a file named by MIRROWLANE_ENDPOINTS
// may point any of them at this machine (tests run fakes there), and nowhere else.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace mirrowlane::ai {

struct Endpoints {
    // Endpoint name -> origin ("https://api.openai.com", "http://127.0.0.1:4010"), no trailing slash.
    std::map<std::string, std::string, std::less<>> origins;

    // The origin of `name`; a name without a default is a broken invariant.
    const std::string& origin(std::string_view name) const;
};

// The real origins.
Endpoints default_endpoints();

// The defaults with the overrides of a JSON object {"name": "http://127.0.0.1:PORT", ...}.
// Refuses unknown names and any origin that is not http or https on a loopback host.
Result<Endpoints> parse_endpoint_overrides(std::string_view json_text);

// Reads MIRROWLANE_ENDPOINTS (a file path) when set; the defaults otherwise.
Result<Endpoints> endpoints_from_environment();

// The process-wide endpoints: the defaults until start-up (or a test) installs others.
const Endpoints& endpoints();
void install_endpoints(Endpoints endpoints);

}  // namespace mirrowlane::ai
