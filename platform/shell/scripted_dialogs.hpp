#pragma once

// File dialogs answered from a file instead of by a person, for tests that drive the real
// program in its window: with MIRROWLANE_DIALOG_ANSWERS naming a file, every open and save
// dialog of the page takes the next line of that file as the user's answer, and what it was
// asked (title, default path, filters) is appended to the same path + ".asked" as one JSON line.
// Without the variable the program never makes one of these.
//
// A line of answers is "cancel", or the chosen paths separated by tabs (a save dialog takes the
// first). A dialog with no line left is cancelled and uses up no line. The file is read again for every dialog, so a
// test may add answers as it goes.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/shell/window_host.hpp"

namespace mirrowlane::platform {

inline constexpr const char* kDialogAnswersVariable = "MIRROWLANE_DIALOG_ANSWERS";

// The window with its dialogs answered from `answers`; every other call goes to `window`, which
// must outlive it.
std::unique_ptr<WindowHost> with_scripted_dialogs(WindowHost& window, std::filesystem::path answers);

// The answers file the environment names, if any.
std::optional<std::filesystem::path> dialog_answers_from_environment();

}  // namespace mirrowlane::platform
