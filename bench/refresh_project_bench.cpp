// Source refresh on a 5,000-card map: 5,000 sources in 500 files, of which 50 changed since the
// cards were written. Each changed file is cited by exactly one card, which nothing depends on,
// so 50 cards are rewritten, by a loopback provider that answers at once. It is set against the
// changed-source detection alone (a full recheck of the same files) on the same project, in the
// same run: the refresh should cost at most three times as much.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/ai_connections/ai_http.hpp"
#include "app/card_writing/generation_commands.hpp"
#include "app/sources/changed_sources.hpp"
#include "app/state/app_state.hpp"
#include "bench/ratio_reporter.hpp"
#include "core/ai/endpoints.hpp"
#include "core/base/sha256.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/sources/lines.hpp"
#include "core/store/projects.hpp"
#include "core/store/settings.hpp"
#include "tests/fakes/ai/fake_provider.hpp"

namespace {

using namespace mirrowlane;
namespace fs = std::filesystem;

constexpr int kFiles = 500;
constexpr int kChangedFiles = 50;
constexpr int kCards = 5000;
constexpr int kLines = 40;
constexpr double kTarget = 3.0;

std::string file_text(int file, bool changed) {
    std::string text;
    for (int line = 1; line <= kLines; ++line) {
        text += changed ? "changed " : "const int value_";
        text += std::to_string(file) + "_" + std::to_string(line) + " = " + std::to_string(line * 7) + ";\n";
    }
    return text;
}

// `temp` comes first because `repo` is built from its path, and because members are destroyed in
// reverse order: the state with its open store goes before the folder that holds the database.
struct Fixture {
    TempDir temp;
    fs::path repo = temp.path() / "repo";
    fakes::FakeProvider fake;
    app::AppState state;
    model::Project project;

    Fixture() {
        state.data_directory = temp.path() / "data";
        state.store = *store::open_store(state.data_directory / "fernhold.db");
        state.account = std::make_unique<app::AccountService>();
        state.http = *platform::http::Client::create({});
        ai::Endpoints endpoints = ai::default_endpoints();
        // Every default origin is pointed at the fake provider, so requests made through these
        // endpoints stay on loopback.
        for (auto& [name, origin] : endpoints.origins) origin = fake.origin();
        ai::install_endpoints(std::move(endpoints));
        state.ai.credentials.value[ai::ApiProvider::openai] = ai::ApiKeyCredential{"sk-bench"};
        store::Preferences preferences;
        preferences.provider = "openai";
        preferences.model = "gpt-5";
        (void)store::write_preferences(state.store, preferences);

        // Files 0..49 are the changed ones, each cited by one card; the other 450 are cited by
        // 11 cards each.
        project.projectId = "bench";
        project.title = "Bench";
        // The original texts stay in memory because the cards' hashes below are taken from them.
        std::vector<std::string> texts;
        for (int f = 0; f < kFiles; ++f) {
            texts.push_back(file_text(f, false));
            const fs::path path = repo / ("src/file" + std::to_string(f) + ".cpp");
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << texts.back();
        }
        for (int c = 0; c < kCards; ++c) {
            // Cards 0 to 49 take the file of their own number; the rest go round the other 450.
            // Card 50 gets file 50, card 499 file 499, and card 500 file 50 again, so 4,950 cards
            // make 11 for each file.
            const int f = c < kChangedFiles ? c : kChangedFiles + (c - kChangedFiles) % (kFiles - kChangedFiles);
            const auto lines = sources::split_lines(texts[std::size_t(f)]);
            const std::uint64_t start = 1 + std::uint64_t(c % 30), end = start + 3;
            model::Card card{.id = "card" + std::to_string(c), .title = "Card " + std::to_string(c), .body = "Text."};
            // The hashes of the file, the cited lines and the first cited line all come from the
            // original text. For files 0 to 49 none of them fits once the file is rewritten below.
            card.sources.push_back(model::Source{
                .path = "src/file" + std::to_string(f) + ".cpp",
                .sha256 = sha256_hex(texts[std::size_t(f)]),
                .startLine = start,
                .endLine = end,
                .fragmentSha256 = sources::fragment_sha256(lines, {start, end}),
                .fragmentAnchor = sha256_hex(lines[start - 1]),
            });
            project.cards.push_back(std::move(card));
        }
        project.rootCardId = project.cards.front().id;
        restore();
        // The files change only after the first import, while restore() puts back just the stored
        // map. They stay changed for the whole run, so each restore makes the same 50 cards
        // outdated again.
        for (int f = 0; f < kChangedFiles; ++f)
            std::ofstream(repo / ("src/file" + std::to_string(f) + ".cpp"), std::ios::binary | std::ios::trunc)
                << file_text(f, true);
    }

    // The map as the cards were written, stored again.
    void restore() {
        auto view = store::import_project(state.store, project, std::nullopt, repo, nullptr);
        if (!view) {
            std::fprintf(stderr, "%s\n", view.error().joined().c_str());
            std::abort();
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The card is JSON inside a JSON string: dump() escapes the inner quotes, and the provider's event
// carries the card as text. Callers parse the result back into an event.
const std::string& card_answer() {
    static const std::string text = [] {
        auto delta = nlohmann::json{{"type", "response.output_text.delta"},
                                    {"delta", R"({"title":"Card","body":"Rewritten.","sourceIndexes":[],)"
                                              R"("cardIndexes":[],"layerIcon":"workflow"})"}};
        return delta.dump();
    }();
    return text;
}

void BM_RefreshProject(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // A refresh leaves the cards rewritten, so each iteration needs the old map back.
        // Restoring it and queueing the replies are kept out of the timing.
        state.PauseTiming();
        f.restore();
        // One reply is queued for each card to be rewritten. It holds two events, the card's text
        // and then the completion, whose output list is empty.
        for (int i = 0; i < kChangedFiles; ++i) {
            fakes::ScriptedReply reply = fakes::sse_reply(
                {nlohmann::json::parse(card_answer()),
                 nlohmann::json{{"type", "response.completed"}, {"response", {{"output", nlohmann::json::array()}}}}});
            reply.at_once = true;
            f.fake.reply(std::move(reply));
        }
        state.ResumeTiming();
        auto reply = app::refresh_project(f.state, "bench", app::Language::en, platform::Channel{});
        // A refresh that rewrote fewer cards would look fast. An error makes the reporter skip the
        // run, so no ratio is printed from it.
        if (!reply || reply->updated != std::uint64_t(kChangedFiles)) {
            state.SkipWithError(reply ? "not every changed card was rewritten" : reply.error().joined().c_str());
            break;
        }
    }
}

void BM_ChangedSourceCards(benchmark::State& state) {
    Fixture& f = fixture();
    // Turns are random, so a refresh may have run just before and left no outdated cards. Once is
    // enough here: the check below expects all 50 in every iteration, with no restore between
    // them.
    f.restore();
    for (auto _ : state) {
        auto changed = app::changed_source_cards(f.state, "bench", true);
        if (!changed || changed->size() != std::size_t(kChangedFiles)) {
            state.SkipWithError("the changed cards were not found");
            break;
        }
        benchmark::DoNotOptimize(changed);
    }
}

// Wall time, because a refresh also waits for answers over loopback, which the CPU time of this
// thread would leave out.
BENCHMARK(BM_RefreshProject)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChangedSourceCards)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Repetitions in random turns: both meet the same machine, busy or not.
    if (!bench::initialize_in_turns(argc, argv)) return 1;
    // Built here so that writing the files and importing the cards fall outside both timings.
    fixture();
    std::printf("%d cards, %d sources in %d files, %d changed\n", kCards, kCards, kFiles, kChangedFiles);
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::print_ratio(reporter, "refresh_project against changed_source_cards", "BM_RefreshProject",
                       "BM_ChangedSourceCards", kTarget);
    benchmark::Shutdown();
    return 0;
}
