#include "core/model/project_schema.hpp"

#include <string_view>

namespace mirrowlane::model {

// The bytes of project_schema.json, embedded by the build.
extern const std::string_view project_schema_text;

const json::Schema& project_schema() {
    static const json::Schema schema = json::compile_bundled_schema(project_schema_text);
    return schema;
}

}  // namespace mirrowlane::model
