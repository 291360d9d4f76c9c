/*
 * Builds the JSON definitions of the functions offered to the model and derives reduced or wrapped
 * lists from them. research_tools makes the full list: small helpers assemble the argument
 * schemas, and tool() joins each schema with a description taken from the prompt sections. The
 * remaining public functions take such a list and pick tools by name or nest them in a group, so
 * they depend on the names given here. No state is kept between calls.
 */
#include "core/research/tool_catalog.hpp"

#include "core/prompts/prompts.hpp"

namespace mirrowlane::research {
namespace {

using json::Value;

// The staged card's form as the model is asked for it; the icon names are filled in after.
constexpr std::string_view kSaveCardsSchema = R"({
  "type": "object",
  "additionalProperties": false,
  "required": ["cards"],
  "properties": {
    "cards": {
      "type": "array",
      "items": {
        "type": "object",
        "additionalProperties": false,
        "required": ["id", "title", "layerTitle", "layerIcon", "parentId", "parentMention", "step", "body", "sources", "dependsOn"],
        "properties": {
          "id": {"type": "string"},
          "title": {"type": "string"},
          "layerTitle": {"type": "string"},
          "layerIcon": {"type": "string"},
          "parentId": {"type": ["string", "null"]},
          "parentMention": {"type": ["string", "null"]},
          "step": {"type": ["integer", "null"]},
          "body": {"type": "string"},
          "dependsOn": {"type": "array", "items": {"type": "string"}},
          "sources": {
            "type": "array",
            "items": {
              "type": "object",
              "additionalProperties": false,
              "required": ["path", "startLine", "endLine"],
              "properties": {
                "path": {"type": "string"},
                "startLine": {"type": "integer"},
                "endLine": {"type": "integer"}
              }
            }
          }
        }
      }
    }
  }
})";

// Closes the object to undeclared keys. Nothing compares `required` with `properties`, so the
// caller must keep both lists in step. A value that may be left out is still listed as required
// and typed with nullable(), as pathPrefix is.
Value object_schema(Value properties, std::initializer_list<std::string_view> required) {
    Value schema = Value::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    Value names = Value::array();
    for (std::string_view name : required) names.push_back(std::string(name));
    schema["required"] = std::move(names);
    schema["properties"] = std::move(properties);
    return schema;
}

Value typed(std::string_view type) { return Value{{"type", std::string(type)}}; }
// nullable("string") gives {"type": ["string", "null"]}, so the key must be sent but may hold
// null.
Value nullable(std::string_view type) { return Value{{"type", Value::array({std::string(type), "null"})}}; }
Value array_of(Value items) { return Value{{"type", "array"}, {"items", std::move(items)}}; }

// Must stay equal to the items of "sources" in kSaveCardsSchema, so that a range read can be cited
// in the same form. The test compares the two.
Value source_range_schema() {
    return object_schema({{"path", typed("string")}, {"startLine", typed("integer")}, {"endLine", typed("integer")}},
                         {"path", "startLine", "endLine"});
}

// `name` is what the model calls, while `section` is the key of the description among the prompts.
// They are separate because one tool can have several descriptions, as save_cards does.
Value tool(std::string_view name, std::string_view section, Value parameters) {
    return research_tool_definition(name, prompts::prompt_section(section), std::move(parameters));
}

// A missing or non-string name counts as no match, so the filters pass over such an entry without
// an exception.
bool named(const Value& tool, std::string_view name) {
    auto it = tool.find("name");
    return it != tool.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

}  // namespace

Value research_tool_definition(std::string_view name, std::string_view description, Value parameters) {
    Value definition = Value::object();
    definition["type"] = "function";
    definition["name"] = std::string(name);
    definition["description"] = std::string(description);
    definition["strict"] = true;
    definition["parameters"] = std::move(parameters);
    return definition;
}

Result<std::vector<Value>> research_tools(bool search_tools, bool single_card,
                                          std::span<const std::string> icon_names) {
    // The last argument turns parse exceptions off, so malformed text comes back as a discarded
    // value and can be returned as an Error.
    Value save_cards = Value::parse(kSaveCardsSchema, nullptr, false);
    if (save_cards.is_discarded()) return Error("The built-in save_cards schema does not parse");
    Value icons = Value::array();
    for (const std::string& name : icon_names) icons.push_back(name);
    // This path has to follow the nesting of kSaveCardsSchema exactly: operator[] on a mutable
    // value creates a missing key, so a renamed level would put the enum in a new branch without
    // any error. An empty `icon_names` gives an empty enum, which no icon satisfies.
    save_cards["properties"]["cards"]["items"]["properties"]["layerIcon"]["enum"] = std::move(icons);

    std::vector<Value> tools;
    tools.push_back(
        tool("report_progress", "research_tool_report_progress",
             object_schema({{"percent", typed("integer")}, {"message", typed("string")}}, {"percent", "message"})));
    tools.push_back(tool("read_sources", "research_tool_read_sources",
                         object_schema({{"files", array_of(source_range_schema())}}, {"files"})));
    // Only the description depends on the mode. The schema is the same and still takes an array,
    // so the request for one card is made in words alone.
    tools.push_back(tool("save_cards", single_card ? "research_tool_save_single" : "research_tool_save_cards",
                         std::move(save_cards)));
    tools.push_back(tool("finish_research", "research_tool_finish_research",
                         object_schema({{"completedLeaves", array_of(typed("string"))}}, {"completedLeaves"})));
    // Added last so that the tools before it keep their positions in both modes.
    if (search_tools)
        tools.push_back(tool("search_sources", "research_tool_search_sources",
                             object_schema({{"query", typed("string")}, {"pathPrefix", nullable("string")}},
                                           {"query", "pathPrefix"})));
    return tools;
}

// Works on its own copy and keeps the order of the rest. A list without read_sources comes back
// unchanged.
std::vector<Value> drop_read_sources(std::vector<Value> tools) {
    std::erase_if(tools, [](const Value& tool) { return named(tool, "read_sources"); });
    return tools;
}

// The result follows the order of the input, not the order of the two tests, and is empty when
// neither tool is present.
std::vector<Value> final_phase_tools(const std::vector<Value>& tools) {
    std::vector<Value> out;
    for (const Value& tool : tools)
        if (named(tool, "save_cards") || named(tool, "finish_research")) out.push_back(tool);
    return out;
}

// The filters look at top-level names, so they have to run before this step: after grouping, the
// only name they would see is that of the group.
std::vector<Value> research_tool_group(std::vector<Value> tools, ai::ConnectionKind connection) {
    if (connection != ai::ConnectionKind::chatgpt) return tools;
    Value group = Value::object();
    group["type"] = "namespace";
    group["name"] = "fernhold";
    group["description"] = std::string(prompts::prompt_section("research_tool_group"));
    // The definitions are nested as they are, and an empty list still yields one group with an
    // empty array.
    group["tools"] = Value(std::move(tools));
    return {std::move(group)};
}

}  // namespace mirrowlane::research
