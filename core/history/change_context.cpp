/*
 * Keeps the open changes as nodes of the cell's list, where the node at the back gives writes
 * their identity. begin_change_context links a node in and hands its iterator to a guard;
 * end_change uses that iterator to unlink exactly this node. The cell's mutex is held just for the
 * linking, not for allocating or freeing.
 */
#include "core/history/change_context.hpp"

#include <system_error>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/uuid.hpp"

namespace mirrowlane::history {

std::unique_lock<std::mutex> ChangeCell::lock() const {
    try {
        return std::unique_lock<std::mutex>(mutex_);
    } catch (const std::system_error&) {
        invariant_failed("change context");
    }
}

std::shared_ptr<const ChangeContext> ChangeCell::newest() const {
    auto held = lock();
    return live_.empty() ? nullptr : live_.back();
}

std::optional<ChangeContext> ChangeCell::current() const {
    // The copy is made after the lock is let go; the shared entry cannot change meanwhile.
    auto context = newest();
    if (!context) return std::nullopt;
    return *context;
}

// The moved pointer leaves the other guard's cell null, so its destructor ends nothing.
ChangeGuard::ChangeGuard(ChangeGuard&& other) noexcept
    : operation_id_(std::move(other.operation_id_)), cell_(std::move(other.cell_)), entry_(other.entry_) {}

ChangeGuard& ChangeGuard::operator=(ChangeGuard&& other) noexcept {
    if (this != &other) {
        // The held change must end before `entry_` is overwritten, because that iterator is the
        // handle to its node.
        end_change(*this);
        operation_id_ = std::move(other.operation_id_);
        cell_ = std::move(other.cell_);
        entry_ = other.entry_;
    }
    return *this;
}

ChangeGuard::~ChangeGuard() { end_change(*this); }

ChangeGuard begin_change_context(const std::shared_ptr<ChangeCell>& cell, OperationKind kind,
                                 std::optional<Author> author) {
    // The id and the list node are made before the lock; under it the node is only linked in.
    ChangeContext context = new_operation_id(kind, std::move(author));
    std::string operation_id = context.operationId;
    ChangeCell::Live node;
    node.push_back(std::make_shared<const ChangeContext>(std::move(context)));
    // Splicing moves the node itself, so this iterator stays valid inside the cell's list.
    auto entry = node.begin();
    {
        auto held = cell->lock();
        cell->live_.splice(cell->live_.end(), node);
    }
    return ChangeGuard(std::move(operation_id), cell, entry);
}

void end_change(ChangeGuard& guard) {
    if (!guard.cell_) return;
    // Emptying the guard's pointer makes a second call return above. The local pointer keeps the
    // cell and its mutex alive until the lock is released, even when this guard was the last
    // holder.
    std::shared_ptr<ChangeCell> cell = std::move(guard.cell_);
    // Unlinked under the lock, freed after it.
    ChangeCell::Live node;
    {
        auto held = cell->lock();
        node.splice(node.end(), cell->live_, guard.entry_);
    }
}

ChangeContext new_change_context(const ChangeCell& cell, OperationKind default_kind) {
    if (auto context = cell.current()) return std::move(*context);
    return new_operation_id(default_kind, std::nullopt);
}

ChangeContext new_operation_id(OperationKind kind, std::optional<Author> author) {
    return ChangeContext{new_uuid_v4(), kind, std::move(author)};
}

}  // namespace mirrowlane::history
