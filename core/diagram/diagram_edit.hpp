#pragma once

// One batch of changes that the diagram editor or the map assistant makes to a map.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::diagram {

inline constexpr std::string_view kEnterCardTitle = "Введите заголовок карточки";

// Counted on the lists as received, before any entry is looked at.
inline constexpr std::size_t kMaxCardEdits = 60;
inline constexpr std::size_t kMaxRelationEdits = 120;
inline constexpr std::size_t kMaxRemovals = 60;

// Card id to a position, or to none for a card without one; ordered by id bytes.
using PositionMap = std::map<std::string, std::optional<model::Position>>;

// Changes one card, or creates it when no card has the id (a title is then required).
struct DiagramCardEdit {
    std::string id;
    std::optional<std::string> title;  // trimmed when applied
    std::optional<std::string> body;
    std::optional<std::string> icon;  // empty removes the layer icon
    std::optional<model::Position> position;
    friend bool operator==(const DiagramCardEdit&, const DiagramCardEdit&) = default;
};

// Sets the relation between two cards, or removes it when `kind` is none.
struct RelationEdit {
    std::string fromId;
    std::string toId;
    std::optional<model::RelationKind> kind;
    std::optional<model::Direction> direction;  // seen from `fromId`; none means forward
    std::optional<std::string> label;           // trimmed when applied; empty means none
    friend bool operator==(const RelationEdit&, const RelationEdit&) = default;
};

struct DiagramEdit {
    std::vector<DiagramCardEdit> cards;
    std::vector<RelationEdit> relations;
    std::vector<std::string> removeIds;
    PositionMap positions;
    // What the sender saw before it made the batch; checked against the map when not empty.
    PositionMap expectedPositions;
    bool openCanvas = false;
    friend bool operator==(const DiagramEdit&, const DiagramEdit&) = default;
};

// Applies the batch in one step and validates the result. On failure the project may hold
// part of the batch: callers work on a copy and keep it only on success.
Result<void> apply_diagram_edit(model::Project& project, DiagramEdit edit);

// Removes the cards and every reference to them, picking a new root when the root goes;
// removing every card leaves one fresh blank card.
Result<void> remove_cards(model::Project& project, const std::vector<std::string>& ids);

// Gives each card entry's position the `suggested` flag of the card's current position, or
// true when the card is new or has none. The `positions` map is left alone.
void mark_suggested_positions(DiagramEdit& edit, const model::Project& project);

// Accepts only an edit that adds relations between cards of different selected branches.
Result<void> branch_relation_request(const DiagramEdit& edit, const std::vector<std::set<std::string>>& branches);

}  // namespace mirrowlane::diagram
