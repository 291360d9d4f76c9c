// Importing a map file of almost 12 MiB the way the command line does (read, checked, stored with
// its history, remembered as the last project) against reading the same file into records.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "app/imports/handover.hpp"
#include "bench/ratio_reporter.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/sha256.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/map_file.hpp"
#include "core/model/validation.hpp"
#include "core/store/projects.hpp"
#include "core/store/store.hpp"
#include "core/base/test_temp_dir.hpp"

namespace {

using namespace mirrowlane;

constexpr double kTarget = 3.0;

// Branches of cards with a few paragraphs, links and a cited source each, grown until the pretty
// text is just under the map-file limit.
model::Project make_project() {
    model::Project p{.projectId = "bench-import", .title = "Import benchmark", .rootCardId = "c0"};
    p.cards.push_back({.id = "c0", .title = "Overview", .body = "Overview."});
    for (std::size_t i = 1;; ++i) {
        model::Card card{.id = "c" + std::to_string(i), .title = "Card " + std::to_string(i)};
        for (int s = 0; s < 6; ++s)
            card.body += "This card explains part " + std::to_string(i) + " of the module in plain words. ";
        if (i % 50 == 1) p.cards[0].body += " [Branch](card:c" + std::to_string(i) + ")";
        else card.body += "Back to [the branch](card:c" + std::to_string(i - i % 50 + 1) + ").";
        const std::string excerpt = "int part() {\n  return " + std::to_string(i) + ";\n}";
        card.sources.push_back({.path = "src/module" + std::to_string(i % 97) + ".cpp",
                                .sha256 = std::string(64, 'a'),
                                .startLine = 10,
                                .endLine = 12,
                                .fragmentSha256 = sha256_hex(excerpt),
                                .excerpt = excerpt});
        p.cards.push_back(std::move(card));
        if (p.cards.size() % 200 == 0 && model::project_to_pretty_json(p).size() > model::kMapFileLimit - 300'000)
            return p;
    }
}

struct Fixture {
    TempDir temp;
    std::filesystem::path dir = temp.path();
    std::filesystem::path map;
    std::size_t bytes = 0;
    std::size_t cards = 0;

    Fixture() {
        map = dir / "map.json";
        const model::Project project = make_project();
        const std::string text = model::map_file_text(project);
        bytes = text.size();
        cards = project.cards.size();
        if (!write_file_atomically(map, text)) std::abort();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// One import the way the command line does it, into a store of its own, so that every run
// stores a new project; the store is made before and removed after the timed part.
class Import {
public:
    explicit Import(int run) : folder_(fixture().dir / ("store-" + std::to_string(run))) {
        model::forget_validated_cards();
        model::forget_card_links();
        app_ = std::make_unique<app::AppState>();
        auto store = store::open_store(folder_ / "fernhold.db");
        if (!store) std::abort();
        app_->store = std::move(*store);
    }
    ~Import() {
        app_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    void run() {
        auto view = app::read_map_file(*app_, fixture().map);
        if (!view) {
            std::fprintf(stderr, "import failed: %s\n", view.error().joined().c_str());
            std::abort();
        }
    }

private:
    std::filesystem::path folder_;
    std::unique_ptr<app::AppState> app_;
};

void read_records() {
    auto text = read_file(fixture().map, model::kMapFileLimit);
    if (!text) std::abort();
    auto project = model::read_project(std::string_view(*text));
    if (!project) std::abort();
    benchmark::DoNotOptimize(project);
}

void BM_Import(benchmark::State& state) {
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto import = std::make_unique<Import>(run++);
        state.ResumeTiming();
        import->run();
        state.PauseTiming();
        import.reset();
        state.ResumeTiming();
    }
}

void BM_ReadRecords(benchmark::State& state) {
    for (auto _ : state) read_records();
}

// The ratio itself from imports and reads taken in turns, so that both meet the same machine:
// on a shared one its speed drifts between two runs measured seconds apart. The median of each.
double paired_ratio(int pairs) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> imports, reads;
    for (int i = 0; i < pairs; ++i) {
        Import import(100000 + i);
        const auto start = Clock::now();
        import.run();
        const auto imported = Clock::now();
        read_records();
        const auto read = Clock::now();
        imports.push_back(std::chrono::duration<double>(imported - start).count());
        reads.push_back(std::chrono::duration<double>(read - imported).count());
    }
    auto median = [](std::vector<double> v) {
        std::ranges::sort(v);
        return v[v.size() / 2];
    };
    const double import = median(imports), read = median(reads);
    std::printf("paired runs: %d, import median %.1f ms, read median %.1f ms\n", pairs, import * 1e3, read * 1e3);
    return import / read;
}

// The import's two halves, to tell where its time goes: the map file's checks, and the store.
void BM_ParseMapFile(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string text = *read_file(f.map, model::kMapFileLimit);
    for (auto _ : state) {
        state.PauseTiming();
        model::forget_validated_cards();
        model::forget_card_links();
        state.ResumeTiming();
        auto project = model::parse_project_file(text);
        if (!project) std::abort();
        benchmark::DoNotOptimize(project);
    }
}

void BM_StoreImport(benchmark::State& state) {
    Fixture& f = fixture();
    const model::Project project = *model::parse_project_file(*read_file(f.map, model::kMapFileLimit));
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        model::forget_validated_cards();
        model::forget_card_links();
        const std::filesystem::path folder = f.dir / ("parsed-" + std::to_string(run++));
        auto store = store::open_store(folder / "fernhold.db");
        if (!store) std::abort();
        model::Project copy = project;
        state.ResumeTiming();
        auto view = store::import_project(*store, std::move(copy), f.map, std::nullopt, nullptr);
        if (!view) std::abort();
        state.PauseTiming();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_ParseMapFile)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_StoreImport)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("map file: %zu cards, %zu bytes\n", fixture().cards, fixture().bytes);
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ratio = paired_ratio(31);
    std::printf("import/read ratio: %.3f (target <= %.1f): %s\n", ratio, kTarget,
                ratio <= kTarget ? "meets target" : "MISSES target");
    benchmark::Shutdown();
    return 0;
}
