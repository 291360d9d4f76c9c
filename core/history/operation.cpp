/*
 * Builds history records by comparing two states of a project, and folds, shortens or narrows
 * records that exist already. diff_cards makes the operation: it compares place by place when the
 * ids line up, and otherwise merges two indexes sorted by id. merge_operation joins a later
 * operation into a stored one, and outline_of and narrow_to_card cut an operation down for
 * listing. The cards map keeps ids in byte order, and touches_card depends on that order when it
 * searches an outline.
 */
#include "core/history/operation.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/base/clock.hpp"

namespace mirrowlane::history {
namespace {

// References only: the cards of both maps are copied just for the entries that differ.
using CardIndex = std::map<std::string_view, const Card*>;

// No project gives an empty index, so a first save records its cards as added. For a repeated id
// the last card wins. Keys and pointers refer into the project, which must stay unchanged while
// the index is used.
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

// The first head and last tail places are taken as equal without a look. With 10 cards, head 3 and
// tail 2, places 3 to 7 are compared. The caller ensures that head plus tail fits the size, or the
// unsigned subtraction would wrap.
bool same_ids_in_place(const Project& a, const Project& b, SameCards same) {
    if (a.cards.size() != b.cards.size()) return false;
    for (std::size_t i = same.head; i < a.cards.size() - same.tail; ++i)
        if (a.cards[i].id != b.cards[i].id) return false;
    return true;
}

// Whether the card's id comes again later in the list; a few are looked for by scanning, many
// through one set built from the end.
class RepeatedLater {
public:
    explicit RepeatedLater(const std::vector<Card>& cards) : cards_(cards) {}

    bool operator()(std::size_t i) {
        if (++asked_ <= kScans) {
            for (std::size_t j = i + 1; j < cards_.size(); ++j)
                if (cards_[j].id == cards_[i].id) return true;
            return false;
        }
        if (repeated_.empty()) {
            repeated_.resize(cards_.size());
            std::unordered_set<std::string_view> seen;
            seen.reserve(cards_.size());
            // Going backwards, an insert fails when the id was already met further on. Ids x, y, x
            // give true, false, false.
            for (std::size_t j = cards_.size(); j-- > 0;) repeated_[j] = !seen.insert(cards_[j].id).second;
        }
        return repeated_[i];
    }

private:
    static constexpr std::size_t kScans = 8;
    const std::vector<Card>& cards_;
    std::size_t asked_ = 0;
    std::vector<bool> repeated_;
};

}  // namespace

Operation diff_cards(ChangeContext context, const Project* before, const Project& after, SameCards same) {
    Operation operation;
    operation.id = std::move(context.operationId);
    operation.kind = context.kind;
    operation.at = now_at();
    operation.author = std::move(context.author);

    // A save usually keeps every card in its place: then each card is compared with the one in
    // its place, and of a repeated id only the last place counts.
    if (before == nullptr || before->cards.size() != after.cards.size() || same.head + same.tail > after.cards.size())
        same = {};
    if (before != nullptr && same_ids_in_place(*before, after, same)) {
        RepeatedLater repeated_later(after.cards);
        for (std::size_t i = same.head; i < after.cards.size() - same.tail; ++i) {
            const Card& old_card = before->cards[i];
            const Card& new_card = after.cards[i];
            // Equality is tested first, so only changed cards count towards the scan limit. An
            // earlier copy of a repeated id is passed over, as in the index path, where the last
            // one wins.
            if (old_card == new_card || repeated_later(i)) continue;
            operation.cards.emplace(new_card.id, CardChange{old_card, new_card});
        }
        return operation;
    }

    const CardIndex old_cards = index_cards(before);
    const CardIndex new_cards = index_cards(&after);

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
            // Both iterators have already moved on, so skipping an unchanged card cannot stall the
            // walk.
            if (*old_card == *new_card) continue;
        }
        // Ids come in ascending order, so the end is the right hint and each insert is cheap.
        operation.cards.emplace_hint(operation.cards.end(), std::string(id),
                                     CardChange{copy_of(old_card), copy_of(new_card)});
    }
    return operation;
}

bool merge_operation(Operation& stored, Operation later) {
    for (auto& [id, change] : later.cards) {
        auto [entry, added] = stored.cards.try_emplace(id, std::move(change));
        // try_emplace leaves its argument unmoved when the id exists, so change.after is still
        // whole. The stored before stays: A to B, then B to A, becomes A to A and is erased below.
        // False means nothing remains.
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

// Needs cardIds in ascending byte order, as outline_of leaves them.
bool touches_card(const OperationOutline& outline, std::string_view card_id) {
    return std::binary_search(outline.cardIds.begin(), outline.cardIds.end(), card_id,
                              [](std::string_view a, std::string_view b) { return a < b; });
}

}  // namespace mirrowlane::history
