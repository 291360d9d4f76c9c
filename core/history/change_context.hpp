#pragma once

// The change context: the identity (operation id, kind, author) that a store's writes take
// while a command's change is open, so that all its writes form one operation.

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/history/operation.hpp"

namespace mirrowlane::history {

class ChangeGuard;

// One per store, shared by reference count with every live guard. It holds the contexts
// of all live guards, oldest first; the newest one is current. Keeping every live entry,
// rather than each guard remembering what it replaced, means a guard that ends out of turn
// removes only itself and never brings back a context that has already ended.
class ChangeCell {
public:
    ChangeCell() = default;
    ChangeCell(const ChangeCell&) = delete;
    ChangeCell& operator=(const ChangeCell&) = delete;

    // The context of the newest live guard, or none.
    std::optional<ChangeContext> current() const;

private:
    friend class ChangeGuard;
    friend ChangeGuard begin_change_context(const std::shared_ptr<ChangeCell>&, OperationKind, std::optional<Author>);
    friend void end_change(ChangeGuard&);

    using Live = std::list<std::shared_ptr<const ChangeContext>>;

    // Nothing done under the lock allocates or throws, so no holder can leave it half
    // changed; a mutex that still fails to lock is a broken invariant.
    std::unique_lock<std::mutex> lock() const;
    std::shared_ptr<const ChangeContext> newest() const;

    mutable std::mutex mutex_;
    Live live_;
};

// Held by the caller while its change is open; ends the change when destroyed.
class ChangeGuard {
public:
    ChangeGuard(ChangeGuard&& other) noexcept;
    ChangeGuard& operator=(ChangeGuard&& other) noexcept;
    ChangeGuard(const ChangeGuard&) = delete;
    ChangeGuard& operator=(const ChangeGuard&) = delete;
    ~ChangeGuard();

    // The id under which the writes of this change are recorded.
    const std::string& operation_id() const { return operation_id_; }
    // False once the change has ended, or when the guard was moved from.
    bool active() const { return cell_ != nullptr; }

private:
    friend ChangeGuard begin_change_context(const std::shared_ptr<ChangeCell>&, OperationKind, std::optional<Author>);
    friend void end_change(ChangeGuard&);

    ChangeGuard(std::string operation_id, std::shared_ptr<ChangeCell> cell, ChangeCell::Live::iterator entry)
        : operation_id_(std::move(operation_id)), cell_(std::move(cell)), entry_(entry) {}

    std::string operation_id_;
    std::shared_ptr<ChangeCell> cell_;
    // This guard's own entry among the cell's live contexts.
    ChangeCell::Live::iterator entry_;
};

// Opens a change under a fresh operation id; it is current until a newer one opens.
ChangeGuard begin_change_context(const std::shared_ptr<ChangeCell>& cell, OperationKind kind,
                                 std::optional<Author> author);

// Ends the guard's change now; the newest change still open becomes current again.
// Ending a guard twice does nothing more.
void end_change(ChangeGuard& guard);

// The identity of one write: the current context, or a fresh one of `default_kind`
// without author when no change is open.
ChangeContext new_change_context(const ChangeCell& cell, OperationKind default_kind);

// A fresh identity that no cell holds.
ChangeContext new_operation_id(OperationKind kind, std::optional<Author> author);

}  // namespace mirrowlane::history
