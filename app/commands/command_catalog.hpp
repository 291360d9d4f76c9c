#pragma once

// The command contract with the page, as the built-in data file lists it: every command's name,
// how it runs, its arguments and channels in declared order, and what the shell hands it.

#include <string>
#include <string_view>
#include <vector>

namespace mirrowlane::app {

enum class CommandMode : unsigned char { sync, async };

struct CatalogArgument {
    std::string key;
    // "text", "uint", "bool", "texts", "path", or the name of a record or enumeration.
    std::string type;
    bool optional = false;
};

struct CatalogCommand {
    std::string name;
    CommandMode mode = CommandMode::sync;
    // Of "state", "app", "window" and "payload" (the raw bytes), those the command takes.
    std::vector<std::string> takes;
    std::vector<CatalogArgument> arguments;
    std::vector<std::string> channels;
};

// The built-in catalog's text.
extern const std::string_view command_catalog_text;

// The built-in catalog, read once; a catalog that does not read is a broken invariant.
const std::vector<CatalogCommand>& command_catalog();

// The entry of that name, or null.
const CatalogCommand* find_catalog_command(std::string_view name);

}  // namespace mirrowlane::app
