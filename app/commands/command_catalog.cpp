/*
 * Turns the built-in catalog text into typed entries on first use and serves lookups from that one
 * list. Reading is strict: a missing key, a wrong kind of value or an unknown mode ends in
 * invariant_failed, so callers get no error to handle.
 */
#include "app/commands/command_catalog.hpp"

#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::app {
namespace {

// Shared by all the checks below, so the message does not tell which entry or key was at fault.
constexpr std::string_view kGuard = "valid bundled command catalog";

// The reference points into the parsed document and is good only as long as that document lives;
// the readers below copy what they keep.
const json::Value& member(const json::Value& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) invariant_failed(kGuard);
    return *it;
}

std::string text_of(const json::Value& object, std::string_view key) {
    const auto& value = member(object, key);
    if (!value.is_string()) invariant_failed(kGuard);
    return value.get<std::string>();
}

std::vector<std::string> texts_of(const json::Value& object, std::string_view key) {
    const auto& value = member(object, key);
    if (!value.is_array()) invariant_failed(kGuard);
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) invariant_failed(kGuard);
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::vector<CatalogCommand> read_catalog() {
    auto parsed = json::parse_value(command_catalog_text);
    if (!parsed) invariant_failed(kGuard);
    const auto& commands = member(*parsed, "commands");
    if (!commands.is_array()) invariant_failed(kGuard);
    std::vector<CatalogCommand> out;
    for (const auto& entry : commands) {
        if (!entry.is_object()) invariant_failed(kGuard);
        CatalogCommand command;
        command.name = text_of(entry, "name");
        auto mode = text_of(entry, "mode");
        // A new CommandMode value needs a branch here too, or entries that use it break the
        // invariant.
        if (mode == "sync") command.mode = CommandMode::sync;
        else if (mode == "async") command.mode = CommandMode::async;
        else invariant_failed(kGuard);
        command.takes = texts_of(entry, "takes");
        const auto& arguments = member(entry, "args");
        if (!arguments.is_array()) invariant_failed(kGuard);
        for (const auto& argument : arguments) {
            if (!argument.is_object()) invariant_failed(kGuard);
            // The flag must be written out even when it is false; there is no default for it. Keys
            // that are not asked for here are ignored.
            const auto& optional = member(argument, "optional");
            if (!optional.is_boolean()) invariant_failed(kGuard);
            command.arguments.push_back({text_of(argument, "key"), text_of(argument, "type"), optional.get<bool>()});
        }
        command.channels = texts_of(entry, "channels");
        out.push_back(std::move(command));
    }
    return out;
}

}  // namespace

const std::vector<CatalogCommand>& command_catalog() {
    // A function-local static is initialized once even when several threads arrive together. The
    // list is const afterwards, so references and entry pointers taken from it stay valid.
    static const std::vector<CatalogCommand> catalog = read_catalog();
    return catalog;
}

// Compares whole names in catalog order; if a name were listed twice, the first entry would win.
const CatalogCommand* find_catalog_command(std::string_view name) {
    for (const auto& command : command_catalog())
        if (command.name == name) return &command;
    return nullptr;
}

}  // namespace mirrowlane::app
