/*
 * Decides what happens to a batch of tool calls by comparing tool names alone; it keeps no state
 * and runs nothing. One check spots a batch that a terminal call settles, a sort gives the run
 * order, and a last function picks the treatment of a single call.
 */
#include "app/map_assistant/tool_batch.hpp"

#include <algorithm>

namespace mirrowlane::app {

bool is_terminal_tool(std::string_view name) { return name == "answer_in_chat" || name == "ask_user"; }

bool is_host_tool(std::string_view name) {
    return name == "device_control" || name == "run_local_command" || name == "replace_folder_text";
}

bool answered_by_terminal_alone(std::span<const ai::ToolCall> calls) {
    const bool has_terminal =
        std::ranges::any_of(calls, [](const ai::ToolCall& c) { return is_terminal_tool(c.name); });
    const bool has_host = std::ranges::any_of(calls, [](const ai::ToolCall& c) { return is_host_tool(c.name); });
    return has_terminal && !has_host;
}

// Sorts indices, not calls, so the caller's span stays untouched. The sort must be stable: calls
// of equal rank keep the model's order.
std::vector<std::size_t> batch_order(std::span<const ai::ToolCall> calls) {
    std::vector<std::size_t> order(calls.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto rank = [&](std::size_t i) {
        return calls[i].name == "report_progress" ? 0 : calls[i].name == "finish_edit" ? 2 : 1;
    };
    std::ranges::stable_sort(order, {}, rank);
    return order;
}

CallTreatment batch_call_treatment(std::string_view name, bool has_terminal, bool batch_failed) {
    if (name == "report_progress") return CallTreatment::report_progress;
    // Tested before the finish_edit rule, so beside a terminal call finish_edit is skipped even
    // when the batch has failed.
    if (has_terminal) return is_host_tool(name) ? CallTreatment::run : CallTreatment::skip_for_host_results;
    if (name == "finish_edit" && batch_failed) return CallTreatment::refuse_finish;
    return CallTreatment::run;
}

}  // namespace mirrowlane::app
