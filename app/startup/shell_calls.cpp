/*
 * Takes a page's call from the access check to its answer. route_call asks the access table first,
 * then sends names without the shell prefix to invoke_handler and looks the others up in
 * kShellCommands, whose functions receive a ShellCall. Those functions decode their arguments into
 * a Result and reject with its error before the window or the disk is touched. Dialogs and file
 * writes answer later through a copied resolver. The two are tied by the shared SaveScope: a path
 * granted by the save dialog is what a later write is checked against.
 */
#include "app/startup/shell_calls.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/dispatch.hpp"
#include "app/startup/commands.hpp"
#include "core/json/decode.hpp"
#include "core/json/messages.hpp"

namespace mirrowlane::app {
namespace {

using platform::FileFilter;
using platform::Theme;

// One shell call being served: its name, its arguments and what it may use.
struct ShellCall {
    // These are references into route_call's frame, so work that may outlive the serve function
    // copies the resolver and the saves pointer and does not capture the ShellCall.
    Shell& shell;
    const ShellFacilities& facilities;
    Invocation& call;
};

// Has three outcomes: an error for a bytes payload, a null pointer when the payload is not an
// object or lacks the key, and otherwise a pointer into the call's own payload, valid only as long
// as that is. A JSON null counts as found, so callers test for it separately.
Result<const json::Value*> argument(const ShellCall& c, std::string_view key) {
    const auto* arguments = std::get_if<json::Value>(&c.call.payload);
    if (!arguments) return Error(invalid_args_text(key, c.call.command, bytes_payload_reason(c.call.command, key)));
    if (!arguments->is_object()) return nullptr;
    auto it = arguments->find(key);
    return it == arguments->end() ? nullptr : &*it;
}

Error invalid(const ShellCall& c, std::string_view key, std::string_view reason) {
    return Error(invalid_args_text(key, c.call.command, reason));
}

// Never null.
Result<const json::Value*> required(const ShellCall& c, std::string_view key) {
    // An absent key fails here, but a JSON null comes back as a value and is left to the caller's
    // decoder.
    const json::Value* value = TRY(argument(c, key));
    if (!value) return invalid(c, key, missing_key_reason(c.call.command, key));
    return value;
}

// A member of the options object: none when absent or null.
template <class T, class Read>
Result<std::optional<T>> member(const ShellCall& c, const json::Value& options, std::string_view key, Read read) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return std::optional<T>();
    auto value = read(*it);
    // The error names "options", not the member: {"multiple":"yes"} is reported as invalid args
    // `options`.
    if (!value) return invalid(c, "options", value.error().joined());
    return std::optional<T>(std::move(*value));
}

// Stops at the first problem, checking the name before the extensions. Members other than these
// two are ignored.
Result<FileFilter> read_filter(const json::Value& value) {
    if (!value.is_object()) return Error(json::invalid_type(json::unexpected_of(value), "struct DialogFilter"));
    FileFilter filter;
    auto name = value.find("name");
    if (name == value.end()) return Error(json::missing_field("name"));
    filter.name = TRY(json::string_from_value(*name));
    auto extensions = value.find("extensions");
    if (extensions == value.end()) return Error(json::missing_field("extensions"));
    filter.extensions =
        TRY(json::read_sequence(*extensions, [](const json::Value& item) { return json::string_from_value(item); }));
    return filter;
}

Result<std::vector<FileFilter>> read_filters(const json::Value& value) {
    return json::read_sequence(value, read_filter);
}

Result<std::string> read_text(const json::Value& value) { return json::string_from_value(value); }
Result<bool> read_bool(const json::Value& value) { return json::bool_from_value(value); }

// The dialogs' "options" object; absent or null means all defaults.
Result<json::Value> dialog_options(const ShellCall& c) {
    const json::Value* options = TRY(argument(c, "options"));
    // No "options" key, {"options":null} and a JSON payload that is not an object all come out as
    // an empty object, so the members below take their defaults.
    if (!options || options->is_null()) return json::Value::object();
    if (!options->is_object())
        return invalid(c, "options", json::invalid_type(json::unexpected_of(*options), "struct DialogOptions"));
    return *options;
}

// The page sends this text back as "path" when it writes, so it has to name the path in the form
// that was granted.
json::Value path_value(const std::filesystem::path& path) { return path.string(); }

void serve_open_dialog(ShellCall& c) {
    // TRY leaves the enclosing function with the error, so the decoding sits in a lambda that
    // returns a Result and is called on the spot.
    auto decoded = [&]() -> Result<platform::OpenDialogOptions> {
        const auto options = TRY(dialog_options(c));
        platform::OpenDialogOptions out;
        out.title = TRY(member<std::string>(c, options, "title", read_text));
        out.directory = TRY(member<bool>(c, options, "directory", read_bool)).value_or(false);
        out.multiple = TRY(member<bool>(c, options, "multiple", read_bool)).value_or(false);
        out.filters = TRY(member<std::vector<FileFilter>>(c, options, "filters", read_filters))
                          .value_or(std::vector<FileFilter>{});
        if (auto path = TRY(member<std::string>(c, options, "defaultPath", read_text))) out.default_path = *path;
        return out;
    }();
    if (!decoded) return c.call.resolver.reject(decoded.error().joined());
    // Copied out because the dialog may answer after this function has returned and decoded is
    // gone.
    const bool multiple = decoded->multiple;
    c.facilities.window->open_dialog(*decoded, [resolver = c.call.resolver,
                                                multiple](std::vector<std::filesystem::path> paths) mutable {
        // An empty list means the dialog was cancelled. It answers null even with "multiple", not
        // an empty array.
        if (paths.empty()) return resolver.resolve(nullptr);
        // The shape follows what was asked, not how many paths came back: with "multiple", one
        // chosen path is still a list of one.
        if (!multiple) return resolver.resolve(path_value(paths.front()));
        json::Value list = json::Value::array();
        for (const auto& path : paths) list.push_back(path_value(path));
        resolver.resolve(list);
    });
}

void serve_save_dialog(ShellCall& c) {
    auto decoded = [&]() -> Result<platform::SaveDialogOptions> {
        const auto options = TRY(dialog_options(c));
        platform::SaveDialogOptions out;
        out.title = TRY(member<std::string>(c, options, "title", read_text));
        out.filters = TRY(member<std::vector<FileFilter>>(c, options, "filters", read_filters))
                          .value_or(std::vector<FileFilter>{});
        if (auto path = TRY(member<std::string>(c, options, "defaultPath", read_text))) out.default_path = *path;
        return out;
    }();
    if (!decoded) return c.call.resolver.reject(decoded.error().joined());
    c.facilities.window->save_dialog(*decoded, [resolver = c.call.resolver, saves = c.facilities.saves](
                                                   std::optional<std::filesystem::path> path) mutable {
        if (!path) return resolver.resolve(nullptr);
        // From now on the page may write there, and only there.
        saves->grant(*path);
        // Answered after the grant, since the page may start its write as soon as it has the path.
        resolver.resolve(path_value(*path));
    });
}

// The path is kept as the page wrote it, without normalising, so another spelling of a granted
// path stays a different path.
Result<std::filesystem::path> write_path(const ShellCall& c) {
    const json::Value* value = TRY(required(c, "path"));
    auto text = json::string_from_value(*value);
    if (!text) return invalid(c, "path", text.error().joined());
    return std::filesystem::path(*text);
}

Result<std::string> text_contents(const ShellCall& c) {
    const json::Value* value = TRY(required(c, "contents"));
    auto text = json::string_from_value(*value);
    if (!text) return invalid(c, "contents", text.error().joined());
    return std::move(*text);
}

// Turns an array of integers 0 to 255 into a string with one char for each: 255 becomes the byte
// 0xff, and a 0 is stored like any other byte. One item outside the range fails the whole
// argument, so no partial contents reach the write.
Result<std::string> byte_contents(const ShellCall& c) {
    const json::Value* value = TRY(required(c, "contents"));
    if (!value->is_array())
        return invalid(c, "contents", json::invalid_type(json::unexpected_of(*value), "a sequence of bytes"));
    std::string bytes;
    bytes.reserve(value->size());
    for (const auto& item : *value) {
        auto byte = json::integer_from_value<std::uint8_t>(item, "u8");
        if (!byte) return invalid(c, "contents", byte.error().joined());
        bytes.push_back(static_cast<char>(*byte));
    }
    return bytes;
}

// The write itself runs off the main thread: a large document and its sync take a while.
void write_in_task(ShellCall& c, Result<std::filesystem::path> path, Result<std::string> contents) {
    // Both arguments have been decoded by now. When both are bad, the page sees the path's error.
    if (!path) return c.call.resolver.reject(path.error().joined());
    if (!contents) return c.call.resolver.reject(contents.error().joined());
    // Refused at once, before any work is queued, when no save dialog chose the path.
    if (!c.facilities.saves->admits(*path)) return c.call.resolver.reject(platform::not_granted_text(*path));
    // The task owns the path and contents by move and keeps the scope alive through its own shared
    // pointer. It ignores the stop token, so a write that has begun is not cut short by a stop
    // request.
    c.shell.runtime.spawn_blocking([resolver = c.call.resolver, saves = c.facilities.saves, path = std::move(*path),
                                    contents = std::move(*contents)](std::stop_token) mutable {
        auto written = saves->write(path, contents);
        if (!written) return resolver.reject(written.error().joined());
        resolver.resolve(nullptr);
    });
}

// The two write commands differ only in how they decode "contents"; the grant check and the write
// are shared.
void serve_write_text_file(ShellCall& c) { write_in_task(c, write_path(c), text_contents(c)); }
void serve_write_file(ShellCall& c) { write_in_task(c, write_path(c), byte_contents(c)); }

// The order must match the values of Theme: serve_set_theme casts an index in this array to Theme,
// and serve_theme uses a Theme as the index.
constexpr std::array<std::string_view, 2> kThemeNames = {"light", "dark"};

void serve_set_theme(ShellCall& c) {
    const json::Value* value = nullptr;
    if (auto found = argument(c, "value"); !found) return c.call.resolver.reject(found.error().joined());
    else value = *found;
    // Stays empty when "value" is absent or null, which hands the choice of theme back to the
    // system.
    std::optional<Theme> theme;
    if (value && !value->is_null()) {
        // Gives the position in kThemeNames, so "dark" yields 1 and is cast to the Theme with that
        // value. Any other text is rejected before the window is asked.
        auto index = json::variant_from_value(*value, kThemeNames);
        if (!index) return c.call.resolver.reject(invalid(c, "value", index.error().joined()).joined());
        theme = static_cast<Theme>(*index);
    }
    c.facilities.window->set_theme(theme);
    c.call.resolver.resolve(nullptr);
}

// With the method as a template argument, each use becomes a plain function whose address fits
// ShellCommand::serve. The window is used unchecked, so its rows must set needs_window.
template <void (platform::WindowHost::*Action)()>
void window_action(ShellCall& c) {
    (c.facilities.window->*Action)();
    c.call.resolver.resolve(nullptr);
}

void serve_is_maximized(ShellCall& c) { c.call.resolver.resolve(c.facilities.window->is_maximized()); }
void serve_theme(ShellCall& c) {
    c.call.resolver.resolve(std::string(kThemeNames[static_cast<std::size_t>(c.facilities.window->theme())]));
}

struct ShellCommand {
    std::string_view name;
    // Must be true for any handler that uses facilities.window, because the handlers do not test
    // it for null themselves.
    bool needs_window;
    void (*serve)(ShellCall&);
};

// Names are matched whole, prefix included. A row here is not enough to make a command reachable:
// the access table must allow it as well.
constexpr std::array kShellCommands = {
    ShellCommand{"plugin:window|minimize", true, window_action<&platform::WindowHost::minimize>},
    ShellCommand{"plugin:window|toggle_maximize", true, window_action<&platform::WindowHost::toggle_maximize>},
    // What a double click on the page's drag region sends.
    ShellCommand{"plugin:window|internal_toggle_maximize", true, window_action<&platform::WindowHost::toggle_maximize>},
    ShellCommand{"plugin:window|close", true, window_action<&platform::WindowHost::close>},
    ShellCommand{"plugin:window|start_dragging", true, window_action<&platform::WindowHost::start_dragging>},
    ShellCommand{"plugin:window|is_maximized", true, serve_is_maximized},
    ShellCommand{"plugin:window|theme", true, serve_theme},
    ShellCommand{"plugin:window|set_theme", true, serve_set_theme},
    ShellCommand{"plugin:dialog|open", true, serve_open_dialog},
    ShellCommand{"plugin:dialog|save", true, serve_save_dialog},
    ShellCommand{"plugin:fs|write_text_file", false, serve_write_text_file},
    ShellCommand{"plugin:fs|write_file", false, serve_write_file},
};

}  // namespace

void route_call(Shell& shell, const ShellFacilities& facilities, Invocation call) {
    // Routing without an authority is a programming error, not something to answer the page with.
    if (!facilities.access) invariant_failed("calls routed without an access authority");
    // The call carries one label, which stands for both the window and the webview.
    const config::Caller caller{.window = call.window, .webview = call.window, .remote_url = call.foreign_page};
    if (auto allowed = config::authorize_shell_command(*facilities.access, call.command, caller); !allowed)
        return call.resolver.reject(allowed.error().joined());

    if (!call.command.starts_with(config::kShellCommandPrefix)) {
        // Copied before the call is moved away, because a false from invoke_handler means the call
        // was not taken and still needs its answer.
        auto resolver = call.resolver;
        if (!invoke_handler(shell, std::move(call))) resolver.not_found();
        return;
    }
    for (const auto& command : kShellCommands) {
        if (command.name != call.command) continue;
        // Leaves the loop for the not_found below, so a headless run answers window and dialog
        // commands as if they did not exist.
        if (command.needs_window && !facilities.window) break;
        ShellCall served{shell, facilities, call};
        return command.serve(served);
    }
    // Also reached by shell commands the access table allows but no row serves, such as
    // plugin:event|listen.
    call.resolver.not_found();
}

}  // namespace mirrowlane::app
