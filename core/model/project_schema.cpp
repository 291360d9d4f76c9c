#include "core/model/project_schema.hpp"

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
