#pragma once

// The JSON forms of the history records: compact text (the store's `project_history` rows,
// the history commands, the `history` lists of sync records) and JSON values, and readers
// from text and from parsed values.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/history/operation.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::history {

using json::TextReader;
using json::Value;

// Writers append compact text to `out` and cannot fail. A CardChange writes a missing card
// as null, an outline a missing author as null; an Operation leaves a missing author out.
void write_author_json(const Author& author, std::string& out);
void write_card_change_json(const CardChange& change, std::string& out);
void write_operation_outline_json(const OperationOutline& outline, std::string& out);
// The member `kind` of the object being written.
void write_operation_kind_json(json::Writer& w, OperationKind kind);
// Into a larger document, such as the `history` member of a sync record.
void write_operation(json::Writer& w, const Operation& operation);

// The compact text in a buffer of its own; `history_operation` answers with it.
std::string operation_to_json(const Operation& operation);
std::string outline_to_json(const OperationOutline& outline);
// JSON arrays in list order: a sync `history` list, and the `project_history` answer.
std::string operation_list_to_json(std::span<const Operation> operations);
std::string outline_list_to_json(std::span<const OperationOutline> outlines);

Value author_to_json_value(const Author& author);
Value card_change_to_json_value(const CardChange& change);
Value operation_to_json_value(const Operation& operation);
Value outline_to_json_value(const OperationOutline& outline);

// Text readers: read one value at the reader's position and leave it just behind it.
// Records come as objects, or as arrays of their members in order.
Result<Author> read_author_json(TextReader& r);
// null is no author.
Result<std::optional<Author>> read_optional_author_json(TextReader& r);
Result<CardChange> read_card_change_json(TextReader& r);
// The `cards` member of an operation: card id -> change; of an id given twice the later stays.
// The names of a `cards` member, ascending and each once; the values are only skipped.
// "manual" or {"manual":null}, and likewise for the other kinds.
Result<OperationKind> read_operation_kind_json(TextReader& r);
// Reads the stored Operation form (with `cards`), building none of its cards.
// A JSON array of operations; the first element that fails ends the read.
Result<std::vector<Operation>> read_operation_list(TextReader& r);

// A whole text holding one value, as the store keeps them; only white space may follow.
Result<Operation> read_operation(std::string_view text);
Result<OperationOutline> read_operation_outline(std::string_view text);
// A JSON value converts from text, so plain strings need their own doors to the text reader.
inline Result<Operation> read_operation(const std::string& text) { return read_operation(std::string_view(text)); }
inline Result<Operation> read_operation(const char* text) { return read_operation(std::string_view(text)); }
inline Result<OperationOutline> read_operation_outline(const std::string& text) {
    return read_operation_outline(std::string_view(text));
}
inline Result<OperationOutline> read_operation_outline(const char* text) {
    return read_operation_outline(std::string_view(text));
}

// Value readers: the same rules over a parsed value.
Result<Operation> read_operation(const Value& v);
Result<OperationOutline> read_operation_outline(const Value& v);
Result<std::vector<Operation>> read_operation_list(const Value& v);

}  // namespace mirrowlane::history
