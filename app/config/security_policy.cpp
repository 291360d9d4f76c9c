/*
 * Turns a JSON table into an ordered list of directives, lets callers add sources to it, and
 * renders it as one header line. Both ways in, parsing and adding, put names and sources through
 * the same one-word check, because rendering joins the words with spaces and semicolons without
 * checking or escaping. Directive names stay unique: parsing refuses a repeat and adding extends
 * the existing entry.
 */
#include "app/config/security_policy.hpp"

#include <algorithm>

#include "app/config/data_file.hpp"

namespace mirrowlane::config {

// The bytes of security_policy.json, embedded by the build.
extern const std::string_view security_policy_text;

namespace {

// A source or name with a space, a semicolon or a comma would change the header's meaning.
bool is_token(std::string_view text) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative and count as
    // below 0x21, so non-ASCII text would be refused.
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == ';' || c == ',' || static_cast<unsigned char>(c) < 0x21 || c == 0x7f;
    });
}

}  // namespace

Result<SecurityPolicy> parse_security_policy(std::string_view json_text) {
    auto root = TRY(json::parse_value(json_text));
    TRY(data::expect_keys(root, {"content_security_policy"}));
    SecurityPolicy policy;
    for (const auto& entry : *TRY(data::array_member(root, "content_security_policy"))) {
        TRY(data::expect_keys(entry, {"directive", "sources"}));
        CspDirective directive{TRY(data::string_member(entry, "directive")),
                               TRY(data::strings_member(entry, "sources"))};
        if (!is_token(directive.name))
            return Error("directive " + data::in_quotes(directive.name) + " is not one word");
        for (const auto& source : directive.sources)
            if (!is_token(source)) return Error("source " + data::in_quotes(source) + " is not one word");
        // Browsers ignore a repeated directive, so its sources would silently have no effect.
        for (const auto& earlier : policy.directives)
            if (earlier.name == directive.name)
                return Error("directive " + data::in_quotes(directive.name) + " is given twice");
        policy.directives.push_back(std::move(directive));
    }
    return policy;
}

Result<SecurityPolicy> build_security_policy() {
    return parse_security_policy(security_policy_text).context("content security policy");
}

std::string render_security_policy(const SecurityPolicy& policy) {
    std::string out;
    for (const auto& directive : policy.directives) {
        if (!out.empty()) out += "; ";
        out += directive.name;
        // A directive with no sources is rendered as its bare name.
        for (const auto& source : directive.sources) out.append(" ").append(source);
    }
    return out;
}

Result<void> add_source(SecurityPolicy& policy, std::string_view name, std::string_view source) {
    // Both words are checked before the policy is touched, which is what keeps it unchanged on
    // failure.
    if (!is_token(name)) return Error("directive " + data::in_quotes(name) + " is not one word");
    if (!is_token(source)) return Error("source " + data::in_quotes(source) + " is not one word");
    auto it = std::find_if(policy.directives.begin(), policy.directives.end(),
                           [&](const CspDirective& d) { return d.name == name; });
    if (it == policy.directives.end()) {
        policy.directives.push_back({std::string(name), {std::string(source)}});
        return {};
    }
    if (std::find(it->sources.begin(), it->sources.end(), source) == it->sources.end())
        it->sources.emplace_back(source);
    return {};
}

}  // namespace mirrowlane::config
