#pragma once

// Pause, resume and cancel of running map requests, and the user's answers to their approval
// dialogs. A request is reachable from its registration to its removal.

#include <array>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/state/map_runs.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kDuplicateMapRequest = "Duplicate map request";
inline constexpr std::string_view kMapRequestCancelled = "Map request cancelled";
inline constexpr std::string_view kMapRequestClosed = "Map request closed";
inline constexpr std::string_view kToolApprovalExpired = "Tool approval expired";
inline constexpr std::string_view kApprovalFromMainWindow = "Approval must come from the main window";
inline constexpr std::string_view kControlFromMainWindow = "Run control must come from the main window";

// The phase names in the order of RunState's values.
inline constexpr std::array<std::string_view, 3> kRunStateNames{"running", "paused", "cancelled"};

// Registers a new request (running, nothing pending), or fails with kDuplicateMapRequest.
Result<std::shared_ptr<RunStateCell>> register_map_run(MapRuns& runs, std::string_view request_id);
// Removes the entry: its writer closes and a waiting approval ends unanswered.
void remove_map_run(MapRuns& runs, std::string_view request_id);

// Sets the phase; unknown ids and unchanged or cancelled phases do nothing.
void set_run_phase(MapRuns& runs, std::string_view request_id, RunState phase);
// The body of control_map_assist: only the main window may steer a run.
Result<void> control_map_assist(std::string_view window, MapRuns& runs, std::string_view request_id, RunState phase);
Result<void> respond_tool_approval(std::string_view window, MapRuns& runs, std::string_view request_id,
                                   std::string_view approval_id, bool allowed);

// Returns while running, waits while paused, fails with kMapRequestCancelled when cancelled.
Result<void> wait_while_paused(RunStateCell* cell);

// A stop token that is requested at the cell's next change (or at once when it is closed),
// for a model request or a command that a pause or cancel abandons.
class StateWatch {
public:
    explicit StateWatch(std::shared_ptr<RunStateCell> cell);
    ~StateWatch();
    StateWatch(const StateWatch&) = delete;
    StateWatch& operator=(const StateWatch&) = delete;
    std::stop_token token() const { return source_.get_token(); }
    // Whether the state changed (or closed) since the watch began.
    bool fired() const;
    bool closed() const;

private:
    std::shared_ptr<RunStateCell> cell_;
    std::stop_source source_;
};

// How long an approval dialog waits for the user; 180 s unless a test shortens it.
std::chrono::milliseconds approval_limit();
void set_approval_limit_for_tests(std::chrono::milliseconds limit);

enum class ApprovalWait : unsigned char { allowed, refused };
// Waits for the slot's answer, any change of the state after `seen_version`, the responder's
// drop or the limit; marks the receiver gone afterwards.
ApprovalWait wait_for_approval(RunStateCell& cell, ApprovalSlot& slot, std::uint64_t seen_version);

}  // namespace mirrowlane::app
