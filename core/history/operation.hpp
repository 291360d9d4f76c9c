#pragma once

// The history of a map: one Operation per logical change, holding each touched card
// before and after the change.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/records.hpp"

namespace mirrowlane::history {

using model::Card;
using model::OperationKind;
using model::Project;

// Who made a change, as the signed-in account named itself when the change began.
struct Author {
    std::string id;
    std::string name;
    friend bool operator==(const Author&, const Author&) = default;
};

// No `before`: the card was added. No `after`: it was removed. Both: it was edited.
struct CardChange {
    std::optional<Card> before;
    std::optional<Card> after;
    friend bool operator==(const CardChange&, const CardChange&) = default;
};

struct Operation {
    std::string id;
    OperationKind kind = OperationKind::manual;
    // Milliseconds since the Unix epoch.
    std::int64_t at = 0;
    std::optional<Author> author;
    // Ordered by the bytes of the card ids, which is also the order the forms write.
    std::map<std::string, CardChange> cards;
    friend bool operator==(const Operation&, const Operation&) = default;
};

// What the history list shows of an operation.
struct OperationOutline {
    std::string id;
    OperationKind kind = OperationKind::manual;
    std::int64_t at = 0;
    std::optional<Author> author;
    // Ascending, each id once.
    std::vector<std::string> cardIds;
    friend bool operator==(const OperationOutline&, const OperationOutline&) = default;
};

// The identity that the next history record takes.
struct ChangeContext {
    std::string operationId;
    OperationKind kind = OperationKind::manual;
    std::optional<Author> author;
    friend bool operator==(const ChangeContext&, const ChangeContext&) = default;
};

// Cards the caller knows to be equal in two maps of as many cards: the first `head` and the
// last `tail` of both.
struct SameCards {
    std::size_t head = 0;
    std::size_t tail = 0;
};

// The operation that turns `before` (null: no earlier map) into `after`. Only cards are
// compared, less those `same` names; of two cards with one id in a list the later one counts.
// Stamped with the current time and the identity of `context`.
Operation diff_cards(ChangeContext context, const Project* before, const Project& after, SameCards same = {});

// Folds a later write made under the stored operation's id into it: a card already there
// keeps its first `before` and takes the new `after`, a new card comes in whole, and the
// stored id, kind, time and author stay. Entries that end where they began are dropped.
// False when no entry remains, so the stored operation is to be deleted.
bool merge_operation(Operation& stored, Operation later);

OperationOutline outline_of(const Operation& operation);

// The operation with only the entry of `card_id`, or with no entry when it did not touch it.
Operation narrow_to_card(Operation operation, std::string_view card_id);

bool touches_card(const OperationOutline& outline, std::string_view card_id);

}  // namespace mirrowlane::history
