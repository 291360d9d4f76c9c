/*
 * Builds the two halves of a topic study's model request as JSON: the input that describes the
 * project and the anchor, and the schema the answer must follow. The input lists cards already
 * present at a possible place, so the model can see what is there. A fixed direction gives one
 * container, while automatic gives a deeper and a wider option. The schema has a flat form for one
 * card and a recursive form in which cards and branches refer to each other.
 */
#include "core/research/topic_request.hpp"

#include "core/base/utf8.hpp"

namespace mirrowlane::research {
namespace {

using json::Value;

// The cut counts characters and not bytes, so a multi-byte letter is not split.
Value card_summary(const model::Card& card) {
    Value out = Value::object();
    out["summary"] = std::string(cut_scalars(card.body, kTopicSummaryCut));
    out["title"] = card.title;
    return out;
}

// The listed fields are required and other keys are refused, so an optional part has to be a
// nullable one. With children, the result refers to $defs/branch and works only inside a schema
// that defines it.
Value card_schema(bool with_children, const IconNames& icons) {
    Value names = Value::array();
    for (const std::string& name : icons) names.push_back(name);
    Value properties = Value::object();
    properties["title"] = Value{{"type", "string"}};
    properties["summary"] = Value{{"type", "string"}};
    properties["layerTitle"] = Value{{"type", "string"}};
    properties["layerIcon"] = Value{{"type", "string"}, {"enum", std::move(names)}};
    Value required = Value::array({"title", "summary", "layerTitle", "layerIcon"});
    if (with_children) {
        properties["children"] =
            Value{{"anyOf", Value::array({Value{{"$ref", "#/$defs/branch"}}, Value{{"type", "null"}}})}};
        required.push_back("children");
    }
    Value schema = Value::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    schema["required"] = std::move(required);
    schema["properties"] = std::move(properties);
    return schema;
}

Value card_list() { return Value{{"type", "array"}, {"items", Value{{"$ref", "#/$defs/card"}}}}; }

}  // namespace

Value existing_at_target_level(const model::CardTree& tree, const model::Project& project, std::string_view card_id) {
    Value out = Value::array();
    // The list begins with the card itself, so the loop starts at 1 and visits at most indexes 1
    // to 16. An id with no card in the project still uses up its index, so fewer than 16 can come
    // back.
    const model::CardDistances near = model::cards_near(tree, card_id, 1);
    for (std::size_t i = 1; i < near.size() && i <= kTopicLevelCards; ++i)
        if (const model::Card* card = model::find_card(project, near[i].first)) out.push_back(card_summary(*card));
    return out;
}

Value placement_options(const model::CardTree& tree, const model::Project& project, const model::Card& card) {
    Value out = Value::object();
    out["container"] = card.title;
    out["existingAtTargetLevel"] = existing_at_target_level(tree, project, card.id);
    return out;
}

// Reuses the guard's rule for wider and drops its message: here a refusal just means there is no
// such option.
const model::Card* wider_container(const model::Project& project, const model::CardTree& tree,
                                   std::string_view card_id) {
    auto found = topic_map_guard(project, tree, card_id, TopicDirection::wider);
    return found ? *found : nullptr;
}

Value topic_prompt_input(const model::Project& project, const model::CardTree& tree, const TopicPromptRequest& request,
                         const model::Card& anchor, const model::Card& container, const model::Card* wider) {
    Value input = Value::object();
    input["project"] = project.title;
    // Absent values are written as null, so the input keeps the same keys whether or not the
    // project has a topic.
    input["topic"] = project.topic ? Value(*project.topic) : Value(nullptr);
    input["question"] = request.question ? Value(*request.question) : Value(nullptr);
    input["direction"] = std::string(topic_direction_text(request.direction));
    input["depth"] = request.depth;
    input["language"] = request.english ? "English" : "Russian";
    input["selection"] = request.selection;
    input["anchor"] = card_summary(anchor);
    // The placement keys differ by form: automatic has placementOptions, other directions have
    // container and existingAtTargetLevel at the top level. The wider pointer is read only in the
    // first form.
    if (request.direction == TopicDirection::automatic) {
        Value options = Value::object();
        options["deeper"] = placement_options(tree, project, container);
        options["wider"] = wider ? placement_options(tree, project, *wider) : Value(nullptr);
        input["placementOptions"] = std::move(options);
    } else {
        input["container"] = container.title;
        input["existingAtTargetLevel"] = existing_at_target_level(tree, project, container.id);
    }
    return input;
}

Value topic_answer_schema(bool single_card, const std::vector<TopicDirection>& directions, const IconNames& icons) {
    Value schema = Value::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    if (single_card) {
        schema["required"] = Value::array({"card"});
        schema["properties"] = Value{{"card", card_schema(false, icons)}};
    } else {
        schema["required"] = Value::array({"overview", "cards", "ordered"});
        Value properties = Value::object();
        properties["overview"] =
            Value{{"anyOf", Value::array({Value{{"$ref", "#/$defs/card"}}, Value{{"type", "null"}}})}};
        properties["cards"] = card_list();
        properties["ordered"] = Value{{"type", "boolean"}};
        schema["properties"] = std::move(properties);
        // A branch lists cards and a card may hold a branch, so the schema allows nesting without
        // limit; the requested depth is not expressed here.
        Value branch = Value::object();
        branch["type"] = "object";
        branch["additionalProperties"] = false;
        branch["required"] = Value::array({"cards", "ordered"});
        branch["properties"] = Value{{"cards", card_list()}, {"ordered", Value{{"type", "boolean"}}}};
        schema["$defs"] = Value{{"card", card_schema(true, icons)}, {"branch", std::move(branch)}};
    }
    // Comes last because it adds to the properties and required list that both forms have set by
    // now. With no directions the key stays undefined, and additionalProperties refuses it.
    if (!directions.empty()) {
        Value names = Value::array();
        for (TopicDirection d : directions) names.push_back(std::string(topic_direction_text(d)));
        schema["properties"]["direction"] = Value{{"type", "string"}, {"enum", std::move(names)}};
        schema["required"].push_back("direction");
    }
    return schema;
}

}  // namespace mirrowlane::research
