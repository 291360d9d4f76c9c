#include "app/research/research_command_table.hpp"

#include "app/commands/command_support.hpp"
#include "app/commands/dispatch.hpp"
#include "app/projects/project_commands.hpp"
#include "app/research/run.hpp"
#include "core/base/text.hpp"

namespace mirrowlane::research {

namespace {

// Until topic studies are served, a map without folders and without content has no research path.
constexpr std::string_view kTopicStudyUnavailable = "Исследование темы без папки пока недоступно";
constexpr std::string_view kMainAnswerSavedRu = "Основной ответ сохранён";
constexpr std::string_view kMainAnswerSavedEn = "Main answer saved";

}  // namespace

Result<ResearchProgress> research_project(app::AppState& state, const std::optional<std::string>& id,
                                          const Options& options, const platform::Channel& on_progress,
                                          const platform::Channel& on_preview) {
    app::OperationScope scope(state.operation_lock);
    store::Change change =
        store::begin_change(state.store, model::OperationKind::assistant, app::signed_in_author(state));
    store::ProjectView view;
    if (id) {
        TRY(app::check_project_visible(state, *id));
        view = TRY(store::load_editable_project(state.store, *id));
    } else {
        view.project = TRY(app::new_project(std::nullopt, options.language));
    }
    if (options.depth < 1 || options.depth > 10) return Error(std::string(kDepthRange));

    const bool empty_map = model::is_empty_map(view.project);
    const bool topic = view.folders.empty() && !options.folderId && empty_map && !options.cardId &&
                       !options.expandAnswer && !options.wider;
    if (topic) return Error(std::string(kTopicStudyUnavailable));

    const bool asked = options.question && !trim_white_space(*options.question).empty();
    if (!options.expandAnswer && options.depth >= 2 && (empty_map || options.cardId || asked)) {
        ProgressReporter first_reporter(on_progress, 0, 40);
        Options first = options;
        first.expandAnswer = false;
        first.depth = 1;
        ResearchProgress main =
            TRY(run_research({std::move(view), first, &state, &first_reporter, &on_preview, &change}));
        const std::string answer = main.focusId.value_or(main.project.project.rootCardId);
        ProgressReporter second_reporter(on_progress, 40, 100);
        auto expansion = expand_main_answer(main.project, answer, state, second_reporter, options.depth - 1,
                                            options.deepResearch, options.language, &change);
        if (!expansion) {
            main.expansionError = expansion.error().message();
            second_reporter.report(100, options.language == Language::en ? kMainAnswerSavedEn : kMainAnswerSavedRu);
            return main;
        }
        main.project = std::move(expansion->project);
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
}

}  // namespace mirrowlane::research
