// Applying a topic answer of 200 cards under one card of a 5,000-card topic map and saving it,
// against a plain save of the resulting map.
//
// The application is the study's own work between the model's answer and the store: the guard
// that finds the container, the cards built, escaped and linked from their parents, the map
// validated, then the one save with its history operation, which writes the text the validation
// made rather than checking the map twice, as the study's save does. The plain save checks and
// writes a map that already holds the new cards. Both start from the loaded map (copied untimed), and every
// answer's cards have fresh ids, so that each save meets new cards, rewrites the row and records
// the same size of operation. The two run in turns, five times each, and their medians are
// compared.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/model/json_forms.hpp"
#include "core/research/topic_draft.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/store.hpp"

namespace {

using namespace mirrowlane;

constexpr std::size_t kSections = 50;
constexpr std::size_t kPerSection = 99;  // 1 + 50 * (1 + 99) = 5,001 cards
constexpr std::size_t kTopCards = 20;
constexpr std::size_t kChildrenEach = 9;  // 20 + 20 * 9 = 200 new cards
constexpr double kTarget = 1.5;
const research::IconNames kIcons{"book", "layers", "network"};

std::string sentences(std::size_t i) {
    std::string body;
    for (int s = 0; s < 8; ++s)
        body += "This step explains part " + std::to_string(i) + " of the topic in plain words. ";
    return body;
}

// An overview, fifty sections under it and ninety-nine steps under each, every parent listing
// its children and linking them from its body.
model::Project make_map() {
    model::Project p;
    p.projectId = "bench";
    p.title = "Transport security";
    p.topic = "Transport security";
    p.rootCardId = "root";
    model::Card root{.id = "root", .title = "Transport security", .body = "How it works."};
    root.children.emplace();
    std::vector<model::Card> cards;
    for (std::size_t s = 0; s < kSections; ++s) {
        model::Card section{.id = "s" + std::to_string(s),
                            .title = "Section " + std::to_string(s),
                            .body = sentences(s)};
        section.children.emplace();
        root.children->push_back(section.id);
        root.body += " [Section " + std::to_string(s) + "](card:" + section.id + ")";
        for (std::size_t c = 0; c < kPerSection; ++c) {
            model::Card step{.id = section.id + "-" + std::to_string(c),
                             .title = "Step " + std::to_string(c),
                             .body = sentences(c)};
            step.children.emplace();
            step.layerTitle = "Step";
            section.children->push_back(step.id);
            section.body += " [Step " + std::to_string(c) + "](card:" + step.id + ")";
            cards.push_back(std::move(step));
        }
        cards.push_back(std::move(section));
    }
    p.cards.push_back(std::move(root));
    for (model::Card& card : cards) p.cards.push_back(std::move(card));
    return p;
}

research::Draft make_draft() {
    research::Draft draft;
    draft.ordered = true;
    for (std::size_t t = 0; t < kTopCards; ++t) {
        research::DraftCard top{.title = "New part " + std::to_string(t),
                                .summary = sentences(t) + "See [it](x) <b>.",
                                .layerTitle = "Part",
                                .layerIcon = "book"};
        research::DraftBranch branch{.ordered = false};
        for (std::size_t c = 0; c < kChildrenEach; ++c)
            branch.cards.push_back({.title = "Detail " + std::to_string(c),
                                    .summary = sentences(c),
                                    .layerTitle = "Detail",
                                    .layerIcon = "layers"});
        top.children = std::make_shared<const research::DraftBranch>(std::move(branch));
        draft.cards.push_back(std::move(top));
    }
    return draft;
}

const research::TopicPlacement kPlacement{"s25-50", 2, true, research::TopicDirection::deeper};

struct Fixture {
    TempDir temp;
    store::Store store;
    model::Project map = make_map();
    research::Draft draft = make_draft();

    Fixture() {
        auto opened = store::open_store(temp.path() / "fernhold.db");
        if (!opened) std::abort();
        store = std::move(*opened);
        model::Project result = map;
        auto applied = research::apply_topic_draft(result, kPlacement, draft, kIcons);
        if (!applied || applied->added != kTopCards * (1 + kChildrenEach)) {
            std::fprintf(stderr, "%s\n", applied ? "wrong count" : applied.error().joined().c_str());
            std::abort();
        }
        if (!store::save_project(store, store::ProjectView{.project = map})) std::abort();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ApplyAndSave(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        store::ProjectView view{.project = f.map};  // the map as the study loaded it
        research::Draft draft = f.draft;
        state.ResumeTiming();
        auto applied = research::apply_topic_draft(view.project, kPlacement, std::move(draft), kIcons);
        if (!applied) state.SkipWithError(applied.error().joined().c_str());
        // As the study saves it: the map checked by the application is not checked again.
        auto saved = store::commit_project(f.store, view, std::nullopt, nullptr, nullptr,
                                           applied ? std::optional(std::move(applied->checked)) : std::nullopt);
        if (!saved) state.SkipWithError(saved.error().joined().c_str());
    }
}

void BM_PlainSave(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // A result the store has not seen, as the study's own save meets it.
        state.PauseTiming();
        store::ProjectView view{.project = f.map};
        if (!research::apply_topic_draft(view.project, kPlacement, f.draft, kIcons)) std::abort();
        state.ResumeTiming();
        auto saved = store::save_project(f.store, view);
        if (!saved) state.SkipWithError(saved.error().joined().c_str());
    }
}

BENCHMARK(BM_ApplyAndSave)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainSave)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    if (!bench::initialize_in_turns(argc, argv)) return 1;
    std::printf("map: %zu cards, %zu bytes of compact JSON; answer: %zu new cards\n", fixture().map.cards.size(),
                model::project_to_json(fixture().map).size(), kTopCards * (1 + kChildrenEach));
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::print_ratio(reporter, "topic apply+save/plain save", "BM_ApplyAndSave", "BM_PlainSave", kTarget);
}
