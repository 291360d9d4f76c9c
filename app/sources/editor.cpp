/*
 * Chooses a text editor, builds the arguments that open a file at a line and starts the program
 * detached. open_in_editor tries the associated program, then the two environment variables, then
 * known names in PATH; launch_editor uses editor_kind to shape the arguments. associated_program
 * finds nothing here, so the steps that ask it fall through. The Boolean result says whether the
 * line was passed, not whether the editor went to it.
 */
#include "app/sources/editor.hpp"

#include <array>
#include <vector>

#include "core/base/environment.hpp"
#include "core/base/utf8.hpp"
#include "platform/opener/opener.hpp"

namespace mirrowlane::app {
namespace {

// Compared with a lower-cased name that has lost its ".exe", so entries must be written in that
// form.
constexpr std::array<std::string_view, 5> kGotoStems = {"code", "code-insiders", "code - insiders", "codium", "cursor"};
constexpr std::array<std::string_view, 16> kLineStems = {"idea",     "idea64",     "clion",     "clion64",
                                                         "rider",    "rider64",    "goland",    "goland64",
                                                         "pycharm",  "pycharm64",  "webstorm",  "webstorm64",
                                                         "phpstorm", "phpstorm64", "rustrover", "rustrover64"};

// Text editors tried, in order, when neither variable names one we know; found only in the
// absolute entries of PATH.
constexpr std::array<std::string_view, 6> kFallbackEditors = {"code", "codium", "gedit", "kate", "mousepad", "xed"};

// Changes A to Z only; the bytes of multi-byte UTF-8 characters fall outside that range and stay
// intact, whatever the locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(auto const& list, std::string_view stem) {
    for (std::string_view s : list)
        if (s == stem) return true;
    return false;
}

std::optional<std::filesystem::path> editor_from_env(const char* name) {
    auto value = env_text(name);
    if (!value) return std::nullopt;
    std::filesystem::path program(*value);
    // An unrecognised program counts as no choice, so the caller moves on to its next source. The
    // whole value is taken as one path: `code --wait` matches no stem.
    if (editor_kind(program) == EditorKind::unknown) return std::nullopt;
    return program;
}

// The text after the last "." of a name that does not start with it; none otherwise.
std::optional<std::string> extension_of(const std::filesystem::path& file) {
    const std::string name = file.filename().native();
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".bashrc" gives none, "a.tar.gz" gives
    // "gz" and "a." gives an empty text.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace

EditorKind editor_kind(const std::filesystem::path& program) {
    const std::string name = program.filename().native();
    if (name.empty() || !is_valid_utf8(name)) return EditorKind::unknown;
    std::string stem = ascii_lower(name);
    // "Code.EXE" is already "code.exe" here, becomes "code" and matches the go_to list.
    if (stem.size() >= 4 && stem.ends_with(".exe")) stem.resize(stem.size() - 4);
    if (contains(kGotoStems, stem)) return EditorKind::go_to;
    if (contains(kLineStems, stem)) return EditorKind::line;
    if (stem == "notepad++") return EditorKind::notepad_plus_plus;
    return EditorKind::unknown;
}

Result<bool> launch_editor(const std::filesystem::path& program, const std::string& path_text, std::uint64_t line) {
    const EditorKind kind = editor_kind(program);
    const std::string number = std::to_string(line);
    std::vector<std::string> args;
    switch (kind) {
    case EditorKind::go_to: args = {"--goto", path_text + ":" + number}; break;
    case EditorKind::line: args = {"--line", number, path_text}; break;
    case EditorKind::notepad_plus_plus: args = {"-n" + number, path_text}; break;
    // No line syntax is known, so the file opens without one and the function returns false.
    case EditorKind::unknown: args = {path_text}; break;
    }
    auto started = platform::spawn_detached(program.native(), args);
    if (!started) return std::move(started).error().context(std::string(kEditorStartFailed));
    return kind != EditorKind::unknown;
}

std::optional<std::filesystem::path> associated_program(std::string_view) { return std::nullopt; }

Result<bool> open_in_editor(const std::filesystem::path& file, std::uint64_t line) {
    std::optional<std::filesystem::path> program;
    if (auto extension = extension_of(file)) {
        if (auto associated = associated_program(*extension)) {
            // Notepad has no line form and its kind is unknown, so it needs its own test to be
            // accepted.
            if (editor_kind(*associated) != EditorKind::unknown ||
                ascii_lower(associated->filename().native()) == "notepad.exe")
                program = associated;
        }
    }
    if (!program) program = editor_from_env("VISUAL");
    if (!program) program = editor_from_env("EDITOR");
    // Paths here are plain POSIX paths: there is no extended-length prefix to strip.
    const std::string& path_text = file.native();
    // A chosen program is final: if it fails to start, that error is returned and PATH is not
    // searched.
    if (program) return launch_editor(*program, path_text, line);

    if (auto text_editor = associated_program("txt")) {
        // Here a failed start is dropped instead, and the search goes on.
        if (auto opened = launch_editor(*text_editor, path_text, line)) return opened;
    }
    for (std::string_view name : kFallbackEditors) {
        // The first name found decides, even if it fails to start. Only "code" and "codium" are
        // told the line; the other four get the path alone.
        if (auto found = platform::find_in_path(name)) return launch_editor(*found, path_text, line);
    }
    return Error(std::string(kNoEditorFound));
}

}  // namespace mirrowlane::app
