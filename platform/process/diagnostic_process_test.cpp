#include "platform/process/diagnostic_process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace mirrowlane;
using namespace mirrowlane::platform;
using namespace std::chrono_literals;

namespace {

Result<CommandOutput> sh(const std::string& script, RunLimits limits = {}, std::stop_token stop = {}) {
    return run_diagnostic_process("/bin/sh", {"-c", script}, limits, std::move(stop));
}

std::string error_of(const Result<CommandOutput>& r) { return r ? "<ok>" : r.error().joined(); }

TEST(DiagnosticProcess, CapturesBothStreamsAndTheExitCode) {
    auto out = sh("printf out; printf err >&2; exit 3");
    ASSERT_TRUE(out) << out.error().joined();
    EXPECT_EQ(*out, (CommandOutput{3, "out", "err"}));
    // Killed by a signal: 128 and its number.
    EXPECT_EQ(sh("kill -9 $$")->exitCode, 128 + 9);
    // Standard input is the null device: a reader sees its end at once.
    EXPECT_EQ(sh("cat; echo done")->stdoutBytes, "done\n");
    // Arguments arrive as they are, never through a shell.
    auto literal = run_diagnostic_process("/bin/echo", {"$(id); rm -rf / | cat & `x`", "*"});
    EXPECT_EQ(literal->stdoutBytes, "$(id); rm -rf / | cat & `x` *\n");
    EXPECT_EQ(error_of(run_diagnostic_process("/no/such/program", {})),
              "Could not start /no/such/program: No such file or directory");
}

TEST(DiagnosticProcess, OutputIsCappedPerStream) {
    EXPECT_EQ(sh("head -c 32768 /dev/zero")->stdoutBytes.size(), 32768u);
    EXPECT_EQ(error_of(sh("head -c 32769 /dev/zero >&2")), kOutputOverLimit);
    // A flood is cut off and its writer killed, not read to its end.
    EXPECT_EQ(error_of(sh("head -c 10000000 /dev/zero; sleep 30")), kOutputOverLimit);
}

TEST(DiagnosticProcess, TheDeadlineKillsTheWholeGroup) {
    RunLimits limits;
    limits.deadline = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const std::string pid_file = ::testing::TempDir() + "/grandchild-" + std::to_string(::getpid());
    EXPECT_EQ(error_of(sh("sleep 30 & echo $! > " + pid_file + "; sleep 30", limits)), kCommandTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The grandchild went with the group: gone, or a zombie waiting for its reaper.
    std::ifstream in(pid_file);
    std::string pid;
    std::getline(in, pid);
    ASSERT_FALSE(pid.empty());
    // SIGKILL is delivered at once but the process takes a moment to end; a bounded wait.
    const auto gone = [&] {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        return line.empty() || line.find(") Z ") != std::string::npos || line.find(") X ") != std::string::npos;
    };
    for (int i = 0; i < 500 && !gone(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone()) << pid;
    std::filesystem::remove(pid_file);
}

TEST(DiagnosticProcess, AGrandchildHoldingThePipesDoesNotHoldTheResult) {
    // The command ends at once; the child it left holds stdout for half a minute.
    auto out = sh("sleep 30 & echo finished");
    ASSERT_TRUE(out) << out.error().joined();
    EXPECT_EQ(out->stdoutBytes, "finished\n");
    EXPECT_EQ(out->exitCode, 0);
}

TEST(DiagnosticProcess, ACancelledRunKillsTheProgram) {
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    EXPECT_EQ(error_of(sh("sleep 30", {}, stop.get_token())), kCommandCancelled);
}

}  // namespace
