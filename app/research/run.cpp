/*
 * Carries one research request from its options to a saved map. run_research settles the model,
 * folder, starting cards and evidence, then hands a stage the instructions, the opening message
 * and pointers to its own locals. The stage returns a changed project, or leaves a fallback draft
 * that is applied when it fails. Only then is the view replaced, its dependency hashes refreshed
 * and the project committed, so an error before that point leaves the stored map as it was. Web
 * research is optional evidence for topics without a folder: most of its failures let the run go
 * on without it. The placement, guidance and focus rules are plain functions of the options and
 * two or three flags, which lets them be tested alone.
 */
#include "app/research/run.hpp"

#include <algorithm>
#include <map>

#include "app/ai_connections/ai_http.hpp"
#include "app/ai_connections/model_catalog.hpp"
#include "app/commands/command_support.hpp"
#include "app/projects/project_commands.hpp"
#include "app/research/stage.hpp"
#include "app/research/tools.hpp"
#include "core/ai/connection.hpp"
#include "core/ai/json_access.hpp"
#include "core/ai/providers/request_body.hpp"
#include "core/ai/responses.hpp"
#include "core/base/environment.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/json/writer.hpp"
#include "core/model/digests.hpp"
#include "core/model/hierarchy.hpp"
#include "core/prompts/prompts.hpp"
#include "core/research/draft.hpp"
#include "core/research/evidence.hpp"
#include "core/research/folder_index.hpp"
#include "core/research/tool_catalog.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::research {

namespace {

using json::Value;
using model::CardTree;
using model::Project;

// These texts go to the reporter as they stand, whichever language the options name; that setting
// governs the prompts and the cards.
constexpr std::string_view kPreparingBranches = "Подготавливаем ветки для исследования";
constexpr std::string_view kGatheringAnswer = "Модель собирает материал для ответа";
constexpr std::string_view kReviewingLeaves = "Модель изучает конечные карточки";
constexpr std::string_view kSavingMap = "Сохраняем карту";
// Given to the streamed request in openai_web_research only. It is spent before the stage's
// deadline is set, so it adds to the run's limit instead of using it up.
constexpr std::chrono::seconds kWebResearchLimit{240};
// Together with the summary length this bounds the prompt: at most 80 branches of 700 characters,
// or 56,000 characters of summaries.
constexpr std::size_t kKnownBranches = 80;
constexpr std::size_t kBranchSummary = 700;

bool has_no_child(const CardTree& tree, std::string_view id) { return model::tree_value(tree, id).empty(); }

// Card ids a new card may not take: every card's, but the overview's when the map is built anew.
IdSet existing_ids(const Project& project, std::uint64_t existing_levels) {
    // run_research passes zero levels for an empty map. The overview's id then stays free, so a
    // draft may supply the overview card itself; on an existing map that id is taken like the
    // others.
    IdSet ids;
    for (const model::Card& card : project.cards)
        if (existing_levels != 0 || card.id != project.rootCardId) ids.insert(card.id);
    return ids;
}

// Describes the starting branches to the model. The cap counts places in the list, so a branch
// whose card is not found is skipped and no later one takes its place.
Value known_branches(const BranchList& branches, const Project& project, const CardTree& tree) {
    Value out = Value::array();
    for (std::size_t i = 0; i < branches.size() && i < kKnownBranches; ++i) {
        const model::Card* card = model::find_card(project, branches[i].first);
        if (!card) continue;
        Value sources = Value::array();
        for (std::size_t s = 0; s < card->sources.size() && s < 3; ++s) sources.push_back(card->sources[s].path);
        Value entry = Value::object();
        // The card's own list of children is preferred when it has one; the tree is asked only
        // otherwise.
        entry["childCount"] = card->children ? card->children->size() : model::tree_value(tree, card->id).size();
        entry["id"] = card->id;
        entry["layerTitle"] = card->layerTitle ? Value(*card->layerTitle) : Value(nullptr);
        // Branch depths count from zero and levels from one: a branch at depth 0 is given as level
        // 1.
        entry["level"] = branches[i].second + 1;
        entry["sources"] = std::move(sources);
        // Cuts between whole characters, so a long Cyrillic body cannot end in half a UTF-8
        // sequence and spoil the JSON.
        entry["summary"] = std::string(cut_scalars(card->body, kBranchSummary));
        entry["title"] = card->title;
        out.push_back(std::move(entry));
    }
    return out;
}

// Follows sources.order, so the model sees the files in the collected order. A path with no loaded
// file is still listed, with a line count of 0.
Value file_list(const RepositorySources& sources) {
    Value out = Value::array();
    for (const std::string& path : sources.order) {
        Value entry = Value::object();
        auto file = sources.files.find(path);
        entry["lineCount"] = file == sources.files.end() ? 0 : file->second.lines.size();
        entry["path"] = path;
        out.push_back(std::move(entry));
    }
    return out;
}

// The errors a run without web sources would hide from the user: a refused credential, an
// exhausted quota or a rate limit, however the provider said it.
bool is_access_failure(const Error& error) {
    return error.kind() == ErrorKind::refused || error.kind() == ErrorKind::limited;
}

// Asks for web pages in one streamed request with a single user message, whose content is the
// request object written as JSON text. Failures come back unsorted; web_research decides which of
// them end the run.
Result<ai::WebResearch> openai_web_research(const ai::HttpTransport& transport,
                                            const ai::ResolvedConnection& connection, const ai::UsageTarget& target,
                                            const Value& request, const std::string& model, const std::string& effort) {
    const bool chatgpt = connection.kind == ai::ConnectionKind::chatgpt;
    Value input = Value::array();
    Value message = Value::object();
    message["content"] = json::to_text(request);
    message["role"] = "user";
    input.push_back(std::move(message));
    Value body = ai::responses_body(connection.kind, model, effort, prompts::prompt_section("web_research"),
                                    std::move(input), 5000);
    body["tools"] = Value::array({Value{{"type", "web_search"}}});
    // Makes the model call a tool, and web_search is the only one offered, so it cannot answer
    // from memory alone.
    body["tool_choice"] = "required";
    // The cap on searches is sent only with an API key connection; a ChatGPT connection gets the
    // body without this field.
    if (!chatgpt) body["max_tool_calls"] = 12;
    // Read back from the finished body, so the event reader and the request use the same name that
    // is sent.
    const std::string wire_model = TRY(ai::responses_model(body));
    // Collects the stream for output() below. The callback does nothing because progress during
    // the search is not shown, only the finished text and its citations are used.
    ai::ResponsesEvents events(chatgpt, wire_model, &target,
                               [](std::string_view, const Value&) -> Result<void> { return {}; });
    TRY(ai::stream_responses({&transport, chatgpt, connection.secret, kWebResearchLimit, &target}, body, wire_model, {},
                             [&](std::string_view chunk) { return events.feed(chunk); }));
    return ai::output_citations(TRY(events.output()));
}

// The folder the run reads: the one asked for, else the first one a source of the selected card
// lies in, else the first linked one.
Result<std::optional<store::ProjectFolder>> choose_folder(const store::ProjectView& view, const Options& options) {
    // An asked folder that is not linked ends the run. Falling back to another one would research
    // the wrong code without telling the user.
    if (options.folderId) {
        for (const auto& folder : view.folders)
            if (folder.id == *options.folderId) return std::optional(folder);
        return Error(std::string(kFolderNotLinked));
    }
    if (options.cardId && !view.folders.empty())
        if (const model::Card* card = model::find_card(view.project, *options.cardId))
            for (const model::Source& source : card->sources) {
                // A source without a folder id belongs to the folder called "primary".
                // run_research keeps the same convention when it leaves the id of that folder
                // unset on new sources.
                const std::string id = source.folderId.value_or("primary");
                for (const auto& folder : view.folders)
                    if (folder.id == id) return std::optional(folder);
            }
    // An empty optional is not an error: it makes the run a topic study, with no files and no tool
    // for reading them.
    if (view.folders.empty()) return std::optional<store::ProjectFolder>();
    return std::optional(view.folders.front());
}

// Dependency hashes recorded for the cards the run added or changed only: a card the run did
// not touch keeps the hashes that show it stale.
void refresh_changed_dependencies(Project& project, const Project& before) {
    // All hashes are taken before any card is updated, so a card can depend on one that stands
    // later in the list.
    std::map<std::string, std::string, std::less<>> hashes;
    for (const model::Card& card : project.cards) hashes.emplace(card.id, model::card_content_hash(card));
    for (model::Card& card : project.cards) {
        const model::Card* old = model::find_card(before, card.id);
        // An unchanged card is passed over. If card A depends on B and the run rewrote only B, A
        // keeps B's old hash, and the mismatch is what marks A as stale.
        if (old && *old == card) continue;
        // A dependency on a card that is not in the project is skipped, and a hash recorded for it
        // earlier stays in place.
        for (const std::string& id : card.dependsOn)
            if (auto hash = hashes.find(id); hash != hashes.end()) card.dependencyHashes[id] = hash->second;
    }
}

std::string effort_name(store::ReasoningEffort effort) { return std::string(store::effort_text(effort)); }

// The model and the reasoning a run asks for, from the settings.
struct RunModel {
    store::Preferences settings;
    std::string model;
    std::string effort;
};

// Settles the model and effort before any folder or network work, so a bad setting is reported at
// once. A blank model name falls back to the default.
Result<RunModel> run_model(app::AppState& state, const Options& options) {
    RunModel run;
    run.settings = TRY(store::read_preferences(state.store));
    run.model =
        app::non_empty_trimmed(std::string_view(run.settings.model)).value_or(std::string(store::kDefaultModel));
    // Deep research asks for high effort whatever the user's setting; the next step then turns the
    // request into an effort name for this provider and model.
    const std::string requested_effort = options.deepResearch ? "high" : effort_name(run.settings.effort);
    run.effort = app::effective_effort_name(state, run.settings.provider, run.model, requested_effort);
    // The connection commands accept OpenRouter's "vendor/model" names; so must research.
    const auto provider = ai::parse_provider(run.settings.provider);
    // A known provider applies its own naming rule, while an unknown one gets the plain rule.
    if (provider ? !ai::is_valid_model_name(*provider, run.model) : !ai::is_plain_model_name(run.model))
        return Error(std::string(kEnterModel));
    if (run.settings.provider == "offline") return Error(std::string(ai::kConnectAi));
    return run;
}

// The cards near the main answer a run expands, and the depth they already reach below it.
struct AnswerReach {
    model::CardDistances near;
    std::uint64_t present = 0;
};

// Without expansion the result stays empty and present stays 0, so the caller's subtraction leaves
// the full depth. With it, present is the greatest distance found: if the furthest card is 2 away
// and the depth asked is 3, one level remains to be built.
Result<AnswerReach> answer_reach(const Project& project, const CardTree& tree, const Options& options) {
    AnswerReach reach;
    if (!options.expandAnswer) return reach;
    if (!options.cardId || !model::find_card(project, *options.cardId)) return Error(std::string(kCardNotFound));
    reach.near = model::cards_near(tree, *options.cardId, options.depth);
    for (const auto& [id, distance] : reach.near) reach.present = std::max(reach.present, distance);
    return reach;
}

// Holds references only, so it may be built inside the call but must not be kept beyond the life
// of the project, tree and options.
struct StartInput {
    const Project& project;
    const CardTree& tree;
    const Options& options;
    const model::CardDistances& near;
    bool empty_map = false;
    bool single_card = false;
};

// The cards the run grows from: the leaves near an expanded answer; the overview of an empty
// map or of a single answer; every leaf when no card is chosen; else the chosen card, or its
// parent when the run goes wider.
Result<std::vector<std::string>> starting_cards(const StartInput& in) {
    const Options& options = in.options;
    std::vector<std::string> starting;
    // Tested first because an expansion always has a cardId too and would otherwise be taken for a
    // run on one chosen card.
    if (options.expandAnswer) {
        for (const auto& [id, distance] : in.near)
            if (has_no_child(in.tree, id)) starting.push_back(id);
    } else if (!options.cardId) {
        // A single answer grows from the overview even on a filled map; starting from every leaf
        // would ask for many cards at once.
        if (in.empty_map || in.single_card) starting.push_back(in.project.rootCardId);
        else
            for (const auto& [id, depth] : in.tree.depths)
                if (has_no_child(in.tree, id)) starting.push_back(id);
    } else if (in.empty_map) {
        starting.push_back(in.project.rootCardId);
    } else {
        const model::Card* card = model::find_card(in.project, *options.cardId);
        if (!card) return Error(std::string(kCardNotFound));
        // A card can be in the project yet unreachable in the tree. Such a card has no level to
        // grow from, so it is refused before the wider branch looks for its parent.
        if (!in.tree.depths.contains(card->id)) return Error(std::string(kCardNotConnected));
        if (options.wider) starting.push_back(TRY(card_level(in.project, in.tree, *card))->id);
        else starting.push_back(card->id);
    }
    return starting;
}

struct WebAsk {
    const Project& project;
    const Options& options;
    const std::optional<std::string>& question;
    const RunModel& run;
};

// Web pages for deep research on a topic: none when the provider could not search or found
// nothing, which the progress says.
Result<std::optional<Evidence>> ask_the_web(app::AppState& state, ProgressReporter& progress, const WebAsk& ask) {
    // Sits between the 2 and the 8 that run_research reports around this call. The reporter drops
    // lower percents, so a step added here must stay within that gap.
    progress.report(4, kFindingWebSources);
    const Options& options = ask.options;
    const model::Card* selected = options.cardId ? model::find_card(ask.project, *options.cardId) : nullptr;
    Value web_request = Value::object();
    web_request["focus"] = selected ? Value(model::layer_label(*selected)) : Value(nullptr);
    web_request["language"] = options.language == Language::en ? "English" : "Russian";
    web_request["question"] = ask.question ? Value(*ask.question) : Value(nullptr);
    // A project without a topic is searched for by its title.
    web_request["topic"] = ask.project.topic.value_or(ask.project.title);
    std::optional<Evidence> web = TRY(web_research(state, web_request, ask.run.model, ask.run.settings));
    if (!web) progress.report(6, kWithoutWebSources);
    return web;
}

struct InstructionInput {
    const Project& project;
    const Options& options;
    const Value& known;  // known_branches
    const std::vector<std::string>& starting;
    std::uint64_t levels = 0;
    std::uint64_t rounds = 0;
    bool single_card = false;
    bool empty_map = false;
    bool folder = false;
    bool web = false;
};

// Fills one of two prompt templates. The title, the branches and the starting ids go in as JSON
// text, so quotes or line breaks inside a title cannot be mistaken for the prompt's own wording.
std::string research_instructions(const InstructionInput& in) {
    const bool english = in.options.language == Language::en;
    const std::string title_json = json::to_text(Value(in.project.title));
    const std::string known = json::to_text(in.known);
    Value starting_json = Value::array();
    for (const std::string& id : in.starting) starting_json.push_back(id);
    const std::string starting_text = json::to_text(starting_json);
    const std::string levels_text = std::to_string(in.levels);
    const std::string rounds_text = std::to_string(in.rounds);
    // May be empty, when the run is not deep research. The placeholder is then filled with
    // nothing, and no section is looked up under an empty name.
    const std::string_view guidance = guidance_section(in.options.deepResearch, in.folder, in.web);
    return prompts::fill_prompt(
        in.single_card ? "research_single" : "research",
        {{"language", english ? "English" : "Russian"},
         {"evidence", prompts::prompt_section(in.folder ? "research_evidence_repository" : "research_evidence_topic")},
         {"guidance", guidance.empty() ? std::string_view() : prompts::prompt_section(guidance)},
         {"card_reference_writing", prompts::prompt_section("card_reference_writing")},
         {"project_title", title_json},
         {"root_id", in.project.rootCardId},
         {"known_branches", known},
         {"placement", prompts::prompt_section(placement_section(in.options, in.single_card, in.empty_map))},
         {"starting_card_ids", starting_text},
         {"depth", levels_text},
         {"max_direct_branches", "6"},
         {"rounds", rounds_text}});
}

struct OpeningInput {
    const Project& project;
    const Options& options;
    const RepositorySources& sources;
    const Value& initial;  // what read_sources returned for the first excerpts
    const std::optional<std::string>& question;
    const std::optional<Evidence>& web;
};

// The user's message that opens the stage's conversation.
Value opening_message(const OpeningInput& in) {
    const Options& options = in.options;
    Value opening = Value::object();
    opening["files"] = file_list(in.sources);
    // The caller starts with an empty list under "files", so a run without a folder sends an empty
    // list here. Null appears only when the reading result carries no such key.
    opening["initialEvidence"] = in.initial.contains("files") ? in.initial["files"] : Value(nullptr);
    // An expanded answer's card was found before the run began.
    const model::Card* answer =
        options.expandAnswer && options.cardId ? model::find_card(in.project, *options.cardId) : nullptr;
    opening["mainAnswer"] = answer ? Value(answer->body) : Value(nullptr);
    opening["question"] = in.question ? Value(*in.question) : Value(nullptr);
    // Only the id is sent; the card's title and summary reach the model through the known branches
    // when it is among the starting cards.
    opening["selectedCard"] = options.cardId ? Value(*options.cardId) : Value(nullptr);
    opening["topic"] = in.project.topic ? Value(*in.project.topic) : Value(nullptr);
    opening["webEvidence"] = in.web ? evidence_json(*in.web) : Value(nullptr);
    Value message = Value::object();
    message["content"] = json::to_text(opening);
    message["role"] = "user";
    return message;
}

// The card the page selects after a run that grew one card of an existing map: the first new
// child of the card it grew from.
std::optional<std::string> new_focus(const Project& next, const Project& before, const std::string& grown) {
    const model::Card* parent = model::find_card(next, grown);
    if (!parent) return std::nullopt;
    // Built afresh from the new project, because the tree made during preparation knows nothing of
    // the added cards.
    const CardTree next_tree = model::card_tree(next, true);
    for (const std::string& child : model::tree_value(next_tree, parent->id))
        if (!model::find_card(before, child)) return child;
    return std::nullopt;
}

}  // namespace

// The order of the tests is the rule. Expansion wins over everything, and an empty map wins over a
// chosen card: wider on an empty map still gives the start section, in line with the plan, which
// drops wider there too.
std::string_view placement_section(const Options& options, bool single_card, bool empty_map) {
    if (options.expandAnswer) return "research_placement_expand_answer";
    if (single_card && empty_map) return "research_single_start";
    if (single_card) return "research_single_followup";
    if (empty_map) return "research_placement_start";
    if (!options.cardId) return "research_placement_extend";
    if (options.wider) return "research_placement_wider";
    return "research_placement_deeper";
}

// A folder outranks web evidence, since run_research searches the web only when there is no
// folder. The last choice is deep research whose search brought nothing.
std::string_view guidance_section(bool deep_research, bool folder, bool web_evidence) {
    if (!deep_research) return {};
    if (folder) return "research_repository_deep";
    return web_evidence ? "web_citations" : "research_topic_deep";
}

// True when the run grows from one known card, so that a first new child can be named. Extending
// every leaf has no such parent, and an expansion keeps the page on the answer being expanded.
bool focuses_new_child(const Options& options, bool single_card, bool empty_map) {
    return !options.expandAnswer && (options.cardId || (single_card && !empty_map));
}

std::chrono::milliseconds research_limit() {
    return shortened_limit(kResearchLimit, "MIRROWLANE_TEST_RESEARCH_LIMIT_MS");
}

// Has three outcomes: evidence, an empty optional when the run can go on without it, or an error
// that must stop it. Effort is requested as high here regardless of the saved setting.
Result<std::optional<Evidence>> web_research(app::AppState& state, const Value& request, const std::string& model,
                                             const store::Preferences& settings) {
    app::AiAccess access = app::ai_access(state);
    const ai::ResolvedConnection connection = TRY(ai::resolve_ai_connection(access.context(), settings.provider));
    const std::string effort = app::effective_effort_name(state, settings.provider, model, "high");
    const ai::UsageTarget target{ai::credential_key(connection.secret), &state.ai_usage};
    const bool chatgpt = connection.kind == ai::ConnectionKind::chatgpt;
    // OpenAI connections, by key or through ChatGPT, use the streamed request above; other
    // providers go through request_web_research. Both give the same result type, so the sorting of
    // failures below is shared.
    Result<ai::WebResearch> found =
        connection.kind == ai::ConnectionKind::openai_key || chatgpt
            ? openai_web_research(access.transport, connection, target, request, model, effort)
            : ai::request_web_research(access.transport, {}, target,
                                       {connection.family(), model, effort, connection.credential(), request});
    if (!found) {
        // Input that is too long is returned as an error, not treated as a search that found
        // nothing.
        if (found.error().kind() == ErrorKind::too_long) return std::move(found).error();
        if (is_access_failure(found.error())) return std::move(found).error();
        // Other failures, such as a broken connection, count as no web sources, and the caller
        // tells the user so.
        return std::optional<Evidence>();
    }
    // Both parts are needed: notes without citations give the cards nothing to cite, so they count
    // as nothing found.
    if (trim_white_space(found->notes).empty() || found->citations.empty()) return std::optional<Evidence>();
    return std::optional(Evidence{std::move(found->notes), std::move(found->citations)});
}

// The state and progress pointers must be set, as they are used at once; preview may be null. The
// view belongs to this call, and its project is replaced only after the stage has succeeded or its
// fallback has been applied.
Result<ResearchProgress> run_research(ResearchRequest request) {
    app::AppState& state = *request.state;
    const Options& options = request.options;
    ProgressReporter& progress = *request.progress;
    store::ProjectView& view = request.view;
    const bool english = options.language == Language::en;

    // Preparation: the options, the model, the folder and the cards the run grows from.
    if (options.depth < 1 || options.depth > 10) return Error(std::string(kDepthRange));
    const RunModel run = TRY(run_model(state, options));
    const std::string& model = run.model;
    const std::string& effort = run.effort;
    const std::uint64_t rounds = options.deepResearch ? 16 : 10;
    const std::optional<store::ProjectFolder> folder = TRY(choose_folder(view, options));
    const std::optional<std::string> question = TRY(check_message_length(options.question));
    const bool empty_map = model::is_empty_map(view.project);
    // Depth 1 means one answer card, except for an expansion, where depth counts levels below the
    // answer.
    const bool single_card = options.depth == 1 && !options.expandAnswer;
    std::optional<app::PreviewSink> preview;
    // Only a single answer is previewed: its "body" is one text that can be shown as it arrives,
    // while a run with many cards has no such text.
    if (single_card && request.preview) preview.emplace(*request.preview, "body");
    if (empty_map && options.expandAnswer) return Error(std::string(kCreateMainAnswer));
    // With no folder and no question, an empty map gives the model nothing to research. On a
    // filled map the question may be absent, since the existing cards set the subject.
    if (empty_map && !folder && !question) return Error(std::string(kEnterQuestion));
    // Question cards are part of this tree only when a card is chosen, since that card may itself
    // be one or hang below one.
    const CardTree tree = model::card_tree(view.project, options.cardId.has_value());
    const AnswerReach reach = TRY(answer_reach(view.project, tree, options));
    // The map already reaches the depth asked for, so the run ends before any request is made.
    // This also protects the unsigned subtraction in the plan: with present 4 and depth 3 it would
    // wrap round to a huge number. Runs that are not expansions have present 0 and pass by.
    if (reach.present >= options.depth) {
        progress.report(100, kMapReady);
        ResearchProgress done{view, 0, 0, model::card_tree_depth(tree), model, effort};
        return done;
    }
    const std::vector<std::string> starting =
        TRY(starting_cards({view.project, tree, options, reach.near, empty_map, single_card}));
    // The levels to build are what is still lacking: depth 3 with 2 levels present gives 1. Wider
    // counts only with a chosen card on a filled map, the same case in which starting_cards picks
    // the parent.
    const ResearchPlan plan{starting, options.depth - reach.present, empty_map,
                            options.wider && options.cardId.has_value() && !empty_map, single_card};
    progress.report(2, kPreparingBranches);

    // The evidence: web pages for deep research on a topic, the folder's files.
    std::optional<Evidence> web;
    bool web_unavailable = false;
    if (options.deepResearch && !folder) {
        web = TRY(ask_the_web(state, progress, {view.project, options, question, run}));
        web_unavailable = !web;
    }
    // Shared with the workspace below, so the file contents stay alive for the tool that reads
    // them.
    auto sources = std::make_shared<RepositorySources>();
    if (folder) {
        *sources = TRY(collect_repository_sources(folder->path));
        if (folder->id != "primary") sources->folderId = folder->id;
    }
    // With a card chosen, the tree above already holds the question cards.
    std::optional<CardTree> whole_tree;
    // Refers either to the tree above or to the one kept in whole_tree. The stage receives its
    // address, so whole_tree must stay in this scope even though it is not used by name again.
    const CardTree& levels_tree = options.cardId ? tree : whole_tree.emplace(model::card_tree(view.project, true));
    const std::uint64_t existing_levels = empty_map ? 0 : model::card_tree_depth(tree);
    // The limit counts question cards, unlike existing_levels when no card is chosen. A tree 3
    // levels deep with depth 2 may grow to 5; the floor of 1 gives a map with no levels room for
    // its overview.
    const std::uint64_t level_limit = std::max<std::uint64_t>(1, model::card_tree_depth(levels_tree)) + options.depth;
    IdSet existing = existing_ids(view.project, existing_levels);
    const BranchList branches = branch_list(tree, starting);
    const std::vector<SourceRange> first_reads = select_research_sources(view.project, branches, *sources);

    // Instructions and the opening message.
    const std::string instructions =
        research_instructions({view.project, options, known_branches(branches, view.project, tree), starting,
                               plan.levels, rounds, single_card, empty_map, folder.has_value(), web.has_value()});
    // Records which ranges have been read. The first excerpts are entered here before the stage
    // starts, so the file count shown to the user includes them.
    ResearchWorkspace workspace{{}, sources, {}, 0};
    Value initial = Value{{"files", Value::array()}};
    // Must run before the opening message is built, which carries these excerpts, and before the
    // counts are set just after it.
    if (folder) initial = TRY(read_sources(workspace, first_reads));
    std::vector<Value> conversation{opening_message({view.project, options, *sources, initial, question, web})};
    progress.report(8, single_card ? kGatheringAnswer : kReviewingLeaves);
    progress.set_counts(0, workspace.readRanges.size());

    app::AiAccess access = app::ai_access(state);
    const ai::ResolvedConnection connection = TRY(ai::resolve_ai_connection(access.context(), run.settings.provider));
    std::vector<Value> tools = TRY(research_tools(options.deepResearch && folder.has_value(), single_card));
    // With no folder there are no files, so the reading tool is withdrawn. This happens before
    // finalTools is derived below, which keeps both lists in agreement.
    if (!folder) tools = drop_read_sources(std::move(tools));

    // The stage, within the run's time limit.
    std::optional<FallbackDraft> fallback;
    // Most of its members point at locals of this function, such as the conversation, workspace,
    // plan and trees. They must be declared outside it and left in place until run_research_stage
    // returns.
    ResearchStage stage;
    stage.rounds = rounds;
    stage.deepResearch = options.deepResearch;
    stage.english = english;
    stage.progress = &progress;
    stage.fallbackDraft = &fallback;
    stage.conversation = &conversation;
    stage.singleCard = single_card;
    stage.transport = &access.transport;
    stage.usage = &state.ai_usage;
    stage.connection = connection;
    stage.model = model;
    stage.effort = effort;
    stage.instructions = instructions;
    stage.finalTools = research_tool_group(final_phase_tools(tools), connection.kind);
    stage.tools = research_tool_group(tools, connection.kind);
    stage.preview = preview ? &*preview : nullptr;
    stage.workspace = &workspace;
    if (folder) stage.repositoryFolder = folder->path;
    stage.plan = &plan;
    // The set is moved away here; nothing after this line may read it.
    stage.existingIds = std::move(existing);
    stage.emptyMap = empty_map;
    stage.project = &view.project;
    stage.projectTree = &levels_tree;
    stage.existingLevels = existing_levels;
    stage.levelLimit = level_limit;
    // Set last, so collecting files and searching the web do not eat into the time the stage is
    // given.
    stage.deadline = std::chrono::steady_clock::now() + research_limit();
    auto outcome = run_research_stage(stage);
    if (!outcome) {
        // With a saved draft, any stage error gives way to it: the user gets the cards finished so
        // far, with the branches still pending counted. Without one, the error is returned and
        // nothing is saved.
        if (!fallback) return std::move(outcome).error();
        // The draft is applied to the project as it was before the run, with the same limits and
        // tree the stage had. If it does not apply, that error ends the run.
        AppliedDraft applied = TRY(apply_research_draft(fallback->cards, view.project,
                                                        {*sources, workspace.readRanges, existing_levels, level_limit,
                                                         stage.repositoryFolder, english, &levels_tree}));
        outcome =
            StageOutcome{std::move(applied.project), applied.levels, fallback->cards.size(), fallback->pendingBranches};
    }

    // Completion.
    const std::uint64_t files = workspace.readRanges.size();
    progress.set_counts(outcome->cards, files);
    progress.report(98, kSavingMap);
    // A full copy, because view.project is overwritten below while the focus, the change check and
    // the hashes still need the old cards.
    const Project before = view.project;
    Project next = std::move(outcome->project);
    std::optional<std::string> focus;
    // The starting list can be empty, so it is checked before front() is taken. When the rule
    // holds, the first entry is the card the run grew from.
    if (!starting.empty() && focuses_new_child(options, single_card, empty_map))
        focus = new_focus(next, before, starting.front());
    if (web) research_sources_footer(*web, next, empty_map, before, english);
    // A finished stage that added nothing leaves the map as it was: nothing to save.
    if (outcome->cards == 0 && next == before) {
        progress.report(100, kMapReady);
        return ResearchProgress{view,           0, 0, model::card_tree_depth(tree), model, effort, std::nullopt, 0,
                                web_unavailable};
    }
    view.project = std::move(next);
    // Must follow the footer and every other change to the text: hashes taken earlier would not
    // match the saved cards, which would look stale at once.
    refresh_changed_dependencies(view.project, before);
    std::optional<store::CardPromptInput> prompt;
    // The question is stored with the chosen card, or with the overview when none was chosen or
    // the map was empty. For a wider run that is still the chosen card, not the parent the new
    // cards hang from.
    if (question)
        prompt = store::CardPromptInput{empty_map || !options.cardId ? view.project.rootCardId : *options.cardId,
                                        store::CardPromptKind::research, *question};
    // The earlier project is handed over only when the map was empty. A failed commit returns
    // here, before the project is remembered as the last one and before 100 percent is reported.
    TRY(store::commit_project(state.store, view, prompt, empty_map ? &before : nullptr, request.change));
    TRY(app::remember_last_project(state, view.project.projectId));
    progress.report(100, kMapReady);
    ResearchProgress result{view,   files, outcome->cards,           outcome->levels, model,
                            effort, focus, outcome->pendingBranches, web_unavailable};
    return result;
}

// Grows an existing answer by building the options for run_research. No question or folder is set,
// so the folder follows the answer card's sources and no prompt is stored. The preview is null
// because an expansion is never a single-card run. Depth counts from the answer card, so levels
// already present are not built again.
Result<ResearchProgress> expand_main_answer(store::ProjectView view, std::string answer_card, app::AppState& state,
                                            ProgressReporter& progress, std::uint64_t depth, bool deep_research,
                                            Language language, const store::Change* change) {
    Options options;
    options.depth = depth;
    options.cardId = std::move(answer_card);
    options.deepResearch = deep_research;
    options.expandAnswer = true;
    options.language = language;
    return run_research({std::move(view), options, &state, &progress, nullptr, change});
}

}  // namespace mirrowlane::research
