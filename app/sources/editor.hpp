#pragma once

// Opening a file in the user's text editor at a line, for the editors that can be told one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace mirrowlane::app {

// How a program is told the line: "--goto PATH:LINE", "--line LINE PATH", "-nLINE PATH", or not.
enum class EditorKind : std::uint8_t { go_to, line, notepad_plus_plus, unknown };

inline constexpr std::string_view kEditorStartFailed = "Не удалось запустить редактор";
inline constexpr std::string_view kNoEditorFound = "Не найдена папка Windows";

// By the program's file name, ASCII letters lower-cased and a trailing ".exe" dropped.
EditorKind editor_kind(const std::filesystem::path& program);

// Starts the program with the arguments of its kind and returns at once; true when the line
// was passed.
Result<bool> launch_editor(const std::filesystem::path& program, const std::string& path_text, std::uint64_t line);

// The program the system associates with files of the extension. This desktop keeps no
// per-extension association the program consults, so there is none: a cited file is never
// handed to a desktop handler, which could run it.
std::optional<std::filesystem::path> associated_program(std::string_view extension);

// Opens the file in the user's editor: `VISUAL`, then `EDITOR`, when they name a known editor;
// otherwise the first text editor found in PATH. True when the editor was told the line.
Result<bool> open_in_editor(const std::filesystem::path& file, std::uint64_t line);

}  // namespace mirrowlane::app
