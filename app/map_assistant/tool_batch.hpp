#pragma once

// How one batch of the model's tool calls runs: which calls run, in what order, and which are
// answered without running. Pure decisions over the call names, so that tests can hold them.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/ai/providers/request_body.hpp"

namespace mirrowlane::app {

// answer_in_chat and ask_user end the request.
bool is_terminal_tool(std::string_view name);
// The tools that act on the user's machine rather than on the staged map.
bool is_host_tool(std::string_view name);

// A batch with a terminal call and no host call is answered by its first terminal call alone;
// the other calls are skipped.
bool answered_by_terminal_alone(std::span<const ai::ToolCall> calls);

// The indices of the calls in the order they run: progress reports first, finish_edit last,
// the rest as the model listed them.
std::vector<std::size_t> batch_order(std::span<const ai::ToolCall> calls);

// What becomes of one call of a batch that runs call by call.
enum class CallTreatment : std::uint8_t {
    report_progress,        // shown to the user, never refused
    run,                    // executed
    skip_for_host_results,  // a map call beside a terminal one: the host results come first
    refuse_finish,          // finish_edit after a failed call of the same batch
};
CallTreatment batch_call_treatment(std::string_view name, bool has_terminal, bool batch_failed);

}  // namespace mirrowlane::app
