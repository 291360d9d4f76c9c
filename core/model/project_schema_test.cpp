#include "core/model/project_schema.hpp"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "core/model/json_forms.hpp"

namespace mirrowlane::model {
namespace {

const std::string kHash(64, 'a');

// Every member the schema knows, each once.
const std::string kMap = R"({"schemaVersion":1,"projectId":"proj-1","title":"Map","rootCardId":"root","topic":"T",)"
                         R"("cards":[{"id":"root","title":"Root","body":"","position":{"x":-200000,"y":200000,"suggested":true},)"
                         R"("relations":[{"target":"b","kind":"flow","direction":"both","label":"next"}],)"
                         R"("layerTitle":"Layer","layerIcon":"git-branch","children":["b"],"sequence":["b"],)"
                         R"("sources":[{"path":"src/a.rs","folderId":"f.1","sha256":")" + kHash +
                         R"(","startLine":1,"endLine":2,"fragmentSha256":")" + kHash + R"(","fragmentAnchor":")" + kHash +
                         R"(","excerpt":"x"}],"dependsOn":["b"],"dependencyHashes":{"b":")" + kHash +
                         R"("},"edited":false,"editorialNote":""},)"
                         R"({"id":"b","title":"B","body":"text","origin":{"parentId":"root","selection":"",)"
                         R"("selectionOccurrence":12000,"question":"Why?"}}]})";

std::optional<json::Violation> violation_of(const Value& map) { return project_schema().first_violation(map); }

TEST(ProjectSchema, AcceptsFullAndWrittenMaps) {
    auto map = json::parse_value(kMap);
    ASSERT_TRUE(map) << map.error().joined();
    auto violation = violation_of(*map);
    EXPECT_FALSE(violation) << violation->pointer << ": " << violation->description;

    Project written{.projectId = "p", .title = "t", .rootCardId = "r",
                    .cards = {Card{.id = "r", .title = "t", .body = "", .position = Position{1, 2, true},
                                   .relations = {Relation{"s", RelationKind::association, Direction::none, "l"}},
                                   .children = std::vector<std::string>{"s"},
                                   .sources = {Source{.path = "a.md", .sha256 = kHash, .startLine = 3, .endLine = 4}},
                                   .origin = Question{"s", "sel", 0, "q"}},
                              Card{.id = "s", .title = "s", .body = "b"}}};
    violation = violation_of(project_to_json_value(written));
    EXPECT_FALSE(violation) << violation->pointer << ": " << violation->description;
}

TEST(ProjectSchema, PointerAndDescriptionOfTheFirstViolation) {
    // `value` replaces what stands at `at` in the full map (empty: removes it); an empty
    // description means the changed map still passes.
    struct Case {
        std::string at;
        std::string value;
        std::string pointer;
        std::string description;
    };
    auto json_string = [](std::string_view text) {
        std::string out(1, '"');
        out.append(text).append("\"");
        return out;
    };
    std::string hashes_49 = "{";
    for (int i = 0; i < 49; ++i) {
        if (i) hashes_49 += ',';
        hashes_49.append(json_string((i < 10 ? "d0" : "d") + std::to_string(i))).append(":").append(json_string(kHash));
    }
    hashes_49 += "}";
    std::string chars_160(80, 'x');
    for (int i = 0; i < 80; ++i) chars_160 += "é";
    const std::string title_160 = json_string(chars_160);
    const std::string title_161 = json_string(chars_160 + "é");
    const std::string id_97 = json_string(std::string(97, 'r'));

    for (const Case& c : std::initializer_list<Case>{
             {"", "[]", "", R"([] is not of type "object")"},
             {"/extra", "1", "", "Additional properties are not allowed ('extra' was unexpected)"},
             {"/schemaVersion", "2", "/schemaVersion", "1 was expected"},
             {"/schemaVersion", "1.0", "", ""},
             {"/topic", "null", "/topic", R"(null is not of type "string")"},
             {"/title", "", "", R"("title" is a required property)"},
             {"/projectId", R"("-p")", "/projectId", R"("-p" does not match "^[A-Za-z0-9][A-Za-z0-9_.-]*$")"},
             {"/rootCardId", id_97, "/rootCardId", id_97 + " is longer than 96 characters"},
             {"/cards", "[]", "/cards", "[] has less than 1 item"},
             {"/cards/0/title", title_160, "", ""},
             {"/cards/0/title", title_161, "/cards/0/title", title_161 + " is longer than 160 characters"},
             {"/cards/1/body", "", "/cards/1", R"("body" is a required property)"},
             {"/cards/1/note", R"("x")", "/cards/1", "Additional properties are not allowed ('note' was unexpected)"},
             {"/cards/0/sources/0/sha256", R"("zz")", "/cards/0/sources/0/sha256",
              R"("zz" does not match "^[a-f0-9]{64}$")"},
             {"/cards/0/sources/0/startLine", "0", "/cards/0/sources/0/startLine", "0 is less than the minimum of 1"},
             {"/cards/0/relations/0/kind", R"("Flow")", "/cards/0/relations/0/kind",
              R"("Flow" is not one of ["flow","dependency","association"])"},
             {"/cards/0/relations/0/direction", R"("back")", "/cards/0/relations/0/direction",
              R"("back" is not one of ["forward","reverse","both","none"])"},
             {"/cards/0/position/x", "200001", "/cards/0/position/x", "200001 is greater than the maximum of 200000"},
             {"/cards/0/position/y", "1.5", "/cards/0/position/y", R"(1.5 is not of type "integer")"},
             {"/cards/0/position/y", "2.0", "", ""},
             {"/cards/0/children", R"(["b","b"])", "/cards/0/children", R"(["b","b"] has non-unique elements)"},
             {"/cards/0/layerIcon", R"("Git")", "/cards/0/layerIcon", R"("Git" does not match "^[a-z][a-z0-9-]{0,31}$")"},
             {"/cards/0/dependencyHashes", hashes_49, "/cards/0/dependencyHashes", hashes_49 + " has more than 48 properties"},
             {"/cards/0/dependencyHashes/b~1c", R"("x")", "/cards/0/dependencyHashes/b~1c",
              R"("x" does not match "^[a-f0-9]{64}$")"},
             {"/cards/0/edited", R"("no")", "/cards/0/edited", R"("no" is not of type "boolean")"},
             {"/cards/1/origin/selectionOccurrence", "12001", "/cards/1/origin/selectionOccurrence",
              "12001 is greater than the maximum of 12000"},
             {"/cards/1/origin/question", R"("")", "/cards/1/origin/question", R"("" is shorter than 1 character)"},
         }) {
        auto map = json::parse_value(kMap);
        ASSERT_TRUE(map);
        const Value::json_pointer at(c.at);
        if (c.value.empty()) {
            map->at(at.parent_pointer()).erase(at.back());
        } else {
            auto value = json::parse_value(c.value);
            ASSERT_TRUE(value) << c.value;
            (*map)[at] = std::move(*value);
        }
        auto violation = violation_of(*map);
        if (c.description.empty()) {
            EXPECT_FALSE(violation) << c.at << ": " << violation->description;
            continue;
        }
        ASSERT_TRUE(violation) << c.at;
        EXPECT_EQ(violation->pointer, c.pointer) << c.at;
        EXPECT_EQ(violation->description, c.description) << c.at;
    }
}

}  // namespace
}  // namespace mirrowlane::model
