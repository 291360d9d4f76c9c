#pragma once

// Reading the process environment, with the "first variable that is set wins" rule that several
// settings share with the program's earlier names.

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

}  // namespace mirrowlane
