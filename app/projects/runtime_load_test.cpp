#include "app/projects/project_commands.hpp"

#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/test_support.hpp"

namespace mirrowlane::app {
namespace {

std::size_t process_threads() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

class RuntimeLoad : public testing::ShellFixture {};

// A burst of project creations queues behind the fixed command workers instead of starting a
// thread per call: the process gains at most the runner's workers while they run.
TEST_F(RuntimeLoad, ConcurrentCreationsRunOnTheFixedWorkers) {
    CommandTable table;
    register_project_commands(table);
    // One call first, so threads started once per process (the parallel checks) are counted
    // in the baseline.
    ASSERT_EQ(call(table, "create_project", R"({"title":"Warm"})").answer.kind, Answer::Kind::json);
    const std::size_t baseline = process_threads() - runtime.threads();

    constexpr int kCalls = 300;
    std::vector<std::shared_ptr<testing::CallRecord>> records;
    std::size_t most = 0;
    for (int i = 0; i < kCalls; ++i) {
        records.push_back(std::make_shared<testing::CallRecord>());
        json::Value arguments{{"title", "Project " + std::to_string(i)}};
        ASSERT_TRUE(invoke_handler(table, shell, records.back()->invocation("create_project", arguments)));
        most = std::max(most, process_threads());
    }
    for (auto& record : records) {
        EXPECT_EQ(record->wait().kind, Answer::Kind::json);
        most = std::max(most, process_threads());
    }
    RecordProperty("threads_added_at_most", std::to_string(most - baseline));
    EXPECT_LE(runtime.threads(), TaskRunner::kCommandWorkers);
    EXPECT_LE(most, baseline + TaskRunner::kCommandWorkers);
    EXPECT_LE(process_threads(), baseline + TaskRunner::kCommandWorkers);
}

}  // namespace
}  // namespace mirrowlane::app
