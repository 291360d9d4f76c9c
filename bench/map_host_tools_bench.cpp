// The assistant's host tools against the bare system, in one run.
//
// run_local_command of `uname -srm` on this machine's distribution (parse, catalog, the running
// check, spawn, capture, decode) is set against a bare posix_spawn + waitpid of /usr/bin/uname
// -srm. search_folder_files for a text that occurs nowhere pages with nextOffset through an
// indexed folder of 10,000 files until null, at most 450 files a call, set against
// `rg -F -l` over the same folder, process start included. Contenders run in turns
// (bench/rounds.hpp).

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

#include "app/map_assistant/folder_tools.hpp"
#include "app/map_assistant/local_commands.hpp"
#include "bench/rng.hpp"
#include "bench/rounds.hpp"
#include "core/base/test_temp_dir.hpp"

extern char** environ;

namespace {

using namespace mirrowlane;
namespace fs = std::filesystem;

constexpr int kFiles = 10'000;
constexpr int kFolders = 100;
constexpr int kLinesPerFile = 30;
constexpr double kCommandTarget = 2.0;
constexpr double kSearchTarget = 1.5;
constexpr int kRounds = 15;
constexpr const char* kNowhere = "zq_nowhere_zq";

const char* const kWords[] = {"fn", "let", "value", "index", "folder", "return", "match", "struct", "impl", "map"};

// Runs a program with its output thrown away; `ok_codes` is the highest exit code that counts.
void run_bare(const std::vector<std::string>& args, const fs::path& cwd, int ok_codes) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s (scripts/setup installs it)\n", argv[0]);
        std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > ok_codes) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    const int round_count = bench::rounds_argument(argc, argv, kRounds);
    TempDir temp;
    bench::Rng rng(29);
    for (int i = 0; i < kFiles; ++i) {
        std::string text;
        for (int l = 0; l < kLinesPerFile; ++l) {
            for (int w = 0; w < 6; ++w) (text += kWords[rng.below(10)]) += ' ';
            text += std::to_string(rng.below(100000)) + "\n";
        }
        const fs::path file = temp.path() / ("d" + std::to_string(i % kFolders)) / ("f" + std::to_string(i) + ".rs");
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // HOME points nowhere, for ripgrep: no user ignore files.
    ::setenv("HOME", (temp.path() / "no-home").c_str(), 1);

    app::MapDraft draft;
    draft.folders["primary"] = app::FolderScope{temp.path(), "bench", {}};
    if (!app::find_scope_folder(draft, "primary")) std::abort();
    const auto& files = draft.folders["primary"].files;
    if (!files || files->size() != kFiles) std::abort();
    std::printf("%d files of %d lines in %d folders, indexed\n", kFiles, kLinesPerFile, kFolders);

    const std::string uname = R"({"environment":"host","distribution":null,"program":"uname","args":["-srm"]})";
    bench::Rounds rounds;
    rounds.add("run_local_command uname -srm", [&] {
        auto out = app::terminal::run_local_command(uname);
        if (!out || (*out)["exitCode"] != 0) std::abort();
    });
    rounds.add("posix_spawn + waitpid uname -srm", [&] { run_bare({"/usr/bin/uname", "-srm"}, temp.path(), 0); });
    rounds.add("search_folder_files pages (no match)", [&] {
        app::Search search{"primary", kNowhere, std::nullopt, 0};
        int calls = 0;
        for (;;) {
            auto page = app::search_folder_files(draft, search);
            if (!page || !(*page)["matches"].empty()) std::abort();
            ++calls;
            if ((*page)["nextOffset"].is_null()) break;
            search.offset = (*page)["nextOffset"].get<std::uint64_t>();
        }
        if (calls != (kFiles + 449) / 450) std::abort();
    });
    // rg answers 1 when nothing matched, which is what the search is set up for.
    rounds.add("rg -F -l", [&] { run_bare({"rg", "-F", "-l", "--no-config", kNowhere, "."}, temp.path(), 1); });
    rounds.run(round_count);
    const bool a = rounds.ratio("run_local_command/posix_spawn", "run_local_command uname -srm",
                                "posix_spawn + waitpid uname -srm", kCommandTarget);
    const bool b =
        rounds.ratio("search_folder_files/rg -F -l", "search_folder_files pages (no match)", "rg -F -l", kSearchTarget);
    std::printf("targets: %s\n", a && b ? "met" : "MISSED");
    return 0;
}
