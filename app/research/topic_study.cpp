/*
 * Turns a question about a card into new cards on the map. topic_study rejects bad requests before
 * any model work, gathers web evidence if asked, has the model write a draft, applies it to the
 * project in memory and commits the result. A deeper request with a question or selection takes
 * two steps: one answer card is saved first, then expand_main_answer grows the remaining layers
 * under it, so a failed expansion still leaves the answer. The readers build the input record from
 * JSON, and topic_progress_json writes the outcome.
 */
#include "app/research/topic_study.hpp"

#include <array>

#include "app/ai_connections/model_call.hpp"
#include "app/layer_icons/layer_icons.hpp"
#include "app/research/run.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/json/decode.hpp"
#include "core/json/writer.hpp"
#include "core/model/hierarchy.hpp"
#include "core/prompts/prompts.hpp"
#include "core/research/records.hpp"
#include "core/research/topic_request.hpp"
#include "core/research/web_sources.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::research {
namespace {

using json::Field;
using json::Value;

constexpr std::string_view kPreparingTopic = "Подготавливаем контекст темы";
constexpr std::string_view kWritingFullAnswer = "Модель готовит полный ответ";
constexpr std::string_view kDraftingTopicCards = "Модель составляет карточки по вопросу";
constexpr std::string_view kSavingTopicCards = "Сохраняем карточки темы";
constexpr std::string_view kTopicCardsReady = "Карточки готовы";
constexpr std::string_view kTopicSchemaName = "fernhold_topic";
constexpr std::string_view kAnalysisGuidance =
    "Analyze prerequisites, alternative approaches, likely pitfalls and validation before writing the answer.";
constexpr std::uint32_t kSingleCardTokens = 8000;
constexpr std::uint32_t kTopicMapTokens = 16000;

struct TopicInputFields {
    using Record = TopicInput;
    static constexpr std::string_view expecting = "struct TopicInput";
    static constexpr std::string_view length_expecting = "struct TopicInput with 7 elements";
    // A field's position here is the number read receives, so a change of order must be made in
    // the switch as well, and a new field also changes the length text above.
    static constexpr std::array<Field, 7> fields = {{{"cardId", true, false},
                                                     {"question", false, false},
                                                     {"selection", false, false},
                                                     {"direction", true, false},
                                                     {"depth"},
                                                     {"deepResearch"},
                                                     {"language"}}};
    template <class In>
    static Result<void> read(TopicInput& t, std::size_t field, In& in) {
        switch (field) {
        case 0: t.cardId = TRY(json::read_text(in)); break;
        case 1: t.question = TRY(json::read_nullable(in, [](auto& x) { return json::read_text(x); })); break;
        case 2: t.selection = TRY(json::read_text(in)); break;
        case 3:
            // The index of the matched name is cast straight to the enum, so the names must stand
            // in the enum's order; the language below follows the same rule.
            t.direction = static_cast<TopicDirection>(TRY(json::read_variant_index(in, kTopicDirectionNames)));
            break;
        case 4: t.depth = TRY(json::read_int<std::uint64_t>(in, "u64")); break;
        case 5: t.deepResearch = TRY(json::read_boolean(in)); break;
        default: t.language = static_cast<Language>(TRY(json::read_variant_index(in, app::kLanguageNames))); break;
        }
        return {};
    }
};

IconNames icon_names() {
    IconNames names;
    for (const auto& [name, label] : app::layer_icon_catalog()) names.insert(name);
    return names;
}

}  // namespace

Result<TopicInput> read_topic_input(const Value& value) { return json::read_record<TopicInputFields>(value); }

Result<TopicInput> read_topic_input_text(std::string_view text) {
    return json::read_whole_text(text, [](json::TextReader& r) { return json::read_record<TopicInputFields>(r); });
}

std::string topic_progress_json(const TopicProgress& p) {
    // The project arrives as finished JSON text, so this object is opened by hand and the other
    // keys are written as a second object to be joined on.
    std::string out = "{\"project\":";
    out += store::project_view_to_json(p.project);
    std::string rest;
    json::Writer w(rest);
    w.begin_object();
    w.key("cardId");
    w.string(p.cardId);
    w.key("added");
    w.integer(p.added);
    w.key("webSearchUnavailable");
    w.boolean(p.webSearchUnavailable);
    // The key is left out, not written as null, when the expansion succeeded or was not asked for.
    if (p.expansionError) {
        w.key("expansionError");
        w.string(*p.expansionError);
    }
    w.key("pendingBranches");
    w.integer(p.pendingBranches);
    w.end_object();
    out += ',';
    // Skips the second object's opening brace: {"cardId":"a"} is added as "cardId":"a"} after the
    // comma, and its closing brace ends the joined object.
    out.append(rest, 1);
    return out;
}

Result<TopicProgress> topic_study(TopicRequest request) {
    app::AppState& state = *request.state;
    store::ProjectView& view = request.view;
    // A reference into the request's view, so applying the draft changes the very view that is
    // committed and returned.
    model::Project& project = view.project;
    const bool english = request.language == Language::en;

    // Checks that need no model.
    const std::optional<std::string> question = TRY(check_message_length(request.question));
    const std::string selection(trim_white_space(request.selection));
    if (request.depth < 1 || request.depth > 10) return Error(std::string(kDepthRange));
    // Depth 3 with a question asks for one answer card first and then 2 layers under it. Depth 3
    // with neither question nor selection asks for a map of 3 layers in one request, and depth 1
    // is a single card either way.
    const bool expansion = request.depth >= 2 && (question || !selection.empty());
    const bool single = request.depth == 1 || expansion;
    const std::uint64_t depth = single ? 1 : request.depth;
    const TopicDirection direction = request.direction;
    if (direction == TopicDirection::start && !question) return Error(std::string(kEnterQuestion));
    // The limit counts Unicode characters, not bytes, so Cyrillic text is allowed the same length
    // as Latin.
    if (count_scalars(selection) > kSelectionLimit) return Error(std::string(kShortenQuestion));
    if (!view.folders.empty() && !project.topic) return Error(std::string(kProjectLinkedToSources));

    // With an expansion to follow, this part gets the range from 0 to 40 and the second reporter
    // takes 40 to 100.
    ProgressReporter progress(*request.progress, 0, expansion ? 40 : 100);
    progress.report(8, kPreparingTopic);

    // The anchor, the container and what the model is shown of them.
    const model::CardTree tree = model::card_tree(project, true);
    // The container and anchor pointers serve only to prepare the requests. Applying the draft
    // adds cards to the project and could move the ones they point to, so they must not be used
    // after it.
    const model::Card* container = TRY(topic_map_guard(project, tree, request.cardId, direction));
    const model::Card* anchor = model::find_card(project, request.cardId);
    if (!anchor) return Error(std::string(model::kCardNotFound));
    std::vector<TopicDirection> allowed;
    const model::Card* wider = nullptr;
    // Only the automatic direction leaves a choice to the model: deeper is offered each time,
    // wider only when a wider container exists. For a fixed direction the list stays empty.
    if (direction == TopicDirection::automatic) {
        wider = wider_container(project, tree, request.cardId);
        allowed.push_back(TopicDirection::deeper);
        if (wider) allowed.push_back(TopicDirection::wider);
    }
    Value input =
        topic_prompt_input(project, tree, {question, direction, depth, english, selection}, *anchor, *container, wider);

    const store::Preferences settings = TRY(store::read_preferences(state.store));

    // Web evidence for deep research.
    std::optional<Evidence> web;
    bool web_unavailable = false;
    if (request.deepResearch) {
        progress.report(10, kFindingWebSources);
        Value web_request = Value::object();
        web_request["focus"] = model::layer_label(*anchor);
        web_request["language"] = english ? "English" : "Russian";
        web_request["question"] = question ? Value(*question) : Value(nullptr);
        web_request["selection"] = selection;
        web_request["topic"] = project.topic.value_or(project.title);
        // An error here ends the study before anything is saved, while an empty result only sets
        // the flag and lets the run go on without pages.
        web = TRY(web_research(state, web_request, settings.model, settings));
        if (web) {
            input["webEvidence"] = evidence_json(*web);
        } else {
            progress.report(18, kWithoutWebSources);
            web_unavailable = true;
        }
    }
    // Stays empty for ordinary runs. The citation rules are given only when there are pages to
    // cite; a deep run without them gets the analysis guidance instead.
    std::string_view guidance;
    if (web) guidance = prompts::prompt_section("web_citations");
    else if (request.deepResearch) guidance = kAnalysisGuidance;

    // The one request.
    app::ModelCall call;
    call.schema_name = std::string(kTopicSchemaName);
    call.schema = json::to_text(topic_answer_schema(single, allowed, icon_names()));
    call.instructions =
        prompts::fill_prompt(single ? "topic_single" : "topic",
                             {{"card_reference_writing", prompts::prompt_section("card_reference_writing")},
                              {"guidance", guidance}});
    call.input = json::to_text(input);
    call.max_output_tokens = single ? kSingleCardTokens : kTopicMapTokens;
    if (request.deepResearch) call.effort = "high";
    // Declared outside the condition because the call holds a pointer to it, which must stay valid
    // until the model call returns.
    std::optional<app::PreviewSink> preview;
    if (single && request.preview) {
        preview.emplace(*request.preview, "summary");
        call.preview = &*preview;
    }
    call.preferences = &settings;
    progress.report(22, single ? kWritingFullAnswer : kDraftingTopicCards);
    const std::string answer = TRY(app::run_model_call(state, call));

    // Both answer forms end up as the same Draft, so the steps after this need not know which one
    // was requested.
    Draft draft;
    if (single) {
        auto read = read_single_card_draft(answer);
        if (!read) return std::move(read).error().context(std::string(kInvalidSingleAnswer));
        draft = draft_from_single_card(std::move(*read), direction);
    } else {
        auto read = read_topic_draft(answer);
        if (!read) return std::move(read).error().context(std::string(kInvalidTopicMap));
        draft = std::move(*read);
    }

    // Applied to the map in memory, then saved once.
    std::optional<model::Project> baseline;
    // The copy must be taken before the draft changes the project, as the save receives it as the
    // state before the run. Other directions pass null.
    if (direction == TopicDirection::start) baseline = model::clone_project(project);
    // Read before the draft is applied: with 12 cards on the map it is 12, the index where new
    // cards begin for the sources footer.
    const std::size_t first_new = project.cards.size();
    AppliedTopic applied =
        TRY(apply_topic_draft(project, {request.cardId, depth, english, direction}, std::move(draft), icon_names()));
    // The map as applied was checked; sources written under its cards change it, and the save
    // checks it again.
    std::optional<model::ValidatedText> checked;
    if (web)
        topic_sources_footer(*web, project.cards, first_new, direction == TopicDirection::start, applied.focusId,
                             english);
    else checked = std::move(applied.checked);
    progress.set_counts(applied.added, 0);
    progress.report(95, kSavingTopicCards);
    std::optional<store::CardPromptInput> prompt;
    // A run started from a selection alone has no question, so no prompt is saved with it.
    if (question) prompt = store::CardPromptInput{request.cardId, store::CardPromptKind::research, *question};
    // If the save fails, the function returns here, and no expansion is started on an unsaved
    // answer.
    TRY(store::commit_project(state.store, view, prompt, baseline ? &*baseline : nullptr, request.change,
                              std::move(checked)));
    progress.report(100, kTopicCardsReady);

    TopicProgress result{view, applied.focusId, applied.added, web_unavailable};
    if (!expansion) return result;

    // The answer card grows the layers asked for beyond it.
    ProgressReporter second(*request.progress, 40, 100);
    // The expansion gets its own copy of the view, so the saved answer in result stays intact if
    // it fails. One layer already exists, hence depth 3 asks for 2 more.
    auto expanded = expand_main_answer(clone_project_view(result.project), applied.focusId, state, second,
                                       request.depth - 1, request.deepResearch, request.language, request.change);
    // The answer card is already committed, so this failure is reported inside a successful result
    // and the bar still reaches its end.
    if (!expanded) {
        result.expansionError = expanded.error().message();
        second.report(100, english ? kMainAnswerSavedEn : kMainAnswerSavedRu);
        return result;
    }
    result.project = std::move(expanded->project);
    // Adds to the answer card already counted: 1 card and 6 from the expansion give 7.
    result.added += expanded->indexedCards;
    result.pendingBranches = expanded->pendingBranches;
    // The flag stays set if either step went without web sources.
    result.webSearchUnavailable = result.webSearchUnavailable || expanded->webSearchUnavailable;
    return result;
}

}  // namespace mirrowlane::research
