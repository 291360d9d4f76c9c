#pragma once

// Diagram edits arrive only as parsed JSON (command and map-tool arguments) and are never
// written. Unlike the map records, their three records refuse keys they do not name.
// Each record is an object by key or an array of its values in key order.

#include <optional>

#include "core/base/error.hpp"
#include "core/diagram/diagram_edit.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::diagram {

// An object by key, an array by position; anything else is refused.
Result<DiagramEdit> read_diagram_edit(const json::Value& v);
Result<DiagramCardEdit> read_diagram_card_edit(const json::Value& v);
Result<RelationEdit> read_relation_edit(const json::Value& v);
// `create_project` may send no edit: null gives none.
Result<std::optional<DiagramEdit>> read_optional_diagram_edit(const json::Value& v);

// The keyed forms, over a JSON object.
Result<DiagramEdit> read_diagram_edit_keyed(const json::Value& object);
Result<DiagramCardEdit> read_diagram_card_edit_keyed(const json::Value& object);
Result<RelationEdit> read_relation_edit_keyed(const json::Value& object);
Result<model::Position> read_position_keyed(const json::Value& object);

// `positions` and `expectedPositions`: card id to a position, or null for none.
Result<PositionMap> read_position_map(const json::Value& object);

}  // namespace mirrowlane::diagram
