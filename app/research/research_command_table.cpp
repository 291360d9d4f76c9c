/*
 * Runs the research commands and decides which engine handles a request. Each command takes the
 * operation lock, begins one assistant change, loads or creates the project and passes the state,
 * the channels and that change down to the run. A project without folders and with an empty map
 * can go to topic_study; other requests go to run_research, either once or as a main answer
 * followed by an expansion. The registered handlers turn the outcome into a JSON reply.
 */
#include "app/research/research_command_table.hpp"

#include "app/ai_connections/model_catalog.hpp"
#include "app/commands/command_support.hpp"
#include "app/commands/dispatch.hpp"
#include "app/projects/project_commands.hpp"
#include "app/research/run.hpp"
#include "app/research/topic_study.hpp"
#include "core/base/text.hpp"
#include "core/model/hierarchy.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::research {

// Picks one of three paths: a topic study, a main answer with its expansion, or a single run. TRY
// returns the first error at once, which also releases the lock.
Result<ResearchProgress> research_project(app::AppState& state, const std::optional<std::string>& id,
                                          const Options& options, const platform::Channel& on_progress,
                                          const platform::Channel& on_preview) {
    app::OperationScope scope(state.operation_lock);
    store::Change change =
        store::begin_change(state.store, model::OperationKind::assistant, app::signed_in_author(state));
    store::ProjectView view;
    if (id) {
        // Visibility is checked before loading, so a project linked through another account is
        // refused before any of it is read.
        TRY(app::check_project_visible(state, *id));
        view = TRY(store::load_editable_project(state.store, *id));
    } else {
        view.project = TRY(app::new_project(std::nullopt, options.language));
    }
    // Checked after the project is loaded, so an unknown project is reported ahead of a bad depth.
    // From here on depth is 1 to 10, which `depth - 1` below relies on.
    if (options.depth < 1 || options.depth > 10) return Error(std::string(kDepthRange));

    // Both flags are worked out before `view` is moved into a request.
    const bool empty_map = model::is_empty_map(view.project);
    // A topic starts only from nothing: no folder, no cards beyond the fresh root, and no option
    // that refers to existing material. A question alone does not rule it out.
    const bool topic = view.folders.empty() && !options.folderId && empty_map && !options.cardId &&
                       !options.expandAnswer && !options.wider;
    if (topic) {
        const store::Preferences settings = TRY(store::read_preferences(state.store));
        TopicRequest request;
        request.view = std::move(view);
        // Read from the request, because `view` was moved away on the line before.
        request.cardId = request.view.project.rootCardId;
        request.question = options.question;
        request.depth = options.depth;
        request.deepResearch = options.deepResearch;
        request.language = options.language;
        request.direction = TopicDirection::start;
        request.state = &state;
        request.progress = &on_progress;
        request.preview = &on_preview;
        request.change = &change;
        TopicProgress studied = TRY(topic_study(std::move(request)));
        TRY(app::remember_last_project(state, studied.project.project.projectId));
        ResearchProgress result;
        // The depth is measured on the finished tree, not copied from the options, and has to be
        // taken before the project is moved out of `studied`.
        result.depth = model::card_tree_depth(model::card_tree(studied.project.project, false));
        result.project = std::move(studied.project);
        result.indexedCards = studied.added;
        result.model = settings.model;
        // Deep research reports on the basis of "high" in place of the effort in the settings.
        result.effort = app::effective_effort_name(state, settings.provider, settings.model,
                                                   options.deepResearch ? "high" : store::effort_text(settings.effort));
        result.pendingBranches = studied.pendingBranches;
        result.webSearchUnavailable = studied.webSearchUnavailable;
        result.expansionError = std::move(studied.expansionError);
        return result;
    }

    const bool asked = options.question && !trim_white_space(*options.question).empty();
    // Two stages need a depth of at least 2 and something to answer: an empty map, a chosen card
    // or a question that is not blank. Plain deepening of an existing map goes to the single run
    // below.
    if (!options.expandAnswer && options.depth >= 2 && (empty_map || options.cardId || asked)) {
        // The stages share one bar: the main answer fills 0 to 40 and the expansion 40 to 100.
        ProgressReporter first_reporter(on_progress, 0, 40);
        Options first = options;
        first.expandAnswer = false;
        // The main answer takes one level and the expansion gets the rest. A depth of 3 runs the
        // answer at 1 and expands by 2.
        first.depth = 1;
        ResearchProgress main =
            TRY(run_research({std::move(view), first, &state, &first_reporter, &on_preview, &change}));
        // The expansion grows from the card the answer focused on, or from the root when there was
        // none.
        const std::string answer = main.focusId.value_or(main.project.project.rootCardId);
        ProgressReporter second_reporter(on_progress, 40, 100);
        auto expansion = expand_main_answer(main.project, answer, state, second_reporter, options.depth - 1,
                                            options.deepResearch, options.language, &change);
        // A failed expansion does not fail the command. The main answer is returned with the error
        // text beside it, and the bar is still brought to its end.
        if (!expansion) {
            main.expansionError = expansion.error().message();
            second_reporter.report(100, options.language == Language::en ? kMainAnswerSavedEn : kMainAnswerSavedRu);
            return main;
        }
        main.project = std::move(expansion->project);
        // File and card counts add up over both stages, while depth and pending branches describe
        // the final map and are replaced. The web search flag stays set if either stage raised it.
        main.indexedFiles += expansion->indexedFiles;
        main.indexedCards += expansion->indexedCards;
        main.depth = expansion->depth;
        main.pendingBranches = expansion->pendingBranches;
        main.webSearchUnavailable = main.webSearchUnavailable || expansion->webSearchUnavailable;
        return main;
    }
    ProgressReporter reporter(on_progress, 0, 100);
    return run_research({std::move(view), options, &state, &reporter, &on_preview, &change});
}

// Unlike research_project this never creates a project, and it leaves the depth check and the
// choice of direction to topic_study and the input.
Result<TopicProgress> study_topic(app::AppState& state, const std::string& id, TopicInput input,
                                  const platform::Channel& on_progress, const platform::Channel& on_preview) {
    app::OperationScope scope(state.operation_lock);
    store::Change change =
        store::begin_change(state.store, model::OperationKind::assistant, app::signed_in_author(state));
    TRY(app::check_project_visible(state, id));
    TopicRequest request;
    request.view = TRY(store::load_editable_project(state.store, id));
    request.cardId = std::move(input.cardId);
    request.selection = std::move(input.selection);
    request.question = std::move(input.question);
    request.depth = input.depth;
    request.deepResearch = input.deepResearch;
    request.language = input.language;
    request.direction = input.direction;
    request.state = &state;
    request.progress = &on_progress;
    request.preview = &on_preview;
    request.change = &change;
    return topic_study(std::move(request));
}

// The parameter descriptors must follow the order of the handler's arguments. Only `id` of
// research_project is optional, since its absence means a new project.
void register_research_commands(app::CommandTable& table) {
    table.add(
        "research_project", app::CommandMode::async,
        [](app::AppState& state, std::optional<std::string> id, Options input, platform::Channel on_progress,
           platform::Channel on_preview) -> Result<app::Reply> {
            ResearchProgress result = TRY(research_project(state, id, input, on_progress, on_preview));
            return app::Reply::json_text(research_progress_json(result));
        },
        app::param::state, app::param::optional_text("id"),
        app::param::record<Options>("input", "Options", [](const json::Value& v) { return read_options(v); }),
        app::param::channel("onProgress"), app::param::channel("onPreview"));
    table.add(
        "study_topic", app::CommandMode::async,
        [](app::AppState& state, std::string id, TopicInput input, platform::Channel on_progress,
           platform::Channel on_preview) -> Result<app::Reply> {
            TopicProgress result = TRY(study_topic(state, id, std::move(input), on_progress, on_preview));
            return app::Reply::json_text(topic_progress_json(result));
        },
        app::param::state, app::param::text("id"),
        app::param::record<TopicInput>("input", "TopicInput", [](const json::Value& v) { return read_topic_input(v); }),
        app::param::channel("onProgress"), app::param::channel("onPreview"));
}

}  // namespace mirrowlane::research
