// Runs the JSON Schema Test Suite's files for the keywords our validator implements.
// Debian's package has no draft 2020-12 folder yet; its draft 7 files hold the same
// meaning for these keywords, apart from the few cases skipped below.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json/schema.hpp"

namespace mirrowlane::json {
namespace {

// The macro must expand to something a constant string_view can be built from, such as a string
// literal.
constexpr std::string_view kSuiteDir = MIRROWLANE_SCHEMA_SUITE_DIR;

// An empty test skips the whole group.
struct Skip {
    // Suite file name without ".json", compared as a whole with the test parameter.
    std::string_view file;
    // Must equal the group's description in the suite exactly; a near match skips nothing and
    // fails the check at the end of the test.
    std::string_view group;
    std::string_view test;
    std::string_view reason;
};

constexpr Skip kSkips[] = {
    {"additionalProperties", "additionalProperties being false does not allow other properties", "",
     "patternProperties"},
    {"additionalProperties", "non-ASCII pattern with additionalProperties", "", "patternProperties"},
    {"properties", "properties, patternProperties, additionalProperties interaction", "", "patternProperties"},
    {"items", "an array of schemas for items", "", "items as an array (prefixItems in 2020-12)"},
    {"items", "items with boolean schemas", "", "items as an array (prefixItems in 2020-12)"},
    {"ref", "relative pointer ref to array", "", "items as an array (prefixItems in 2020-12)"},
    {"ref", "ref overrides any sibling keywords", "ref valid, maxItems ignored",
     "draft 7 ignores the keywords beside $ref; 2020-12 applies them"},
    {"ref", "remote ref, containing refs itself", "", "a remote $ref"},
    {"ref", "Recursive references between schemas", "", "$ref resolved against nested $id"},
    {"definitions", "valid definition", "", "a remote $ref to the draft 7 meta-schema"},
    {"definitions", "invalid definition", "", "a remote $ref to the draft 7 meta-schema"},
};

// A file that cannot be opened gives an empty string, not an error, so the test checks that the
// path exists first. Binary mode keeps the bytes as they are on disk.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class SchemaSuite : public testing::TestWithParam<std::string_view> {};

TEST_P(SchemaSuite, ValidAndInvalid) {
    const std::string_view file = GetParam();
    const std::filesystem::path path = std::filesystem::path(kSuiteDir) / (std::string(file) + ".json");
    ASSERT_TRUE(std::filesystem::is_regular_file(path))
        << "the JSON Schema Test Suite is missing: no " << path
        << " (scripts/setup installs the Debian package json-schema-test-suite)";
    auto groups = parse_value(read_file(path));
    ASSERT_TRUE(groups) << path << ": " << groups.error().joined();

    // One flag per entry of kSkips, set when the entry matches. The flags start afresh for each
    // file.
    bool used[std::size(kSkips)] = {};
    auto skipped = [&](std::string_view group, std::string_view test) {
        for (std::size_t i = 0; i < std::size(kSkips); ++i) {
            const Skip& s = kSkips[i];
            // The assignment is intended: it records the match and returns true. For "ref
            // overrides any sibling keywords", the call with an empty test name finds nothing, so
            // the group still runs; the later call with "ref valid, maxItems ignored" matches and
            // sets used[6].
            if (s.file == file && s.group == group && s.test == test) return used[i] = true;
        }
        return false;
    };

    for (const Value& group : *groups) {
        const auto& group_name = group["description"].get_ref<const std::string&>();
        // Has to come before compile, because skipped groups can hold schemas it rejects, such as
        // items as an array, and the assertion below would then end this file's run.
        if (skipped(group_name, "")) continue;
        auto schema = Schema::compile(group["schema"]);
        ASSERT_TRUE(schema) << group_name << ": " << schema.error().joined();
        for (const Value& test : group["tests"]) {
            const auto& test_name = test["description"].get_ref<const std::string&>();
            if (skipped(group_name, test_name)) continue;
            auto violation = schema->first_violation(test["data"]);
            // No violation means valid. A mismatch is recorded and the loop goes on, so one run
            // reports every wrong verdict.
            EXPECT_EQ(!violation, test["valid"].get<bool>())
                << group_name << " / " << test_name << (violation ? ": " + violation->description : "");
        }
    }
    // Catches stale entries, but only those of the current file: the "items" run needs used[3] and
    // used[4] and passes over the rest. An entry naming a file absent from the list below is never
    // checked.
    for (std::size_t i = 0; i < std::size(kSkips); ++i)
        EXPECT_TRUE(used[i] || kSkips[i].file != file) << "no such case to skip: " << kSkips[i].group;
}

INSTANTIATE_TEST_SUITE_P(Keywords, SchemaSuite,
                         testing::Values("type", "properties", "additionalProperties", "required", "const", "enum",
                                         "minLength", "maxLength", "pattern", "items", "minItems", "maxItems",
                                         "uniqueItems", "maxProperties", "minProperties", "minimum", "maximum", "ref",
                                         "definitions"),
                         [](const testing::TestParamInfo<std::string_view>& param) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // each name must be unique.
                             return std::string(param.param);
                         });

}  // namespace
}  // namespace mirrowlane::json
