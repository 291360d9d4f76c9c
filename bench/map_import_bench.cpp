// Importing a map file of almost 12 MiB the way the command line does (read, checked, stored with
// its history, remembered as the last project) against reading the same file into records; and the
// memory such an import takes, each import in a fresh child process of its own: the peak resident
// size over the size before it, and what stays resident after it.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/imports/handover.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/rounds.hpp"
#include "bench/self_child.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/sha256.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/map_file.hpp"
#include "core/model/validation.hpp"
#include "core/store/projects.hpp"
#include "core/store/store.hpp"

namespace {

using namespace mirrowlane;

constexpr double kTarget = 3.0;
// At most three copies of the map alive at once: the peak over the start, against the file's size.
constexpr double kPeakTarget = 3.0;
constexpr int kMemoryRuns = 5;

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
        auto event = app::import_map_file(app::ImportRequest{.path = fixture().map}, *app_);
        if (!event || event->error) {
            std::fprintf(stderr, "import failed: %s\n", event ? event->error->c_str() : "not claimed");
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
// on a shared one its speed drifts between two runs measured seconds apart. The median of each,
// in wall time and in the CPU time of all the process's threads (the import spreads over them).
double paired_ratio(int pairs) {
    std::vector<bench::Timing> imports, reads;
    for (int i = 0; i < pairs; ++i) {
        Import import(100000 + i);
        imports.push_back(bench::time_once([&] { import.run(); }));
        reads.push_back(bench::time_once(read_records));
    }
    auto median = [](const std::vector<bench::Timing>& timings, double bench::Timing::* field) {
        std::vector<double> v;
        v.reserve(timings.size());
        for (const bench::Timing& t : timings) v.push_back(t.*field);
        std::ranges::sort(v);
        return v[v.size() / 2];
    };
    const double import = median(imports, &bench::Timing::wall), read = median(reads, &bench::Timing::wall);
    std::printf("paired runs: %d, import median %.1f ms (cpu %.1f ms), read median %.1f ms (cpu %.1f ms)\n", pairs,
                import * 1e3, median(imports, &bench::Timing::cpu) * 1e3, read * 1e3,
                median(reads, &bench::Timing::cpu) * 1e3);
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

// Resident sizes in KiB from /proc/self/status: VmRSS now, VmHWM the most since the start.
struct Resident {
    long rss = 0;
    long peak = 0;
};

Resident resident() {
    std::ifstream status("/proc/self/status");
    Resident r;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) r.rss = std::atol(line.c_str() + 6);
        else if (line.starts_with("VmHWM:")) r.peak = std::atol(line.c_str() + 6);
    }
    return r;
}

// The child: one import into a fresh store; prints the resident sizes before and after it.
int import_child(const char* map, const char* folder) {
    app::AppState app;
    auto store = store::open_store(std::filesystem::path(folder) / "fernhold.db");
    if (!store) return 2;
    app.store = std::move(*store);
    const Resident before = resident();
    // As the command line imports: the records are dropped once the project is stored.
    auto event = app::import_map_file(app::ImportRequest{.path = map}, app);
    if (!event || event->error) {
        std::fprintf(stderr, "import failed: %s\n", event ? event->error->c_str() : "not claimed");
        return 3;
    }
    const Resident after = resident();
    std::printf("%ld %ld %ld\n", before.rss, after.peak, after.rss);
    return 0;
}

// Runs the child once; answers its three figures, or none.
std::optional<std::array<long, 3>> run_import_child(int run) {
    const std::string folder = (fixture().dir / ("memory-" + std::to_string(run))).string();
    const std::string map = fixture().map.string();
    auto text = bench::run_self_child({"bench_map_import", "--import-child", map, folder});
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!text) return std::nullopt;
    std::array<long, 3> figures{};
    std::istringstream in(*text);
    if (!(in >> figures[0] >> figures[1] >> figures[2])) return std::nullopt;
    return figures;
}

// Medians over the children: the peak over the start and what stays after, in MiB and against the file.
bool report_memory(int runs) {
    std::vector<long> peaks, kept, totals;
    for (int i = 0; i < runs; ++i) {
        auto figures = run_import_child(i);
        if (!figures) {
            std::printf("import memory: the child failed\n");
            return false;
        }
        peaks.push_back((*figures)[1] - (*figures)[0]);
        kept.push_back((*figures)[2] - (*figures)[0]);
        totals.push_back((*figures)[2]);
    }
    auto median = [](std::vector<long> v) {
        std::ranges::sort(v);
        return static_cast<double>(v[v.size() / 2]) / 1024.0;
    };
    const double file = static_cast<double>(fixture().bytes) / (1024.0 * 1024.0);
    const double peak = median(peaks), after = median(kept), total = median(totals);
    std::printf(
        "import memory, %d children: file %.1f MiB, peak +%.1f MiB (%.2fx the file), "
        "+%.1f MiB kept after (resident %.1f MiB)\n",
        runs, file, peak, peak / file, after, total);
    const bool met = peak / file <= kPeakTarget;
    std::printf("import peak/file ratio: %.2f (target <= %.1f): %s\n", peak / file, kPeakTarget,
                met ? "meets target" : "MISSES target");
    return met;
}

BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_ParseMapFile)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_StoreImport)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--import-child") return import_child(argv[2], argv[3]);
    // The map file alone, for a profiler to run the child on: --write-map PATH.
    if (argc == 3 && std::string_view(argv[1]) == "--write-map")
        return write_file_atomically(argv[2], model::map_file_text(make_project())) ? 0 : 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("map file: %zu cards, %zu bytes\n", fixture().cards, fixture().bytes);
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ratio = paired_ratio(31);
    std::printf("import/read ratio: %.3f (target <= %.1f): %s\n", ratio, kTarget,
                ratio <= kTarget ? "meets target" : "MISSES target");
    report_memory(kMemoryRuns);
    benchmark::Shutdown();
    return 0;
}
