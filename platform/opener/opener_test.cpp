/*
 * Starts a real child and checks what it inherits, and how a missing program is reported. The
 * child writes its own descriptor list to a file, which the test polls for because
 * spawn_detached() does not wait.
 */
#include "platform/opener/opener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "core/base/atomic_file.hpp"
#include "core/base/unique_fd.hpp"

namespace mirrowlane::platform {
namespace {

using namespace std::chrono_literals;

// The descriptor numbers a probe child listed, once its list is there.
std::set<int> probe_list(const std::filesystem::path& file) {
    // Waits up to 10 s (1000 times 10 ms). Existence is enough, as the probe renames a finished
    // list into place.
    for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
    auto text = read_file(file, 1 << 20);
    if (!text) ADD_FAILURE() << text.error().joined();
    std::set<int> fds;
    std::istringstream lines(text ? *text : "");
    // stoi stops at the space, so "1 /dev/null" gives 1.
    for (std::string line; std::getline(lines, line);) fds.insert(std::stoi(line));
    return fds;
}

TEST(SpawnDetached, ChildKeepsOnlyTheStandardDescriptors) {
    const auto out = std::filesystem::path(::testing::TempDir()) / ("fds-" + std::to_string(::getpid()));
    // A list left from an earlier run would be taken for this child's.
    std::filesystem::remove(out);
    // Descriptors of ours without close-on-exec, as a library may leave them.
    UniqueFd file(::open("/dev/null", O_RDONLY));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    // Ensures that there is a descriptor past the standard three to lose.
    ASSERT_GT(write_end.get(), STDERR_FILENO);

    ASSERT_TRUE(spawn_detached(MIRROWLANE_DESCRIPTOR_PROBE, {out.string()}));
    EXPECT_EQ(probe_list(out), (std::set<int>{0, 1, 2}));
    std::filesystem::remove(out);
}

TEST(SpawnDetached, MissingProgramIsTheSystemsMessage) {
    auto started = spawn_detached("mirrowlane-no-such-program", {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().joined(), "No such file or directory");
}

}  // namespace
}  // namespace mirrowlane::platform
