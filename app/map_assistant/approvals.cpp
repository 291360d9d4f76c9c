/*
 * Decides whether a model's tool call must wait for the user, and names the activity shown for a
 * batch of calls. parse_tool_call reads the text once, and needs_approval then judges the parsed
 * value by access level first, tool name second and content last. Batches are classified by tool
 * name alone.
 */
#include "app/map_assistant/approvals.hpp"

#include <algorithm>
#include <array>

#include "core/diagram/diagram_edit_json.hpp"

namespace mirrowlane::app {
namespace {

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::ranges::find(names, name) != names.end();
}

// Consulted only after the ask and builtin levels have been settled, so these tools do not wait
// under builtin.
constexpr std::array<std::string_view, 7> kAlwaysSensitive = {"save_cards",         "set_branches",
                                                              "list_folder_files",  "search_folder_files",
                                                              "read_folder_file",   "attach_folder_evidence",
                                                              "replace_folder_text"};

// Removing cards or relations, or rewriting a body, is what a user should see first.
bool diagram_needs_approval(const ParsedToolCall& call) {
    // Must precede the diagram check: text that is no JSON also leaves diagram empty, and would
    // otherwise pass without approval.
    if (!call.value) return true;
    // An edit that does not read changes nothing: the executor refuses it.
    if (!call.diagram || !*call.diagram) return false;
    const diagram::DiagramEdit& edit = **call.diagram;
    if (!edit.removeIds.empty()) return true;
    // A relation edit without a kind counts as a removal.
    if (std::ranges::any_of(edit.relations, [](const diagram::RelationEdit& r) { return !r.kind; })) return true;
    return std::ranges::any_of(edit.cards, [](const diagram::DiagramCardEdit& c) { return c.body.has_value(); });
}

}  // namespace

ParsedToolCall parse_tool_call(std::string_view name, std::string_view arguments) {
    ParsedToolCall call;
    call.name = std::string(name);
    call.arguments = std::string(arguments);
    if (auto value = json::parse_value(arguments)) call.value = std::move(*value);
    // The diagram reader needs a parsed value, whereas the device parser below takes the raw text.
    if (name == "edit_diagram" && call.value) call.diagram = diagram::read_diagram_edit(*call.value);
    if (name == "device_control") call.device = device::parse_device_action(arguments);
    return call;
}

bool needs_approval(store::ToolAccess access, const ParsedToolCall& call) {
    if (access == store::ToolAccess::ask) return true;
    if (access == store::ToolAccess::builtin) return false;
    if (is_one_of(call.name, kAlwaysSensitive)) return true;
    if (call.name == "edit_diagram") return diagram_needs_approval(call);
    // Unlike an unreadable diagram edit, a device action that was refused or never read does wait;
    // of the readable ones, only SetVolume does.
    if (call.name == "device_control")
        return !call.device || !*call.device || std::holds_alternative<device::SetVolume>(**call.device);
    return false;
}

bool needs_approval(store::ToolAccess access, std::string_view name, std::string_view arguments) {
    return needs_approval(access, parse_tool_call(name, arguments));
}

std::optional<std::string_view> classify_tool_batch(std::span<const std::string_view> names) {
    struct Rule {
        std::string_view activity;
        std::array<std::string_view, 6> tools;
    };
    // Order is priority: a batch with read_cards and replace_folder_text shows editingFiles,
    // whatever the order of the calls.
    static constexpr std::array<Rule, 5> kRules = {{
        {"editingFiles", {"replace_folder_text"}},
        {"checkingDevice", {"device_control", "run_local_command"}},
        {"readingFiles", {"read_folder_file", "search_folder_files", "list_folder_files"}},
        {"editingMap",
         {"save_cards", "finish_edit", "set_branches", "edit_diagram", "connect_cards", "attach_folder_evidence"}},
        {"readingMap", {"find_cards", "read_cards"}},
    }};
    for (const Rule& rule : kRules)
        for (std::string_view name : names)
            if (!name.empty() && is_one_of(name, rule.tools)) return rule.activity;
    return std::nullopt;
}

}  // namespace mirrowlane::app
