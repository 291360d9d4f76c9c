// The folder index and the research reading tools against ripgrep, in one run.
//
// index_folder walks a generated tree of 25,000 files in 1,500 folders with 200 .gitignore
// files, set against `rg --files --no-require-git` over the same tree. search_sources looks for
// a text that occurs nowhere in 120 collected files of 6,000 lines each, set against
// `rg -F -c` on the same files on disk; collect_repository_sources for those files is set
// against reading them and hashing them with OpenSSL's SHA-256 in this process. The peers are
// timed as a user runs them, process start included. Contenders run in turns (bench/rounds.hpp).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "bench/rng.hpp"
#include "bench/rounds.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/research/folder_index.hpp"
#include "core/research/reading_tools.hpp"

// run_peer hands this to its child, so the changes main makes to HOME and XDG_CONFIG_HOME reach
// ripgrep.
extern char** environ;

namespace {

using namespace mirrowlane;
namespace fs = std::filesystem;

constexpr int kFolders = 1500;
constexpr int kFiles = 25'000;
constexpr int kIgnoreFiles = 200;
constexpr int kSourceFiles = 120;
constexpr int kSourceLines = 6000;
constexpr double kIndexTarget = 1.2;
constexpr double kSearchTarget = 1.5;
constexpr double kCollectTarget = 1.5;
constexpr int kRounds = 11;
// The generated sources hold only kWords, digits, spaces and line ends, so this can't occur in
// them and both searches must go through all the text.
constexpr const char* kNowhere = "zq_nowhere_zq";

using bench::Rng;

// Two of the ten, .tmp and .log, are ignored by the generated .gitignore files, so about a fifth
// of the files drop out of the index.
const char* const kExtensions[] = {".rs", ".ts", ".md", ".py", ".go", ".json", ".txt", ".c", ".tmp", ".log"};
const char* const kWords[] = {"fn", "let", "value", "index", "folder", "return", "match", "struct", "impl", "map"};

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Runs a peer with its output thrown away; aborts when it fails to run.
void run_peer(const std::vector<std::string>& args, const fs::path& cwd) {
    // The pointers borrow the strings in `args`, which outlive the call. The list must end in a
    // null pointer.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is discarded; a peer's error messages still reach the terminal.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Changes the folder in the child alone, so relative paths in `args` resolve there while this
    // process stays where it is.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so any value but zero is a failure.
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s (scripts/setup installs ripgrep)\n", argv[0]);
        std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // rg -c answers 1 when nothing matched, which is what the search is set up for.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) std::abort();
}

// Builds both trees once, under one temporary folder. `temp` has to stay the first member, since
// both roots are derived from its path.
struct Tree {
    TempDir temp;
    fs::path walk_root = temp.path() / "tree";
    fs::path sources_root = temp.path() / "sources";
    // Relative paths serve both sides: ripgrep gets them as arguments with sources_root as its
    // folder, and read_and_hash joins them to the root.
    std::vector<std::string> source_files;  // relative to sources_root

    Tree() {
        Rng rng(20261219);
        // The empty string is the root itself and counts towards the 1,500. Every other path ends
        // in a slash, so the number of slashes is its depth.
        std::vector<std::string> folders{""};
        while (folders.size() < kFolders) {
            const std::string& parent = folders[rng.below(folders.size())];
            // A folder six levels deep gets no children; another parent is drawn instead.
            if (std::count(parent.begin(), parent.end(), '/') >= 6) continue;
            // `parent` refers into the vector that grows here. The new string is complete before
            // push_back runs, so a reallocation does no harm.
            folders.push_back(parent + "d" + std::to_string(folders.size()) + "/");
        }
        for (const auto& folder : folders) fs::create_directories(walk_root / folder);
        for (int i = 0; i < kFiles; ++i) {
            const std::string& folder = folders[rng.below(folders.size())];
            // Opened and closed at once, which leaves an empty file: the walk is about names, not
            // contents. The number in the name keeps files in one folder apart.
            std::ofstream(walk_root /
                          (folder + "f" + std::to_string(i) + kExtensions[rng.below(std::size(kExtensions))]));
        }
        // Spreads the files evenly over the list: 0, 7, 15 and so on up to folder 1,492. The first
        // lands in the root, so its *.tmp and *.log rules hold for the whole tree. The pattern
        // /f1*.md covers only files directly beside its .gitignore.
        for (int i = 0; i < kIgnoreFiles; ++i)
            write(walk_root / (folders[static_cast<std::size_t>(i) * folders.size() / kIgnoreFiles] + ".gitignore"),
                  "*.tmp\n*.log\n!keep.log\nout/\n/f1*.md\n");

        for (int f = 0; f < kSourceFiles; ++f) {
            std::string text;
            for (int line = 0; line < kSourceLines; ++line) {
                for (int w = 0; w < 5; ++w) (text += kWords[rng.below(std::size(kWords))]) += ' ';
                text += std::to_string(line);
                text += '\n';
            }
            // Twelve folders of ten files each; file 13 becomes src/m1/s13.rs.
            source_files.push_back("src/m" + std::to_string(f % 12) + "/s" + std::to_string(f) + ".rs");
            write(sources_root / source_files.back(), text);
        }
    }
};

const Tree& tree() {
    static const Tree t;
    return t;
}

// With an empty environment the walk has no HOME or XDG_CONFIG_HOME through which to find a user's
// ignore files. Both index_folder and collect_repository_sources are called with it.
ignore::WalkOptions no_user_files() {
    ignore::WalkOptions options;
    options.environment = {};
    return options;
}

// The least work that collecting needs: open, read and hash each file. Buffer and digest context
// are reused, so allocation hardly counts.
void read_and_hash(const Tree& t) {
    std::string buffer;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (const std::string& file : t.source_files) {
        const int fd = ::open((t.sources_root / file).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        buffer.resize(research::kTextFileLimit + 1);
        std::size_t got = 0;
        // read may return less than asked, so it is repeated until the file ends or the buffer is
        // full, when the request is for zero bytes.
        for (ssize_t n; (n = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0;)
            got += static_cast<std::size_t>(n);
        ::close(fd);
        unsigned int length = 0;
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        // Only the bytes read are hashed; the buffer itself stays at its full length.
        EVP_DigestUpdate(ctx, buffer.data(), got);
        EVP_DigestFinal_ex(ctx, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
}

void BM_IndexFolder(benchmark::State& state) {
    for (auto _ : state) {
        auto index = research::index_folder(tree().walk_root, no_user_files());
        if (!index) state.SkipWithError("index_folder failed");
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(BM_IndexFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the check below, which ends the program on any flag that Google Benchmark
    // doesn't know.
    const int round_count = bench::rounds_argument(argc, argv, kRounds);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const Tree& t = tree();
    // HOME and XDG_CONFIG_HOME point nowhere, for ripgrep as for us: no user ignore files.
    ::setenv("HOME", (t.temp.path() / "no-home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");

    // An untimed pass first: it shows that both calls work on these trees and supplies the counts
    // to print and the sources to search.
    auto index = research::index_folder(t.walk_root, no_user_files());
    auto collected = research::collect_repository_sources(t.sources_root, no_user_files());
    if (!index || !collected || collected->order.size() != kSourceFiles) std::abort();
    std::printf("%d files in %d folders with %d .gitignore files: %zu indexed; %zu sources of %d lines\n", kFiles,
                kFolders, kIgnoreFiles, index->size(), collected->order.size(), kSourceLines);
    benchmark::RunSpecifiedBenchmarks();

    research::ResearchWorkspace workspace;
    // Moves the sources out of `collected`, so its count had to be printed before this. The search
    // works on what was already collected, while ripgrep opens and reads the files in every round.
    workspace.sources = std::make_shared<research::RepositorySources>(std::move(*collected));
    std::vector<std::string> rg_count = {"rg", "-F", "-c", "--no-config", kNowhere};
    rg_count.insert(rg_count.end(), t.source_files.begin(), t.source_files.end());

    bench::Rounds rounds;
    // The lambdas capture by reference, so `t`, `workspace` and `rg_count` must live until
    // rounds.run returns. The names given to add are the ones ratio uses below.
    rounds.add("index_folder", [&] {
        if (!research::index_folder(t.walk_root, no_user_files())) std::abort();
    });
    rounds.add("rg --files --no-require-git",
               [&] { run_peer({"rg", "--files", "--no-require-git", "--no-config"}, t.walk_root); });
    rounds.add("search_sources (no match)", [&] {
        auto found = research::search_sources(workspace, kNowhere, std::nullopt);
        // A match would mean that the search stopped being the one set up for comparison, so the
        // run ends.
        if (!found || !(*found)["matches"].empty()) std::abort();
    });
    rounds.add("rg -F -c", [&] { run_peer(rg_count, t.sources_root); });
    rounds.add("collect_repository_sources", [&] {
        if (!research::collect_repository_sources(t.sources_root, no_user_files())) std::abort();
    });
    rounds.add("read + OpenSSL SHA-256", [&] { read_and_hash(t); });
    rounds.run(round_count);
    // Each result goes into a variable of its own. Joined directly with &&, a first miss would
    // keep the later ratios from being worked out.
    const bool a = rounds.ratio("index_folder/rg --files", "index_folder", "rg --files --no-require-git", kIndexTarget);
    const bool b = rounds.ratio("search_sources/rg -F -c", "search_sources (no match)", "rg -F -c", kSearchTarget);
    const bool c =
        rounds.ratio("collect/read+hash", "collect_repository_sources", "read + OpenSSL SHA-256", kCollectTarget);
    // A miss shows only in this line; the exit code is 0 either way.
    std::printf("targets: %s\n", a && b && c ? "met" : "MISSED");
    benchmark::Shutdown();
    return 0;
}
