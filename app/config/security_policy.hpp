#pragma once

// The content security policy under which the front-end's pages run: its directives in the
// order the header lists them, and the header text the shell sends with every page.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::config {

struct CspDirective {
    std::string name;                  // "connect-src"
    std::vector<std::string> sources;  // "'self'", "ipc:", …

    friend bool operator==(const CspDirective&, const CspDirective&) = default;
};

struct SecurityPolicy {
    std::vector<CspDirective> directives;

    friend bool operator==(const SecurityPolicy&, const SecurityPolicy&) = default;
};

// The policy compiled into the program.
Result<SecurityPolicy> build_security_policy();

// Reads a policy table.
Result<SecurityPolicy> parse_security_policy(std::string_view json_text);

// The header text: each directive's name and sources joined by spaces, the directives by "; ".
std::string render_security_policy(const SecurityPolicy& policy);

// Adds `source` to the directive `name`, which is appended when the policy lacks it; a source
// the directive already lists is not added again. The headless bridge adds its own origin to
// "connect-src" this way. Fails, changing nothing, on a name or source that is not one word.
Result<void> add_source(SecurityPolicy& policy, std::string_view name, std::string_view source);

}  // namespace mirrowlane::config
