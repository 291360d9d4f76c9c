#pragma once

// A JSON Schema (draft 2020-12) validator for the keywords our own schemas use:
//   annotations  $schema $id title description, and $defs / definitions
//   $ref         "#" and "#/json/pointer" into the same document, resolved when compiling
//   any value    type const enum
//   strings      minLength maxLength (in Unicode scalar values), pattern (ECMAScript
//                syntax, a search anywhere in the string)
//   numbers      minimum maximum
//   arrays       items (one schema for every item) minItems maxItems uniqueItems
//   objects      properties additionalProperties required minProperties maxProperties
// The schemas true and false are accepted wherever a schema is. Other keywords are ignored.
//
// Validation stops at the first violation. Per schema object it checks, in this order:
//   $ref, type, const, enum;
//   strings: minLength, maxLength, pattern;
//   numbers: minimum, maximum;
//   arrays: minItems, maxItems, uniqueItems, then items in index order;
//   objects: required (in the schema's order), minProperties, maxProperties,
//     additionalProperties (false names every unexpected member at once; a schema checks
//     them in the object's key order), then properties in the object's key order.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::json {

struct Violation {
    // JSON Pointer of the offending value: "" for the instance itself, "/cards/0/title".
    std::string pointer;
    // One line, with the offending value as compact JSON: `"" is shorter than 1 character`.
    std::string description;
    friend bool operator==(const Violation&, const Violation&) = default;
};

class Schema {
public:
    // Fails for a document that is no schema or uses a form we do not support
    // (references outside the document, the array form of items, an unknown type name...).
    static Result<Schema> compile(const Value& schema_document);

    // The first violation in walking order, or none when the instance is valid.
    std::optional<Violation> first_violation(const Value& instance) const;

    Schema(Schema&&) noexcept;
    Schema& operator=(Schema&&) noexcept;
    ~Schema();

    struct Compiled;

private:
    explicit Schema(std::unique_ptr<const Compiled> compiled);
    std::unique_ptr<const Compiled> compiled_;
};

// Parses and compiles a schema that ships inside the program; a text that does not parse
// or does not compile ends the process as a broken invariant.
Schema compile_bundled_schema(std::string_view text);

}  // namespace mirrowlane::json
