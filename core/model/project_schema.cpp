/*
 * Compiles the embedded schema of a map file, derives from it a schema for a single card, and
 * states the card rules a second time as direct checks on a Card record. The two schemas are built
 * on first use and kept in function-local statics. The record checks are small predicates that
 * card_meets_schema joins, and their limits are written out by hand, so a change to the card rules
 * in the embedded schema has to be made here as well.
 */
#include "core/model/project_schema.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "core/base/utf8.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::model {

// The bytes of project_schema.json, embedded by the build.
extern const std::string_view project_schema_text;

const json::Schema& project_schema() {
    // The language runs this initializer once even when several threads arrive together, so
    // callers need no lock.
    static const json::Schema schema = json::compile_bundled_schema(project_schema_text);
    return schema;
}

const json::Schema& card_schema() {
    static const json::Schema schema = [] {
        auto document = json::parse_value(project_schema_text);
        if (!document) invariant_failed("valid bundled JSON Schema");
        // Each step looks further only if the one before found its member; a missing member leaves
        // a null pointer, which the single check below reports.
        const json::Value* items = document->contains("properties") ? &(*document)["properties"] : nullptr;
        items = items && items->contains("cards") ? &(*items)["cards"] : nullptr;
        items = items && items->contains("items") ? &(*items)["items"] : nullptr;
        if (!items || !items->is_object() || !document->contains("$defs"))
            invariant_failed("card items and definitions in the bundled JSON Schema");
        // Validation walks the cards one by one and the map with a single card standing in for
        // them, which holds only while the array's own rules are its type and at least one item.
        for (const auto& [keyword, rule] : (*document)["properties"]["cards"].items()) {
            // A least count of 1 is met by the one card standing in for the array. A least count
            // of 2, or a keyword such as maxItems or uniqueItems, would depend on the whole array
            // and so stops here.
            const bool kept = keyword == "type" || keyword == "items" ||
                              (keyword == "minItems" && rule.is_number_integer() && rule.get<std::int64_t>() <= 1);
            if (!kept) invariant_failed("cards array ruled only by its type, items and at most one least item");
        }
        // The item schema with the definitions its references point into.
        json::Value card = *items;
        // References of the form "#/$defs/..." resolve from the root of the document, so the
        // definitions must sit at the root of the card schema too.
        card["$defs"] = (*document)["$defs"];
        auto compiled = json::Schema::compile(card);
        if (!compiled) invariant_failed("card schema within the bundled JSON Schema");
        return std::move(*compiled);
    }();
    return schema;
}

namespace {

// Lengths count scalar values, as the schema's minLength and maxLength do.
bool length_within(std::string_view text, std::size_t least, std::size_t most) {
    // A scalar value takes at least one byte in UTF-8, so a text with fewer bytes than `least` has
    // too few characters as well.
    if (text.size() < least) return false;
    // For the same reason a byte size within `most` settles the upper limit, and a text that is
    // not empty has at least one character. Only longer texts are counted: a title of 160 two-byte
    // letters has 320 bytes and still passes a limit of 160.
    if (text.size() <= most && least <= 1) return true;
    const std::size_t n = count_scalars(text);
    return n >= least && n <= most;
}

bool optional_within(const std::optional<std::string>& text, std::size_t least, std::size_t most) {
    // An absent text passes, but one that is present and empty must still meet `least`.
    return !text || length_within(*text, least, most);
}

// "^[A-Za-z0-9][A-Za-z0-9_.-]*$", at most 96 characters.
bool is_id(std::string_view id) {
    // Bytes can stand for characters here, because the checks below admit only ASCII.
    if (id.empty() || id.size() > 96) return false;
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(id.front())) return false;
    return std::ranges::all_of(id, [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// "^[a-f0-9]{64}$".
bool is_hash(std::string_view hash) {
    return hash.size() == 64 &&
           std::ranges::all_of(hash, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool optional_hash(const std::optional<std::string>& hash) { return !hash || is_hash(*hash); }

// "^[a-z][a-z0-9-]{0,31}$".
bool is_icon(std::string_view icon) {
    // The pattern's first letter and up to 31 more characters make the limit of 32.
    if (icon.empty() || icon.size() > 32 || icon.front() < 'a' || icon.front() > 'z') return false;
    return std::ranges::all_of(icon,
                               [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Identifiers, each of them unique when `unique`.
bool ids_within(const std::vector<std::string>& ids, std::size_t most, bool unique) {
    if (ids.size() > most || !std::ranges::all_of(ids, is_id)) return false;
    if (!unique || ids.size() < 2) return true;
    // Sixteen identifiers need at most 120 comparisons, which spares short lists the allocations
    // of a hash set.
    if (ids.size() <= 16) {
        for (std::size_t i = 0; i < ids.size(); ++i)
            for (std::size_t j = i + 1; j < ids.size(); ++j)
                if (ids[i] == ids[j]) return false;
        return true;
    }
    // The set holds views into `ids`, and a duplicate leaves it smaller than the list.
    std::unordered_set<std::string_view> seen(ids.begin(), ids.end());
    return seen.size() == ids.size();
}

bool position_meets(const Position& p) { return p.x >= -200000 && p.x <= 200000 && p.y >= -200000 && p.y <= 200000; }

bool relation_meets(const Relation& r) { return is_id(r.target) && optional_within(r.label, 1, 100); }

bool source_meets(const Source& s) {
    // The two line numbers are checked separately, each against the least value of 1; their order
    // is not compared.
    return length_within(s.path, 1, 1024) && (!s.folderId || is_id(*s.folderId)) && optional_hash(s.sha256) &&
           (!s.startLine || *s.startLine >= 1) && (!s.endLine || *s.endLine >= 1) && optional_hash(s.fragmentSha256) &&
           optional_hash(s.fragmentAnchor) && optional_within(s.excerpt, 0, 16000);
}

bool question_meets(const Question& q) {
    return is_id(q.parentId) && length_within(q.selection, 0, 1200) &&
           (!q.selectionOccurrence || *q.selectionOccurrence <= 12000) && length_within(q.question, 1, 1600);
}

}  // namespace

bool card_meets_schema(const Card& c) {
    // The largest size a list could report, so `children` and `sequence` are limited by the form
    // and uniqueness of their identifiers and not by their number.
    constexpr std::size_t kAny = static_cast<std::size_t>(-1);
    // The chain stops at the first rule that fails. For `dependencyHashes` only the number of
    // entries and the hashes are checked, so a key need not have the form of an identifier.
    return is_id(c.id) && length_within(c.title, 1, 160) && length_within(c.body, 0, 12000) &&
           (!c.position || position_meets(*c.position)) && c.relations.size() <= 256 &&
           std::ranges::all_of(c.relations, relation_meets) && optional_within(c.layerTitle, 1, 160) &&
           (!c.layerIcon || is_icon(*c.layerIcon)) && (!c.children || ids_within(*c.children, kAny, true)) &&
           ids_within(c.sequence, kAny, true) && c.sources.size() <= 48 &&
           std::ranges::all_of(c.sources, source_meets) && ids_within(c.dependsOn, 48, true) &&
           c.dependencyHashes.size() <= 48 &&
           std::ranges::all_of(c.dependencyHashes, [](const auto& entry) { return is_hash(entry.second); }) &&
           (!c.origin || question_meets(*c.origin)) && optional_within(c.editorialNote, 0, 1600);
}

}  // namespace mirrowlane::model
