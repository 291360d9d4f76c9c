// Saving a large project with one changed card through the store against a bare rewrite of the
// same row.
//
// The save is the whole validated change of a view read from the store, as the program saves one
// that it keeps editing: the map checked, the stored row compared and checked to be the text the
// view was read from, the text, the stale list and the history operation written in one
// transaction on a connection of its own, and the view moved on to the text written. The rewrite writes the same
// compact text over one row of a table of the same shape, on a connection kept open, with the store's own two
// statements (the value emptied, then written) in one transaction. Both files have the store's page size, write-ahead
// logging, checkpoint size and SQLite's default durability. The two run in turns, five times each, and their medians
// are compared, so that the ratio holds on a busy machine.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/model/json_forms.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/store.hpp"

namespace {

using namespace mirrowlane;

constexpr std::size_t kCards = 14600;
constexpr double kTarget = 1.5;

// A root with branches of fifty cards, each with a dozen sentences, a link to the next card, and a
// dependency on the card before it: about 12 MiB of compact JSON.
model::Project make_project() {
    model::Project p;
    p.projectId = "bench";
    p.title = "Benchmark map";
    p.rootCardId = "c0";
    p.cards.reserve(kCards);
    std::string root_body = "Overview.";
    for (std::size_t i = 0; i < kCards; ++i) {
        model::Card card{.id = "c" + std::to_string(i), .title = "Card " + std::to_string(i)};
        for (int s = 0; s < 12; ++s)
            card.body += "This card explains part " + std::to_string(i) + " of the module in plain words. ";
        if (i > 0 && i % 50 == 0) root_body += " [Branch " + std::to_string(i) + "](card:c" + std::to_string(i) + ")";
        if (i % 50 != 0 && i + 1 < kCards && (i + 1) % 50 != 0)
            card.body += "Next: [more](card:c" + std::to_string(i + 1) + ").";
        if (i % 50 > 1) card.dependsOn.push_back("c" + std::to_string(i - 1));
        p.cards.push_back(std::move(card));
    }
    p.cards[0].body = root_body;
    return p;
}

struct Fixture {
    TempDir temp;
    std::filesystem::path dir = temp.path();
    store::Store store;
    model::Project project = make_project();
    model::Project changed = project;

    Fixture() {
        auto opened = store::open_store(dir / "fernhold.db");
        if (!opened) std::abort();
        store = std::move(*opened);
        changed.cards[kCards / 2].body += " Edited.";
        if (!store::save_project(store, store::ProjectView{.project = project})) std::abort();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Save(benchmark::State& state) {
    Fixture& f = fixture();
    auto loaded = store::load_project(f.store, f.project.projectId);
    if (!loaded) std::abort();
    store::ProjectView view = std::move(*loaded);
    model::Card& card = view.project.cards[kCards / 2];
    const std::string bodies[2] = {f.project.cards[kCards / 2].body, f.changed.cards[kCards / 2].body};
    const std::set<std::string> stale[2] = {{"c1", "c3"}, {"c1", "c2"}};
    // Each save changes one card, so each records an operation and rewrites the row.
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        card.body = bodies[flip ? 1 : 0];
        view.stale = stale[flip ? 1 : 0];
        auto saved = store::save_project(f.store, view);
        if (!saved) state.SkipWithError(saved.error().joined().c_str());
    }
}

void BM_Rewrite(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string texts[2] = {model::project_to_json(f.project), model::project_to_json(f.changed)};
    sqlite3* db = nullptr;
    const std::string path = (f.dir / "bare.db").string();
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    // The store's file settings: large pages, the log, and checkpoints no more often than its.
    const std::string settings = "PRAGMA page_size = " + std::to_string(store::kPageSize) +
                                 "; PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = " +
                                 std::to_string(store::kCheckpointBytes / store::kPageSize) + ";";
    sqlite3_exec(db, settings.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t(id TEXT PRIMARY KEY, value TEXT NOT NULL)", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, "INSERT OR IGNORE INTO t(id, value) VALUES ('bench', '')", nullptr, nullptr, nullptr);
    sqlite3_stmt* clear = nullptr;
    sqlite3_prepare_v2(db, "UPDATE t SET value = '' WHERE id = ?1", -1, &clear, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "UPDATE t SET value = ?2 WHERE id = ?1", -1, &insert, nullptr);
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        const std::string& text = texts[flip ? 1 : 0];
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_text(clear, 1, "bench", -1, SQLITE_STATIC);
        if (sqlite3_step(clear) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_reset(clear);
        sqlite3_bind_text(insert, 1, "bench", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_reset(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(clear);
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Rewrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    if (!bench::initialize_in_turns(argc, argv)) return 1;
    std::printf("project: %zu cards, %zu bytes of compact JSON\n", kCards,
                model::project_to_json(fixture().project).size());
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::print_ratio(reporter, "save/rewrite", "BM_Save", "BM_Rewrite", kTarget);
    benchmark::Shutdown();
    return 0;
}
