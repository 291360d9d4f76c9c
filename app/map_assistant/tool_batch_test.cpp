/*
 * Checks the batch decisions with tables of cases, each turning a list of tool names into calls
 * and comparing the result with the expected one. No tool runs, since the decisions read only the
 * names. A failing row prints its names or its inputs, which is how to find it in the table.
 */
#include "app/map_assistant/tool_batch.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace mirrowlane::app {
namespace {

// Gives each call its name in both of the first two fields and an empty JSON object as the last,
// because the functions under test look at the name alone.
std::vector<ai::ToolCall> calls_named(const std::vector<std::string_view>& names) {
    std::vector<ai::ToolCall> calls;
    calls.reserve(names.size());
    for (std::string_view name : names) calls.push_back({name, name, "{}"});
    return calls;
}

TEST(ToolBatch, ATerminalCallAnswersAloneUnlessAHostCallWaits) {
    struct Case {
        std::vector<std::string_view> names;
        bool alone;
    };
    // The empty batch must give false, as must a host tool beside a terminal one, whichever of the
    // two is listed first.
    for (const auto& [names, alone] : std::initializer_list<Case>{
             {{}, false},
             {{"create_card"}, false},
             {{"answer_in_chat"}, true},
             {{"create_card", "ask_user"}, true},
             {{"report_progress", "answer_in_chat"}, true},
             {{"finish_edit"}, false},
             {{"answer_in_chat", "run_local_command"}, false},
             {{"device_control", "ask_user"}, false},
             {{"replace_folder_text", "answer_in_chat"}, false},
             {{"run_local_command"}, false},
         }) {
        EXPECT_EQ(answered_by_terminal_alone(calls_named(names)), alone) << ::testing::PrintToString(names);
    }
}

TEST(ToolBatch, ProgressRunsFirstAndFinishLastOtherwiseAsListed) {
    struct Case {
        std::vector<std::string_view> names;
        std::vector<std::size_t> order;
    };
    // Repeated names show that the sort is stable: with two finish_edit calls at 0 and 2 and plain
    // calls at 1 and 3, the plain ones run first and the order is 1, 3, 0, 2.
    for (const auto& [names, order] : std::initializer_list<Case>{
             {{}, {}},
             {{"a", "b", "c"}, {0, 1, 2}},
             {{"finish_edit", "a", "report_progress"}, {2, 1, 0}},
             {{"a", "report_progress", "b", "report_progress"}, {1, 3, 0, 2}},
             {{"finish_edit", "a", "finish_edit", "b"}, {1, 3, 0, 2}},
         }) {
        EXPECT_EQ(batch_order(calls_named(names)), order) << ::testing::PrintToString(names);
    }
}

TEST(ToolBatch, WhatBecomesOfEachCall) {
    using enum CallTreatment;
    struct Case {
        std::string_view name;
        bool has_terminal;
        bool batch_failed;
        CallTreatment treatment;
    };
    // The row with finish_edit and both flags true pins the order of the checks: the terminal call
    // wins, so the result is a skip and not a refusal. A failed batch alone stops neither
    // create_card nor a host tool.
    for (const auto& [name, has_terminal, batch_failed, treatment] : std::initializer_list<Case>{
             {"report_progress", false, false, report_progress},
             {"report_progress", true, true, report_progress},
             {"create_card", false, false, run},
             {"create_card", false, true, run},
             {"finish_edit", false, false, run},
             {"finish_edit", false, true, refuse_finish},
             {"create_card", true, false, skip_for_host_results},
             {"answer_in_chat", true, false, skip_for_host_results},
             {"finish_edit", true, true, skip_for_host_results},
             {"run_local_command", true, false, run},
             {"device_control", true, true, run},
             {"replace_folder_text", true, false, run},
             {"replace_folder_text", false, true, run},
         }) {
        EXPECT_EQ(batch_call_treatment(name, has_terminal, batch_failed), treatment)
            << name << " terminal=" << has_terminal << " failed=" << batch_failed;
    }
}

}  // namespace
}  // namespace mirrowlane::app
