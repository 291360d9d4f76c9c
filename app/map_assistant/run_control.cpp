/*
 * Steers map runs through two levels of locking: the mutex of MapRuns guards the table of
 * requests, and each RunStateCell has its own for phase, watchers and approval slot. Code that
 * needs both takes the table's first, and the waiting functions take only the cell's, so a blocked
 * run never holds up the table. A phase change raises the cell's version, stops the watchers and
 * wakes the waiters, which then check what changed.
 */
#include "app/map_assistant/run_control.hpp"

#include <atomic>

namespace mirrowlane::app {
namespace {

std::atomic<std::int64_t> approval_limit_ms{180'000};

std::unique_lock<std::mutex> lock_map_runs(MapRuns& runs) {
    // A thread that died holding it is the only way to break it; std::mutex cannot report that,
    // so the lock itself is the whole check.
    return std::unique_lock(runs.mutex);
}

// Under the cell's lock: ends a pending approval as unanswered.
void drop_responder(RunStateCell& cell, PendingApproval& pending) {
    std::lock_guard lock(cell.mutex);
    pending.slot->responder_dropped = true;
    cell.changed.notify_all();
}

}  // namespace

Result<std::shared_ptr<RunStateCell>> register_map_run(MapRuns& runs, std::string_view request_id) {
    auto lock = lock_map_runs(runs);
    if (runs.runs.contains(request_id)) return Error(std::string(kDuplicateMapRequest));
    MapRun run;
    // The cell is shared, so the caller can go on using it after remove_map_run erases the entry.
    auto cell = run.state;
    runs.runs.emplace(std::string(request_id), std::move(run));
    return cell;
}

void remove_map_run(MapRuns& runs, std::string_view request_id) {
    auto lock = lock_map_runs(runs);
    auto found = runs.runs.find(request_id);
    if (found == runs.runs.end()) return;
    MapRun& run = found->second;
    // drop_responder locks the cell itself, and std::mutex is not recursive, so this call must
    // stay outside the block below.
    if (run.pending) drop_responder(*run.state, *run.pending);
    {
        std::lock_guard cell_lock(run.state->mutex);
        run.state->closed = true;
        for (auto& watcher : run.state->watchers) watcher.request_stop();
        run.state->watchers.clear();
        run.state->changed.notify_all();
    }
    runs.runs.erase(found);
}

void set_run_phase(MapRuns& runs, std::string_view request_id, RunState phase) {
    auto lock = lock_map_runs(runs);
    auto found = runs.runs.find(request_id);
    if (found == runs.runs.end()) return;
    RunStateCell& cell = *found->second.state;
    std::lock_guard cell_lock(cell.mutex);
    // Cancelled is final: a resume that arrives after a cancel changes nothing and leaves the
    // version alone.
    if (cell.value == phase || cell.value == RunState::cancelled) return;
    cell.value = phase;
    ++cell.version;
    // Stop callbacks run on this thread inside request_stop, with both mutexes held, so a callback
    // that locks either would deadlock.
    for (auto& watcher : cell.watchers) watcher.request_stop();
    cell.watchers.clear();
    cell.changed.notify_all();
}

Result<void> control_map_assist(std::string_view window, MapRuns& runs, std::string_view request_id, RunState phase) {
    if (window != "main") return Error(std::string(kControlFromMainWindow));
    set_run_phase(runs, request_id, phase);
    return {};
}

Result<void> respond_tool_approval(std::string_view window, MapRuns& runs, std::string_view request_id,
                                   std::string_view approval_id, bool allowed) {
    if (window != "main") return Error(std::string(kApprovalFromMainWindow));
    auto lock = lock_map_runs(runs);
    auto found = runs.runs.find(request_id);
    if (found == runs.runs.end()) return Error(std::string(kToolApprovalExpired));
    MapRun& run = found->second;
    RunStateCell& cell = *run.state;
    std::lock_guard cell_lock(cell.mutex);
    // Comparing the ids keeps a late answer to an earlier dialog from settling the one now
    // pending. A paused run accepts no answer either.
    if (cell.value != RunState::running || !run.pending || run.pending->id != approval_id)
        return Error(std::string(kToolApprovalExpired));
    std::shared_ptr<ApprovalSlot> slot = std::move(run.pending->slot);
    run.pending.reset();
    // The waiter has already left, for instance at the time limit, so the answer would reach
    // nobody.
    if (slot->receiver_gone) return Error(std::string(kToolApprovalExpired));
    slot->answer = allowed;
    cell.changed.notify_all();
    return {};
}

Result<void> wait_while_paused(RunStateCell* cell) {
    if (cell == nullptr) return {};
    std::unique_lock lock(cell->mutex);
    for (;;) {
        if (cell->value == RunState::running) return {};
        // The phase is tested before closed, so a run cancelled and then removed reports
        // cancellation, while one removed during a pause reports closure.
        if (cell->value == RunState::cancelled) return Error(std::string(kMapRequestCancelled));
        if (cell->closed) return Error(std::string(kMapRequestClosed));
        const std::uint64_t seen = cell->version;
        // Waiting on the version rather than the phase catches every change. If pause, resume and
        // pause follow quickly, the version has moved by two, the loop sees paused again and waits
        // anew.
        cell->changed.wait(lock, [&] { return cell->version != seen || cell->closed; });
    }
}

StateWatch::StateWatch(std::shared_ptr<RunStateCell> cell) : cell_(std::move(cell)) {
    std::lock_guard lock(cell_->mutex);
    // A closed cell gets no further changes, so a watcher added now could wait forever; it is
    // stopped at once instead.
    if (cell_->closed) source_.request_stop();
    else cell_->watchers.push_back(source_);
}

StateWatch::~StateWatch() {
    std::lock_guard lock(cell_->mutex);
    // Copies of a stop_source compare equal when they share a stop state, so this removes just
    // this watch's entry. After a change has cleared the list there is nothing left to erase.
    std::erase_if(cell_->watchers, [&](const std::stop_source& s) { return s == source_; });
}

bool StateWatch::fired() const { return source_.stop_requested(); }

bool StateWatch::closed() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->closed;
}

std::chrono::milliseconds approval_limit() { return std::chrono::milliseconds(approval_limit_ms.load()); }

void set_approval_limit_for_tests(std::chrono::milliseconds limit) { approval_limit_ms.store(limit.count()); }

ApprovalWait wait_for_approval(RunStateCell& cell, ApprovalSlot& slot, std::uint64_t seen_version) {
    std::unique_lock lock(cell.mutex);
    const auto deadline = std::chrono::steady_clock::now() + approval_limit();
    cell.changed.wait_until(lock, deadline, [&] {
        return slot.answer.has_value() || slot.responder_dropped || cell.version != seen_version || cell.closed;
    });
    // Set under the cell's lock, so respond_tool_approval either stores its answer before this
    // point or finds the receiver gone.
    slot.receiver_gone = true;
    // An answer counts only if the state has not moved since. With seen_version 4, an allowed
    // answer followed by a pause makes the version 5 before this thread wakes, and the result is
    // refused.
    if (slot.answer && cell.version == seen_version && !cell.closed)
        return *slot.answer ? ApprovalWait::allowed : ApprovalWait::refused;
    return ApprovalWait::refused;
}

}  // namespace mirrowlane::app
