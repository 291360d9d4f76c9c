#pragma once

// The table of running map requests: each request's phase as a watched value, and the one
// approval that may be waiting for the user's answer. Lock order: the table's mutex, then a
// request's cell; neither is held across a wait.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace mirrowlane::app {

enum class RunState : std::uint8_t { running, paused, cancelled };

// One approval's answer; written and read under the owning cell's mutex.
struct ApprovalSlot {
    std::optional<bool> answer;
    bool responder_dropped = false;
    bool receiver_gone = false;
};

// One writer (the table's entry), any number of readers. Every change bumps the version and
// wakes every waiting reader; `closed` is set when the entry is removed.
struct RunStateCell {
    std::mutex mutex;
    std::condition_variable changed;
    RunState value = RunState::running;
    std::uint64_t version = 0;
    bool closed = false;
    // Stop sources of model requests and commands that a change must abandon.
    std::vector<std::stop_source> watchers;
};

struct PendingApproval {
    std::string id;
    std::shared_ptr<ApprovalSlot> slot;
};

struct MapRun {
    std::shared_ptr<RunStateCell> state = std::make_shared<RunStateCell>();
    std::optional<PendingApproval> pending;
};

struct MapRuns {
    std::mutex mutex;  // "map runs"
    std::map<std::string, MapRun, std::less<>> runs;
};

}  // namespace mirrowlane::app
