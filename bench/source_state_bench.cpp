// Changed-source detection: 5,000 sources citing 500 files of about 40 KiB each.
//
// A cold pass starts from an empty table and must read and digest every file once; it is set
// against `sha256sum` over the same files, spawned as a child process in the same run. A warm
// pass finds every file unchanged and should cost little more than one metadata query a file.
// The files are generated from a fixed seed in a temporary folder and removed at the end.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include "bench/rng.hpp"
#include "core/base/sha256.hpp"
#include "core/model/records.hpp"
#include "core/sources/versions.hpp"
#include "core/base/test_temp_dir.hpp"

extern char** environ;

namespace {

using namespace mirrowlane;
namespace fs = std::filesystem;

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 25;
constexpr int kSourcesPerFile = 10;
constexpr std::size_t kFileBytes = 40 * 1024;
constexpr double kColdTarget = 1.1;
constexpr double kWarmTarget = 0.02;
// Written long before any pass, as source files usually are; the table distrusts fresh ones.
constexpr std::int64_t kFileTimeS = 1'600'000'000;

using bench::Rng;

constexpr std::string_view kWords[] = {"source", "fragment", "digest", "folder", "line", "range", "card",
                                       "карта", "исходник", "строка", "read", "write", "cache", "index"};

std::string file_text(Rng& rng) {
    std::string text;
    while (text.size() < kFileBytes) {
        const std::size_t words = 3 + rng.next() % 10;
        for (std::size_t i = 0; i < words; ++i) {
            if (i) text += ' ';
            text += kWords[rng.next() % std::size(kWords)];
        }
        text += '\n';
    }
    return text;
}

struct Corpus {
    TempDir temp;
    fs::path root = temp.path();
    std::vector<std::string> files;  // absolute, for sha256sum
    std::vector<std::string> relatives;
    std::vector<std::string> digests;
    std::vector<fs::path> folders;
    std::vector<model::Source> cards;  // the sources of the map's cards, in card order

    Corpus() {
        const fs::path project = root / "project";
        Rng rng(20240611);
        for (int d = 0; d < kFolders; ++d) {
            for (int f = 0; f < kFilesPerFolder; ++f) {
                // Appended piece by piece: `"literal" + std::string` trips GCC 12's -Wrestrict.
                std::string relative = "src/module";
                relative.append(std::to_string(d)).append("/file").append(std::to_string(f)).append(".txt");
                const fs::path full = project / relative;
                fs::create_directories(full.parent_path());
                const std::string text = file_text(rng);
                std::ofstream(full, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
                const timespec times[2] = {{kFileTimeS, 0}, {kFileTimeS, 0}};
                ::utimensat(AT_FDCWD, full.c_str(), times, 0);
                relatives.push_back(relative);
                digests.push_back(sha256_hex(text));
                files.push_back(full.string());
            }
        }
        // Cards cite files in no particular order, so neither does the list: a sorted one would
        // flatter any grouping.
        std::vector<std::size_t> cited;
        for (std::size_t f = 0; f < files.size(); ++f)
            for (int s = 0; s < kSourcesPerFile; ++s) cited.push_back(f);
        for (std::size_t i = cited.size() - 1; i > 0; --i)
            std::swap(cited[i], cited[static_cast<std::size_t>(rng.next() % (i + 1))]);
        folders.push_back(project);
        // Each source with texts of its own, as the loaded map holds them.
        cards.reserve(cited.size());
        for (std::size_t f : cited) cards.push_back(model::Source{.path = relatives[f], .sha256 = digests[f]});
    }

    // What the command builds from the map on every call: views into its sources.
    std::vector<sources::RecordedSource> recorded() const {
        std::vector<sources::RecordedSource> list;
        list.reserve(cards.size());
        for (const model::Source& s : cards) list.push_back({0, s.path, *s.sha256});
        return list;
    }
};

const Corpus& corpus() {
    static const Corpus c;
    return c;
}

void check_nothing_changed(benchmark::State& state, const std::vector<std::size_t>& changed) {
    if (!changed.empty()) state.SkipWithError("a generated file counts as changed");
}

void BM_ColdPass(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        sources::SourceVersions versions;
        std::vector<std::size_t> changed = sources::changed_sources(versions, c.folders, c.recorded());
        benchmark::DoNotOptimize(changed);
        check_nothing_changed(state, changed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.files.size() * kFileBytes));
}

void BM_Sha256sum(benchmark::State& state) {
    const Corpus& c = corpus();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("sha256sum"));
    for (const std::string& file : c.files) argv.push_back(const_cast<char*>(file.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start sha256sum");
            break;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("sha256sum failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.files.size() * kFileBytes));
}

void BM_WarmPass(benchmark::State& state) {
    const Corpus& c = corpus();
    sources::SourceVersions versions;
    check_nothing_changed(state, sources::changed_sources(versions, c.folders, c.recorded()));
    for (auto _ : state) {
        std::vector<std::size_t> changed = sources::changed_sources(versions, c.folders, c.recorded());
        benchmark::DoNotOptimize(changed);
        check_nothing_changed(state, changed);
    }
}

// Medians of five runs each: the ratios compare passes a hundredfold apart, on shared machines.
BENCHMARK(BM_ColdPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WarmPass)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void print_ratio(const bench::TimingReporter& reporter, const char* label, const char* ours, const char* theirs,
                 const char* target) {
    const double a = reporter.seconds(ours), b = reporter.seconds(theirs);
    if (a == 0 || b == 0) {
        std::printf("%s ratio: not measured (run both %s and %s)\n", label, ours, theirs);
        return;
    }
    std::printf("%s ratio: %.4f (target %s)\n", label, a / b, target);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const Corpus& c = corpus();
    std::printf("%zu sources in %zu files of %zu KiB\n", c.cards.size(), c.files.size(), kFileBytes / 1024);
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratio(reporter, "cold/sha256sum", "BM_ColdPass", "BM_Sha256sum", "<= 1.1");
    print_ratio(reporter, "warm/cold", "BM_WarmPass", "BM_ColdPass", "< 0.02");
    const double cold = reporter.seconds("BM_ColdPass"), sum = reporter.seconds("BM_Sha256sum"),
                 warm = reporter.seconds("BM_WarmPass");
    const bool met = cold > 0 && sum > 0 && warm > 0 && cold / sum <= kColdTarget && warm / cold < kWarmTarget;
    std::printf("targets: %s\n", met ? "met" : "MISSED");
    benchmark::Shutdown();
    return 0;
}
