#pragma once

// The one JSON form of each map record: compact text (stored, measured, digested),
// pretty text (the exported map file) and JSON value, and readers from text and values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/decode.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::model {

using json::TextReader;
using json::Value;

// Enumerations.
Result<RelationKind> match_relation_kind(std::string_view text);
Result<Direction> match_direction(std::string_view text);
Result<OperationKind> match_operation_kind(std::string_view text);
Value relation_kind_value(RelationKind kind);
Value direction_value(Direction direction);
Result<RelationKind> read_relation_kind(TextReader& r);
Result<Direction> read_direction(TextReader& r);
Result<OperationKind> read_operation_kind(TextReader& r);
Result<RelationKind> read_relation_kind(const Value& v);
Result<Direction> read_direction(const Value& v);
Result<OperationKind> read_operation_kind(const Value& v);
// null gives none; the relation edits of the diagram read their kind and direction so.
Result<std::optional<RelationKind>> optional_relation_kind_from_json_value(const Value& v);
Result<std::optional<Direction>> optional_direction_from_json_value(const Value& v);

// Writers append compact text to `out`; the Writer forms also serve pretty text.
void write_position_json(const Position& position, std::string& out);
void write_source(const Source& source, std::string& out);
void write_question(const Question& question, std::string& out);
void write_card_json(const Card& card, std::string& out);
void write_source(json::Writer& w, const Source& source);
void write_question(json::Writer& w, const Question& question);
void write_card(json::Writer& w, const Card& card);

Value position_to_json_value(const Position& position);
Value relation_to_json_value(const Relation& relation);
Value card_to_json_value(const Card& card);

// Text readers: read one record at the reader's position and leave it just behind it.
Result<Position> read_position_json(TextReader& r);
Result<std::optional<Position>> read_optional_position_json(TextReader& r);
Result<Relation> read_relation_json(TextReader& r);
Result<Source> read_source_json(TextReader& r);
Result<Question> read_question_json(TextReader& r);
Result<Card> read_card_json(TextReader& r);
Result<std::optional<Card>> read_optional_card_json(TextReader& r);

// Value readers: the same rules over a parsed value, whose keys come in byte order.
Result<Position> read_position(const Value& v);
Result<std::optional<Position>> optional_position_from_json_value(const Value& v);
Result<Relation> read_relation(const Value& v);
Result<Source> read_card_source(const Value& v);
Result<Question> read_question(const Value& v);
Result<Card> read_card(const Value& v);
// The card inside a staged card, from the members its reader set aside: takes out the members
// with card keys in document order (a repeated one fails) and leaves the others untouched.
// Failures are placed where `at` stands, just after the staged card's object.
Result<Card> read_card(std::vector<json::HeldEntry>& entries, const TextReader& at);

inline Result<Source> read_source_json(const Value& v) { return read_card_source(v); }
inline Result<Question> read_question_json(const Value& v) { return read_question(v); }

// Projects and their headers.
std::string project_to_json(const Project& project);
std::string project_to_pretty_json(const Project& project);
Value project_to_json_value(const Project& project);
std::string header_to_json(const ProjectHeader& header);
void write_header(json::Writer& w, const ProjectHeader& header);

// A whole text holding one project; nothing but white space may follow it.
Result<Project> read_project(std::string_view text);
// A JSON value converts from text, so plain strings need their own doors to the text reader.
inline Result<Project> read_project(const std::string& text) { return read_project(std::string_view(text)); }
inline Result<Project> read_project(const char* text) { return read_project(std::string_view(text)); }
// The store's stored texts read with the same rules.
inline Result<Project> read_project_text(std::string_view text) { return read_project(text); }
Result<Project> read_project(TextReader& r);
Result<Project> read_project(const Value& v);
Result<ProjectHeader> read_project_header(TextReader& r);

// What the project list shows of a map, read from its text by the map's own reader: the text is
// accepted and refused exactly as read_project does, with the same messages, but each card is let
// go once read.
struct MapSummary {
    std::string projectId;
    std::string title;
    std::string rootCardId;
    bool root_known = false;
    std::size_t cards = 0;
    // The first card whose id is the root's, the first card, and whether every card but that root
    // card is a question card.
    std::optional<Card> root;
    std::optional<Card> first;
    bool others_are_questions = true;
    // Cards read before the root's id, while it is not known.
    std::vector<Card> held;
    void add(Card card);
};
Result<MapSummary> read_map_summary(std::string_view text);
Result<std::optional<ProjectHeader>> read_optional_project_header(TextReader& r);
Result<ProjectHeader> read_project_header(const Value& v);

}  // namespace mirrowlane::model
