/*
 * Works out which reasoning efforts a model accepts and which one to send, and reads and writes
 * the JSON forms of both. A profile comes either from the provider's own model entry, through
 * parse_reasoning_capabilities, or from the built-in catalog, which is parsed on first use and
 * then kept for the life of the program. resolve_effort then fits the user's choice to that
 * profile. Efforts are turned into numbers and back by their position in kEffortNames, so that
 * array and the enum must keep the same order.
 */
#include "core/ai/reasoning/reasoning.hpp"

#include <algorithm>
#include <map>

#include "core/json/decode.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::ai {

// Without extern a const at namespace scope would be private to this translation unit and could
// not refer to a definition elsewhere.
extern const std::string_view reasoning_catalog_text;

namespace {

using json::Field;
using json::Value;

// The readers are templates over the input, so JSON text and an already parsed Value go through
// the same rules.
template <class In>
Result<ReasoningEffort> read_effort_in(In& in) {
    // The index found in kEffortNames is used directly as the enum's value.
    return static_cast<ReasoningEffort>(TRY(json::read_variant_index(in, kEffortNames)));
}

template <class In>
Result<std::vector<ReasoningEffort>> read_levels(In& in) {
    return json::read_sequence(in, [](auto& x) { return read_effort_in(x); });
}

template <class In>
Result<std::optional<ReasoningEffort>> read_default(In& in) {
    return json::read_nullable(in, [](auto& x) { return read_effort_in(x); });
}

// Tells json::read_record how to fill a profile: the index handed to read is the position in
// fields, so the two must be changed together. A missing "levels" is an error, a missing
// "defaultEffort" leaves the default unset.
struct ProfileFields {
    using Record = ReasoningProfile;
    static constexpr std::string_view expecting = "struct ReasoningProfile";
    static constexpr std::string_view length_expecting = "struct ReasoningProfile with 2 elements";
    static constexpr std::array<Field, 2> fields = {{{"levels", true, false}, {"defaultEffort"}}};
    template <class In>
    static Result<void> read(ReasoningProfile& p, std::size_t field, In& in) {
        if (field == 0) p.levels = TRY(read_levels(in));
        else p.default_effort = TRY(read_default(in));
        return {};
    }
};

// A catalog row is flat: its "levels" and "defaultEffort" stand beside the provider but land in
// the nested profile.
struct FamilyFields {
    using Record = ReasoningFamily;
    static constexpr std::string_view expecting = "struct Family";
    static constexpr std::string_view length_expecting = "struct Family with 4 elements";
    static constexpr std::array<Field, 4> fields = {
        {{"provider", true, false}, {"models", true, false}, {"levels", true, false}, {"defaultEffort"}}};
    template <class In>
    static Result<void> read(ReasoningFamily& f, std::size_t field, In& in) {
        switch (field) {
        case 0: f.provider = TRY(json::read_text(in)); break;
        case 1: f.models = TRY(json::read_sequence(in, [](auto& x) { return json::read_text(x); })); break;
        case 2: f.profile.levels = TRY(read_levels(in)); break;
        default: f.profile.default_effort = TRY(read_default(in)); break;
        }
        return {};
    }
};

// The display name travels as "displayName" in our own lists and as "display_name" in ChatGPT's.
struct ModelRecord {
    std::string slug;
    std::optional<std::string> display_name;
    ReasoningProfile reasoning;
};

struct ModelFields {
    using Record = ModelRecord;
    static constexpr std::string_view expecting = "struct ApiModel";
    static constexpr std::string_view length_expecting = "struct ApiModel with 3 elements";
    // A model may also come as an array, where position picks the field: ["a","A",{..}] fills
    // slug, display_name and reasoning. "displayName" therefore stands last, and neither spelling
    // is required here; finish_model checks that one of them came.
    static constexpr std::array<Field, 4> fields = {
        {{"slug", true, false}, {"display_name", false, false}, {"reasoning"}, {"displayName"}}};
    template <class In>
    static Result<void> read(ModelRecord& m, std::size_t field, In& in) {
        switch (field) {
        case 0: m.slug = TRY(json::read_text(in)); break;
        case 1:
        case 3: m.display_name = TRY(json::read_text(in)); break;
        default: m.reasoning = TRY(json::read_record<ProfileFields>(in)); break;
        }
        return {};
    }
};

// Parsed once, on the first call. The rows never change afterwards, so pointers and references
// into them stay valid.
const std::vector<ReasoningFamily>& catalog() {
    static const std::vector<ReasoningFamily> rows = [] {
        auto parsed = json::read_whole_text(reasoning_catalog_text, [](json::TextReader& r) {
            return json::read_sequence(r, [](json::TextReader& x) { return json::read_record<FamilyFields>(x); });
        });
        // The catalog is part of the program, so text that does not parse is a broken build and
        // not an error to hand to callers.
        if (!parsed) invariant_failed("valid reasoning catalog");
        return std::move(*parsed);
    }();
    return rows;
}

// The catalog's rows of one provider, in the catalog's order: a model list looks up every entry.
const std::vector<const ReasoningFamily*>& rows_of(std::string_view provider_id) {
    static const auto by_provider = [] {
        // The transparent std::less<> lets find take a string_view without building a std::string.
        std::map<std::string, std::vector<const ReasoningFamily*>, std::less<>> rows;
        for (const ReasoningFamily& row : catalog()) rows[row.provider].push_back(&row);
        return rows;
    }();
    // Returned by reference for an unknown provider, so it has to outlive the call.
    static const std::vector<const ReasoningFamily*> none;
    auto it = by_provider.find(provider_id);
    return it == by_provider.end() ? none : it->second;
}

bool contains(const std::vector<ReasoningEffort>& levels, ReasoningEffort e) {
    return std::find(levels.begin(), levels.end(), e) != levels.end();
}

// A catalog name covers itself and its variants after a dash: "o1" matches "o1-2024-12-17", but
// "gpt-5" does not match "gpt-5.10", where a dot follows. The size test comes first so that the
// index is in range.
bool model_matches(std::string_view model, std::string_view catalog_model) {
    if (model == catalog_model) return true;
    return model.size() > catalog_model.size() && model.starts_with(catalog_model) &&
           model[catalog_model.size()] == '-';
}

// Gives a shared null for a missing key or a non-object, so calls can be nested without checks
// between them. A missing key and an explicit null look the same to the caller, and the result
// refers into v, which must outlive it.
const Value& member(const Value& v, std::string_view key) {
    static const Value null;
    if (!v.is_object()) return null;
    auto it = v.find(key);
    return it == v.end() ? null : *it;
}

// Flags are indexed by effort, so the levels come out in the enum's order and without duplicates:
// "high" then "low" gives low, high.
std::vector<ReasoningEffort> canonical(std::vector<bool> named) {
    std::vector<ReasoningEffort> out;
    for (std::size_t i = 0; i < named.size(); ++i)
        if (named[i]) out.push_back(static_cast<ReasoningEffort>(i));
    return out;
}

std::optional<ReasoningEffort> effort_of_string(const Value& v) {
    if (!v.is_string()) return std::nullopt;
    return parse_effort(v.get_ref<const std::string&>());
}

// Last step for both the Value and the text reader. A reading error passes through unchanged; with
// neither spelling of the name present, the error speaks of "display_name".
Result<ApiModel> finish_model(Result<ModelRecord> record) {
    if (!record) return std::move(record).error();
    if (!record->display_name) return Error(json::missing_field("display_name"));
    return ApiModel{std::move(record->slug), std::move(*record->display_name), std::move(record->reasoning)};
}

}  // namespace

std::string_view effort_text(ReasoningEffort effort) { return kEffortNames[static_cast<std::size_t>(effort)]; }

std::optional<ReasoningEffort> parse_effort(std::string_view text) {
    for (std::size_t i = 0; i < kEffortNames.size(); ++i)
        if (kEffortNames[i] == text) return static_cast<ReasoningEffort>(i);
    return std::nullopt;
}

const std::vector<ReasoningFamily>& reasoning_catalog() { return catalog(); }

// The first matching row wins, so the catalog's order matters: a row naming "gpt-5" also matches
// "gpt-5-chat-latest", and the narrower name has to come earlier.
ReasoningProfile reasoning_profile_for(std::string_view provider_id, std::string_view model_id) {
    if (provider_id == "chatgpt") provider_id = "openai";
    for (const ReasoningFamily* row : rows_of(provider_id))
        for (const std::string& m : row->models)
            if (model_matches(model_id, m)) return row->profile;
    return {};
}

// Tries the request, the profile's default, medium, then the first level, and takes only what
// levels contains. With low and medium listed and a default of high, a request for max gives
// medium.
std::optional<ReasoningEffort> resolve_effort(const ReasoningProfile& profile, std::string_view requested) {
    if (auto e = parse_effort(requested); e && contains(profile.levels, *e)) return e;
    if (profile.default_effort && contains(profile.levels, *profile.default_effort)) return profile.default_effort;
    // Has to come before front(), which needs at least one level.
    if (profile.levels.empty()) return std::nullopt;
    if (contains(profile.levels, ReasoningEffort::medium)) return ReasoningEffort::medium;
    return profile.levels.front();
}

ReasoningProfile parse_reasoning_capabilities(std::string_view provider_id, std::string_view model_id,
                                              const json::Value& entry) {
    // The model list names its own levels.
    if (const Value& listed = member(entry, "supported_reasoning_levels"); listed.is_array()) {
        // One flag for each known effort; a name that parse_effort does not know sets none and is
        // skipped.
        std::vector<bool> named(kEffortNames.size());
        for (const Value& element : listed) {
            // An element may be the bare name or an object that carries it under "effort".
            auto e = effort_of_string(element);
            if (!e) e = effort_of_string(member(element, "effort"));
            if (e) named[static_cast<std::size_t>(*e)] = true;
        }
        // The default is not compared with the levels here; resolve_effort passes over one that is
        // not listed.
        return {canonical(std::move(named)), effort_of_string(member(entry, "default_reasoning_level"))};
    }
    if (provider_id == "openrouter") {
        const Value& reasoning = member(entry, "reasoning");
        const Value& supported = member(reasoning, "supported_efforts");
        // Tells an explicit null from a missing key, which member cannot: null means the general
        // levels without ultra and persistent, a missing key means no levels at all.
        bool present = reasoning.is_object() && reasoning.contains("supported_efforts");
        std::vector<bool> named(kEffortNames.size());
        for (std::size_t i = 0; i < kEffortNames.size(); ++i) {
            auto e = static_cast<ReasoningEffort>(i);
            // A model that must reason cannot be asked for none, even when its list names it.
            if (e == ReasoningEffort::none && member(reasoning, "mandatory") == Value(true)) continue;
            if (present && supported.is_null())
                named[i] = e != ReasoningEffort::ultra && e != ReasoningEffort::persistent;
            else if (supported.is_array())
                named[i] = std::any_of(supported.begin(), supported.end(), [&](const Value& s) {
                    return s.is_string() && s.get_ref<const std::string&>() == kEffortNames[i];
                });
        }
        return {canonical(std::move(named)), effort_of_string(member(reasoning, "default_effort"))};
    }
    if (provider_id == "claude") {
        const Value& effort = member(member(entry, "capabilities"), "effort");
        // Only an explicit false empties the profile; a missing "supported" goes on to the
        // per-level answers.
        if (member(effort, "supported") == Value(false)) return {};
        // Nothing to read per level: the built-in catalog decides.
        if (!effort.is_object()) return reasoning_profile_for("claude", model_id);
        std::vector<bool> named(kEffortNames.size());
        // Separates an entry that says nothing about single levels, which falls back to the
        // catalog, from one that refuses them all, which yields no levels.
        bool any = false;
        for (std::size_t i = 0; i < kEffortNames.size(); ++i) {
            const Value& s = member(member(effort, kEffortNames[i]), "supported");
            if (s.is_boolean()) {
                any = true;
                named[i] = s.get<bool>();
            }
        }
        ReasoningProfile known = reasoning_profile_for("claude", model_id);
        if (!any) return known;
        // Levels come from the entry but the default from the catalog, so the default can be
        // missing from the levels: low and medium may arrive with a default of high.
        return {canonical(std::move(named)), known.default_effort};
    }
    // Other providers' entries are not read further; the model's name alone decides.
    return reasoning_profile_for(provider_id, model_id);
}

Result<ReasoningEffort> read_effort(json::TextReader& reader) { return read_effort_in(reader); }
Result<ReasoningEffort> read_effort(const json::Value& value) { return read_effort_in(value); }

Result<ReasoningProfile> read_reasoning_profile(const json::Value& value) {
    return json::read_record<ProfileFields>(value);
}

Result<ApiModel> read_api_model(const json::Value& value) {
    return finish_model(json::read_record<ModelFields>(value));
}

Result<ApiModel> read_api_model_text(std::string_view text) {
    return finish_model(
        json::read_whole_text(text, [](json::TextReader& r) { return json::read_record<ModelFields>(r); }));
}

std::string api_models_text(const std::vector<ApiModel>& models) {
    // The compact form a json::Writer gives, written directly: lists run to hundreds of models,
    // and only the texts among their fixed keys need escaping.
    std::string out;
    // A rough 96 bytes a model, only to save reallocations; longer names still fit because the
    // string grows.
    out.reserve(2 + models.size() * 96);
    out += '[';
    for (const ApiModel& m : models) {
        // The opening bracket is the first byte, so a longer text means that a model has already
        // been written.
        if (out.size() > 1) out += ',';
        out += R"({"slug":)";
        json::append_string(out, m.slug);
        out += R"(,"displayName":)";
        json::append_string(out, m.display_name);
        out += R"(,"reasoning":{"levels":[)";
        for (std::size_t i = 0; i < m.reasoning.levels.size(); ++i) {
            if (i > 0) out += ',';
            json::append_string(out, effort_text(m.reasoning.levels[i]));
        }
        out += R"(],"defaultEffort":)";
        if (m.reasoning.default_effort) json::append_string(out, effort_text(*m.reasoning.default_effort));
        else out += "null";
        // Closes the reasoning object, then the model.
        out += "}}";
    }
    out += ']';
    return out;
}

}  // namespace mirrowlane::ai
