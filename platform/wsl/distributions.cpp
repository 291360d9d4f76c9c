#include "platform/wsl/distributions.hpp"

#include <cstdlib>
#include <fstream>
#include <map>

namespace mirrowlane::platform {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// os-release values may stand in double or single quotes.
std::string unquoted(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

bool is_distribution_name(std::string_view name) {
    if (name.empty() || name.size() > 80 || !ascii_alnum(name.front())) return false;
    for (char c : name)
        if (!ascii_alnum(c) && c != ' ' && c != '-' && c != '.' && c != '_') return false;
    return true;
}

std::string distribution_name_from(const std::filesystem::path& os_release) {
    std::map<std::string, std::string> fields;
    std::ifstream in(os_release);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || line.starts_with('#')) continue;
        fields[line.substr(0, eq)] = unquoted(line.substr(eq + 1));
    }
    for (const char* key : {"NAME", "ID"})
        if (auto it = fields.find(key); it != fields.end() && is_distribution_name(it->second)) return it->second;
    return "Linux";
}

std::string running_distribution_name() {
    const char* custom = std::getenv("MIRROWLANE_OS_RELEASE");
    if (custom && *custom) return distribution_name_from(custom);
    std::error_code ec;
    return distribution_name_from(std::filesystem::exists("/etc/os-release", ec) ? "/etc/os-release"
                                                                                 : "/usr/lib/os-release");
}

std::string running_distribution_list() { return running_distribution_name() + "\n"; }

std::filesystem::path distribution_launcher() { return "/usr/bin/env"; }
std::string distribution_launcher_prefix() { return "LC_ALL=C"; }

}  // namespace mirrowlane::platform
