#include "core/history/operation.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/base/clock.hpp"

namespace mirrowlane::history {
namespace {

// References only: the cards of both maps are copied just for the entries that differ.
using CardIndex = std::map<std::string_view, const Card*>;

CardIndex index_cards(const Project* project) {
    CardIndex index;
    if (project == nullptr) return index;
    for (const auto& card : project->cards) index.insert_or_assign(card.id, &card);
    return index;
}

std::int64_t now_at() {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(now_millis(), most));
}

std::optional<Card> copy_of(const Card* card) {
    if (card == nullptr) return std::nullopt;
    return *card;
}

}  // namespace

Operation diff_cards(ChangeContext context, const Project* before, const Project& after) {
    const CardIndex old_cards = index_cards(before);
    const CardIndex new_cards = index_cards(&after);

    Operation operation;
    operation.id = std::move(context.operationId);
    operation.kind = context.kind;
    operation.at = now_at();
    operation.author = std::move(context.author);

    // Both indexes are in byte order, so one merging walk gives the entries in order.
    auto o = old_cards.begin();
    auto n = new_cards.begin();
    while (o != old_cards.end() || n != new_cards.end()) {
        const Card* old_card = nullptr;
        const Card* new_card = nullptr;
        std::string_view id;
        if (n == new_cards.end() || (o != old_cards.end() && o->first < n->first)) {
            id = o->first;
            old_card = (o++)->second;
        } else if (o == old_cards.end() || n->first < o->first) {
            id = n->first;
            new_card = (n++)->second;
        } else {
            id = o->first;
            old_card = (o++)->second;
            new_card = (n++)->second;
            if (*old_card == *new_card) continue;
        }
        operation.cards.emplace_hint(operation.cards.end(), std::string(id),
                                     CardChange{copy_of(old_card), copy_of(new_card)});
    }
    return operation;
}

bool merge_operation(Operation& stored, Operation later) {
    for (auto& [id, change] : later.cards) {
        auto [entry, added] = stored.cards.try_emplace(id, std::move(change));
        if (!added) entry->second.after = std::move(change.after);
    }
    std::erase_if(stored.cards, [](const auto& entry) { return entry.second.before == entry.second.after; });
    return !stored.cards.empty();
}

OperationOutline outline_of(const Operation& operation) {
    OperationOutline outline{operation.id, operation.kind, operation.at, operation.author, {}};
    outline.cardIds.reserve(operation.cards.size());
    for (const auto& entry : operation.cards) outline.cardIds.push_back(entry.first);
    return outline;
}

Operation narrow_to_card(Operation operation, std::string_view card_id) {
    std::map<std::string, CardChange> kept;
    if (auto entry = operation.cards.find(std::string(card_id)); entry != operation.cards.end())
        kept.insert(operation.cards.extract(entry));
    operation.cards = std::move(kept);
    return operation;
}

bool touches_card(const OperationOutline& outline, std::string_view card_id) {
    return std::binary_search(outline.cardIds.begin(), outline.cardIds.end(), card_id,
                              [](std::string_view a, std::string_view b) { return a < b; });
}

}  // namespace mirrowlane::history
