#pragma once

// Reading the process environment, with the "first variable that is set wins" rule that several
// settings share with the program's earlier names.

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>

namespace mirrowlane {

// The variable's value exactly as set (possibly empty), or none.
std::optional<std::string> env_value(const char* name);

// The variable's value when it is set and not empty.
std::optional<std::string> env_text(const char* name);

// The value of the first of `names` that is set, even when it is empty.
std::optional<std::string> first_set(std::initializer_list<const char*> names);

// `full`, or less when `variable` holds a whole number of milliseconds above zero: tests shorten a
// built-in time limit this way, and can never lengthen it.
std::chrono::milliseconds shortened_limit(std::chrono::milliseconds full, const char* variable);

}  // namespace mirrowlane
