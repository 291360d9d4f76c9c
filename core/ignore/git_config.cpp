/*
 * Finds the user's global excludes file by reading git configuration text. `global_excludes_file`
 * reads the candidate files from lowest to highest precedence and passes each text to
 * `config_excludes_file`, a small scanner that follows section headers and decodes values with
 * `read_value`. A later file replaces the setting only if it has one itself. The winning value is
 * then expanded to a path, and without a setting the default location is used.
 */
#include "core/ignore/git_config.hpp"

#include <cctype>

#include "core/base/atomic_file.hpp"
#include "core/base/environment.hpp"

namespace mirrowlane::ignore {
namespace {

namespace fs = std::filesystem;

// Configuration files are small; a larger one is not ours to read whole.
constexpr std::size_t kConfigLimit = 4 * 1024 * 1024;

// Ignores case, as git does for section and key names. The casts matter because `std::tolower` is
// undefined for negative `char` values.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A newline is left out because it ends lines and values; "\r" is included so that CRLF line ends
// vanish like trailing blanks.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A value from `i` to the end of its line (or of its continued lines): quotes removed, the
// escapes \\ \" \n \t \b decoded, an unquoted "#" or ";" starting a comment, and surrounding
// unquoted white space dropped.
std::string read_value(std::string_view text, std::size_t& i) {
    std::string value;
    // For `a b  # note` the value grows to "a b" plus two blanks while `kept` stays at 3, so the
    // final resize yields "a b".
    std::size_t kept = 0;  // the length of `value` without trailing unquoted blanks
    bool quoted = false;
    while (i < text.size() && is_blank(text[i])) ++i;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            // Inside quotes a newline belongs to the value; outside it ends the value and is left
            // for the caller to skip.
            if (!quoted) break;
            value.push_back(c);
            kept = value.size();
            continue;
        }
        if (!quoted && (c == '#' || c == ';')) {
            while (i < text.size() && text[i] != '\n') ++i;
            break;
        }
        if (c == '"') {
            quoted = !quoted;
            // Moving `kept` at a quote protects the blanks before it, so `"a "` keeps its space.
            kept = value.size();
            continue;
        }
        // A backslash that is the last byte of the text has nothing to escape and is kept as an
        // ordinary character.
        if (c == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            if (next == '\n') continue;  // a continued line
            if (next == 'n') value.push_back('\n');
            else if (next == 't') value.push_back('\t');
            else if (next == 'b') value.push_back('\b');
            else value.push_back(next);
            kept = value.size();
            continue;
        }
        value.push_back(c);
        if (quoted || !is_blank(c)) kept = value.size();
    }
    value.resize(kept);
    return value;
}

std::optional<std::string> read_config(const fs::path& path) {
    auto text = read_file(path, kConfigLimit);
    // A text over the limit counts as no configuration, so a cut-off part is not parsed.
    if (!text || text->size() > kConfigLimit) return std::nullopt;
    return std::move(*text);
}

fs::path expand(std::string_view value, const GitEnvironment& environment, const fs::path& worktree) {
    // Both "~" and "/" are removed, since joining a path that starts with "/" would discard the
    // home folder.
    if (value.starts_with("~/") && environment.home) return *environment.home / value.substr(2);
    fs::path path(value);
    return path.is_absolute() ? path : worktree / path;
}

}  // namespace

GitEnvironment GitEnvironment::from_process() {
    GitEnvironment environment;
    if (auto home = env_text("HOME")) environment.home = *home;
    if (auto xdg = env_text("XDG_CONFIG_HOME")) environment.xdg_config_home = *xdg;
    return environment;
}

std::optional<std::string> config_excludes_file(std::string_view text) {
    std::optional<std::string> found;
    // Stays false until a header is read, so settings before the first section are not considered.
    bool in_core = false;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (is_blank(text[i]) || text[i] == '\n')) ++i;
        if (i >= text.size()) break;
        const char c = text[i];
        if (c == '#' || c == ';') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == '[') {
            // "[core]" only: a subsection ("[core "x"]") or "[core.x]" is another section.
            const std::size_t end = text.find(']', i);
            if (end == std::string_view::npos) return found;
            std::string_view header = text.substr(i + 1, end - i - 1);
            while (!header.empty() && is_blank(header.front())) header.remove_prefix(1);
            while (!header.empty() && is_blank(header.back())) header.remove_suffix(1);
            in_core = iequals(header, "core");
            // Scanning resumes right behind the bracket, so a setting on the same line as its
            // header is still read.
            i = end + 1;
            continue;
        }
        std::size_t key_end = i;
        while (key_end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[key_end])) || text[key_end] == '-'))
            ++key_end;
        const std::string_view key = text.substr(i, key_end - i);
        i = key_end;
        while (i < text.size() && is_blank(text[i])) ++i;
        if (key.empty() || i >= text.size() || text[i] != '=') {
            // A key without a value, or a line we do not understand: skip it.
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        ++i;
        // The value is read even outside the core section, because a quoted or continued value can
        // span lines that must not be taken for settings.
        std::string value = read_value(text, i);
        // Overwriting makes the last setting win; `excludesfile =` yields an empty string, which
        // differs from no setting.
        if (in_core && iequals(key, "excludesfile")) found = std::move(value);
    }
    return found;
}

std::optional<fs::path> global_excludes_file(const GitEnvironment& environment,
                                             const std::optional<fs::path>& repository_config,
                                             const fs::path& worktree) {
    std::optional<fs::path> xdg_git;
    if (environment.xdg_config_home) xdg_git = *environment.xdg_config_home / "git";
    else if (environment.home) xdg_git = *environment.home / ".config" / "git";

    std::optional<std::string> setting;
    // A file that is missing or lacks the setting leaves the value from an earlier file untouched,
    // so the order of the calls below is the precedence.
    auto consider = [&](const fs::path& config) {
        if (auto text = read_config(config))
            if (auto value = config_excludes_file(*text)) setting = std::move(value);
    };
    if (xdg_git) consider(*xdg_git / "config");
    if (environment.home) consider(*environment.home / ".gitconfig");
    if (repository_config) consider(*repository_config);
    if (setting) {
        // git takes an empty setting for none at all.
        if (setting->empty()) return std::nullopt;
        return expand(*setting, environment, worktree);
    }
    // The default location is returned without checking that the file exists.
    if (xdg_git) return *xdg_git / "ignore";
    return std::nullopt;
}

}  // namespace mirrowlane::ignore
