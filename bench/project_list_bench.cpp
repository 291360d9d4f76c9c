// Listing the projects of a store of eight large maps against a store of eight one-card maps,
// each after a first listing since the store was opened: what the list shows of a map is kept
// until its row changes, so a listing's cost should not grow with the maps' size.
//
// Each listing is what list_projects answers: the store's summaries and their JSON.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include "core/model/json_forms.hpp"
#include "core/store/projects.hpp"
#include "core/store/store.hpp"

namespace {

using namespace mirrowlane;

constexpr std::size_t kProjects = 8;
constexpr std::size_t kLargeCards = 75000;
constexpr double kTarget = 2.0;

// A root with branches of fifty cards, each with a sentence.
model::Project make_project(std::size_t index, std::size_t cards) {
    model::Project p;
    p.projectId = "project-" + std::to_string(index);
    p.title = "Map " + std::to_string(index);
    p.rootCardId = "c0";
    p.cards.reserve(cards);
    for (std::size_t i = 0; i < cards; ++i) {
        model::Card card{.id = "c" + std::to_string(i), .title = "Card " + std::to_string(i)};
        card.body = "Part " + std::to_string(i) + " of the module, in a few plain words.";
        p.cards.push_back(std::move(card));
    }
    return p;
}

struct Fixture {
    std::filesystem::path dir;
    store::Store store;
    std::size_t bytes = 0;
    double first_listing = 0;  // milliseconds

    explicit Fixture(std::size_t cards) {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirrowlane-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        auto opened = store::open_store(dir / "fernhold.db");
        if (!opened) std::abort();
        for (std::size_t i = 0; i < kProjects; ++i) {
            model::Project project = make_project(i, cards);
            bytes += model::project_to_json(project).size();
            if (!store::import_project_call(*opened, std::move(project), std::nullopt, std::nullopt)) std::abort();
        }
        // Opened again, as after a start: nothing of the maps is known yet.
        opened = Error("closed");
        auto reopened = store::open_store(dir / "fernhold.db");
        if (!reopened) std::abort();
        store = std::move(*reopened);
        // The first listing since the start reads every map.
        const auto start = std::chrono::steady_clock::now();
        if (!store::list_project_rows_with(store)) std::abort();
        first_listing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& large() {
    static Fixture f(kLargeCards);
    return f;
}

Fixture& small() {
    static Fixture f(1);
    return f;
}

void list(benchmark::State& state, Fixture& f) {
    for (auto _ : state) {
        auto listed = store::list_project_rows(f.store, std::nullopt);
        if (!listed || listed->size() != kProjects) {
            state.SkipWithError("listing failed");
            break;
        }
        benchmark::DoNotOptimize(store::project_summaries_to_json(*listed));
    }
}

void BM_ListLargeMaps(benchmark::State& state) { list(state, large()); }
void BM_ListOneCardMaps(benchmark::State& state) { list(state, small()); }

BENCHMARK(BM_ListLargeMaps)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListOneCardMaps)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("stores: %zu maps of %zu cards (%zu bytes of compact JSON in all) and %zu maps of one card\n",
                kProjects, kLargeCards, large().bytes, kProjects);
    std::printf("first listing since the start: %.1f ms over the large maps, %.1f ms over the one-card maps\n",
                large().first_listing, small().first_listing);
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::print_ratio(reporter, "list large/one-card", "BM_ListLargeMaps", "BM_ListOneCardMaps", kTarget);
    benchmark::Shutdown();
    return 0;
}
