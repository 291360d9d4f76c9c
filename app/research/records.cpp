/*
 * Converts research records at the command boundary: options are read from a parsed value or from
 * raw text through one shared field table, so both forms follow the same rules, and a result is
 * written back as a single JSON object.
 */
#include "app/research/records.hpp"

#include <array>

#include "core/json/decode.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::research {
namespace {

using json::Field;

// The table that json::read_record works from. The position of a name in `fields` is the case
// number in `read`, and also the place of the value in the array form, so a new option must be
// added at the same index in both, with the count of 8 raised in the array and the message.
struct OptionsFields {
    using Record = Options;
    static constexpr std::string_view expecting = "struct Options";
    static constexpr std::string_view length_expecting = "struct Options with 8 elements";
    static constexpr std::array<Field, 8> fields = {
        {{"depth"}, {"question"}, {"cardId"}, {"folderId"}, {"wider"}, {"deepResearch"}, {"expandAnswer"}, {"language"}}};
    template <class In>
    static Result<void> read(Options& o, std::size_t field, In& in) {
        auto text = [](auto& x) { return json::read_text(x); };
        switch (field) {
        case 0: o.depth = TRY(json::read_int<std::uint64_t>(in, "u64")); break;
        case 1: o.question = TRY(json::read_nullable(in, text)); break;
        case 2: o.cardId = TRY(json::read_nullable(in, text)); break;
        case 3: o.folderId = TRY(json::read_nullable(in, text)); break;
        case 4: o.wider = TRY(json::read_boolean(in)); break;
        case 5: o.deepResearch = TRY(json::read_boolean(in)); break;
        case 6: o.expandAnswer = TRY(json::read_boolean(in)); break;
        // Index 7, the language. The variant index is cast straight to Language, so the order of
        // kLanguageNames must match the enum.
        default: o.language = static_cast<Language>(TRY(json::read_variant_index(in, app::kLanguageNames))); break;
        }
        return {};
    }
};

}  // namespace

Result<Options> read_options(const json::Value& value) { return json::read_record<OptionsFields>(value); }

Result<Options> read_options_text(std::string_view text) {
    return json::read_whole_text(text, [](json::TextReader& r) { return json::read_record<OptionsFields>(r); });
}

std::string research_progress_json(const ResearchProgress& p) {
    std::string out = "{\"project\":";
    // The project view arrives as finished JSON text, so it is appended as it is instead of going
    // through the writer.
    out += store::project_view_to_json(p.project);
    // The view is written already; the rest follows it in the same object.
    std::string rest;
    json::Writer w(rest);
    w.begin_object();
    w.key("indexedFiles");
    w.integer(p.indexedFiles);
    w.key("indexedCards");
    w.integer(p.indexedCards);
    w.key("depth");
    w.integer(p.depth);
    w.key("model");
    w.string(p.model);
    w.key("effort");
    w.string(p.effort);
    w.key("focusId");
    if (p.focusId) w.string(*p.focusId);
    else w.null();
    w.key("pendingBranches");
    w.integer(p.pendingBranches);
    w.key("webSearchUnavailable");
    w.boolean(p.webSearchUnavailable);
    if (p.expansionError) {
        w.key("expansionError");
        w.string(*p.expansionError);
    }
    w.end_object();
    out += ',';
    // `rest` is a complete object of its own. Skipping its first character, the opening brace,
    // joins its keys to the project, and its closing brace ends the combined object:
    // {"project":…,"indexedFiles":….
    out.append(rest, 1);
    return out;
}

}  // namespace mirrowlane::research
