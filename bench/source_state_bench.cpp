// Changed-source detection: 5,000 sources citing 500 files of about 40 KiB each.
//
// A cold pass starts from an empty table and must read and digest every file once; it is set
// against reading the same files and hashing them with OpenSSL's SHA-256 in this process, in
// interleaved rounds. A warm pass finds every file unchanged and should cost little more than one
// metadata query a file. Wall time and CPU time are both reported. The files are generated from a
// fixed seed in a temporary folder and removed at the end.

#include <fcntl.h>
#include <sys/stat.h>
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
#include <openssl/evp.h>

#include "bench/ratio_reporter.hpp"
#include "bench/rng.hpp"
#include "bench/rounds.hpp"
#include "core/base/sha256.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/model/records.hpp"
#include "core/sources/versions.hpp"

namespace {

using namespace mirrowlane;
namespace fs = std::filesystem;

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 25;
constexpr int kSourcesPerFile = 10;
constexpr std::size_t kFileBytes = 40 * 1024;
constexpr double kColdTarget = 1.1;
constexpr int kRounds = 15;
constexpr double kWarmTarget = 0.02;
// Written long before any pass, as source files usually are; the table distrusts fresh ones.
constexpr std::int64_t kFileTimeS = 1'600'000'000;

using bench::Rng;

constexpr std::string_view kWords[] = {"source", "fragment", "digest", "folder", "line",  "range", "card",
                                       "карта",  "исходник", "строка", "read",   "write", "cache", "index"};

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
    std::vector<std::string> files;  // absolute, for the anchor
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
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the benchmark's sources are all made with a digest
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

// The floor: each file opened, read whole and hashed with OpenSSL, one after the other.
void read_and_hash(const Corpus& c) {
    std::string buffer;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (const std::string& file : c.files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        struct stat st{};
        if (::fstat(fd, &st) != 0) std::abort();
        buffer.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < buffer.size()) {
            const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
            if (n <= 0) std::abort();
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        unsigned int length = 0;
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        EVP_DigestUpdate(ctx, buffer.data(), buffer.size());
        EVP_DigestFinal_ex(ctx, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
}

void BM_ReadAndHash(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) read_and_hash(c);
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

// Single runs for the figures of each; the ratios come from the rounds below.
BENCHMARK(BM_ColdPass)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ReadAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarmPass)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const int round_count = bench::rounds_argument(argc, argv, kRounds);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const Corpus& c = corpus();
    std::printf("%zu sources in %zu files of %zu KiB\n", c.cards.size(), c.files.size(), kFileBytes / 1024);
    benchmark::RunSpecifiedBenchmarks();

    bench::Rounds rounds;
    const double bytes = static_cast<double>(c.files.size() * kFileBytes);
    rounds.add(
        "cold pass",
        [&] {
            sources::SourceVersions versions;
            if (!sources::changed_sources(versions, c.folders, c.recorded()).empty()) std::abort();
        },
        bytes);
    rounds.add("read + OpenSSL SHA-256", [&] { read_and_hash(c); }, bytes);
    sources::SourceVersions warm;
    if (!sources::changed_sources(warm, c.folders, c.recorded()).empty()) std::abort();
    rounds.add("warm pass", [&] {
        if (!sources::changed_sources(warm, c.folders, c.recorded()).empty()) std::abort();
    });
    rounds.run(round_count);
    const bool cold = rounds.ratio("cold/read+hash", "cold pass", "read + OpenSSL SHA-256", kColdTarget);
    const double cold_cpu = rounds.median("cold pass").cpu, floor_cpu = rounds.median("read + OpenSSL SHA-256").cpu;
    if (floor_cpu > 0) std::printf("cold/read+hash CPU-time ratio: %.3f\n", cold_cpu / floor_cpu);
    const bool warm_met = rounds.ratio("warm/cold", "warm pass", "cold pass", kWarmTarget, "<");
    std::printf("targets: %s\n", cold && warm_met ? "met" : "MISSED");
    benchmark::Shutdown();
    return 0;
}
