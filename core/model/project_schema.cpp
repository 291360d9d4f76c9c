#include "core/model/project_schema.hpp"

#include <cstdint>
#include <string_view>

#include "core/json/value.hpp"

namespace mirrowlane::model {

// The bytes of project_schema.json, embedded by the build.
extern const std::string_view project_schema_text;

const json::Schema& project_schema() {
    static const json::Schema schema = json::compile_bundled_schema(project_schema_text);
    return schema;
}

const json::Schema& card_schema() {
    static const json::Schema schema = [] {
        auto document = json::parse_value(project_schema_text);
        if (!document) invariant_failed("valid bundled JSON Schema");
        const json::Value* items = document->contains("properties") ? &(*document)["properties"] : nullptr;
        items = items && items->contains("cards") ? &(*items)["cards"] : nullptr;
        items = items && items->contains("items") ? &(*items)["items"] : nullptr;
        if (!items || !items->is_object() || !document->contains("$defs"))
            invariant_failed("card items and definitions in the bundled JSON Schema");
        // Validation walks the cards one by one and the map with a single card standing in for
        // them, which holds only while the array's own rules are its type and at least one item.
        for (const auto& [keyword, rule] : (*document)["properties"]["cards"].items()) {
            const bool kept = keyword == "type" || keyword == "items" ||
                              (keyword == "minItems" && rule.is_number_integer() && rule.get<std::int64_t>() <= 1);
            if (!kept) invariant_failed("cards array ruled only by its type, items and at most one least item");
        }
        // The item schema with the definitions its references point into.
        json::Value card = *items;
        card["$defs"] = (*document)["$defs"];
        auto compiled = json::Schema::compile(card);
        if (!compiled) invariant_failed("card schema within the bundled JSON Schema");
        return std::move(*compiled);
    }();
    return schema;
}

}  // namespace mirrowlane::model
