// Maps of 1,000, 10,000 and 100,000 short cards (Cyrillic titles and bodies, a relation per 20
// cards, a source on every tenth), each step paired in the same run with the floor it is set
// against, in turns, and printed as a ratio:
// - reading the map again (what get_project answers) against selecting its row and copying the
//   same bytes into an answer;
// - one card edited again (load, change, save, answer) against rewriting the row's text in one
//   SQLite transaction;
// - a map file imported the way the command line does into a fresh store against inserting the
//   map's row and a history row of the same size, plus a simdjson parse of the file when built;
// - the project list after a save against the same listing with its summaries kept;
// - the first listing after a start over eight maps of 15,000 cards, against eight one-card maps;
// - the memory of an import and of the program after one map and an edit, in child processes,
//   against the file's size.
// Wall and CPU time are both printed: several steps spread over threads.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef MIRROWLANE_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "app/imports/handover.hpp"
#include "app/state/app_state.hpp"
#include "bench/rounds.hpp"
#include "bench/self_child.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/map_file.hpp"
#include "core/model/validation.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/projects.hpp"
#include "core/store/store.hpp"

namespace {

using namespace mirrowlane;

const std::array<const char*, 8> kWords = {"карта", "модуль", "связь", "поток", "узел", "схема", "часть", "слой"};

model::Project make_project(std::string id, std::size_t cards) {
    model::Project p{.projectId = std::move(id), .title = "Карта проекта", .rootCardId = "c0"};
    p.cards.reserve(cards);
    for (std::size_t i = 0; i < cards; ++i) {
        model::Card card{.id = "c" + std::to_string(i)};
        card.title = std::string(kWords[i % 8]) + " " + std::to_string(i);
        card.body = "Это " + std::string(kWords[(i + 3) % 8]) + " " + std::to_string(i) + ", " + kWords[(i + 5) % 8] +
                    " и " + kWords[(i + 1) % 8] + ".";
        if (i % 20 == 1 && i + 1 < cards) card.relations.push_back({.target = "c" + std::to_string(i + 1)});
        if (i % 10 == 9) card.sources.push_back({.path = "src/part" + std::to_string(i % 97) + ".cpp"});
        p.cards.push_back(std::move(card));
    }
    return p;
}

std::filesystem::path write_map_file(const std::filesystem::path& dir, const model::Project& project) {
    const std::filesystem::path path = dir / (project.projectId + ".json");
    if (!write_file_atomically(path, model::map_file_text(project))) std::abort();
    return path;
}

store::Store open(const std::filesystem::path& db) {
    auto store = store::open_store(db);
    if (!store) std::abort();
    return std::move(*store);
}

// What get_project answers.
std::string answer(const store::Store& store, const std::string& id) {
    auto text = store::load_project_json(store, id);
    if (!text) std::abort();
    return std::move(*text);
}

// The floor of a read: the row selected in a transaction and its bytes copied into an answer.
std::size_t select_row(const store::Store& store, const std::string& id) {
    auto connection = store::connect(store);
    if (!connection) std::abort();
    auto text = store::in_transaction(*connection, [&](store::Transaction& tx) -> Result<std::string> {
        auto row = TRY(
            tx.connection().prepare("SELECT value, import_path, repository, route, stale FROM projects WHERE id = ?1"));
        row.bind(1, id);
        if (!TRY(row.step())) return Error("no row");
        std::string out = "{\"project\":";
        out += row.column_text(0);
        out +=
            ",\"importPath\":null,\"repository\":null,\"folders\":[],\"route\":[],\"stale\":[],\"access\":\"owner\"}";
        return out;
    });
    if (!text) std::abort();
    return text->size();
}

template <class T>
void keep(const T& value) {
    asm volatile("" : : "r"(&value) : "memory");
}

// How an edit changes the card's length: most edits of a word keep the map's text as long (the
// store then writes only the pages that changed), others shift every byte after the card.
enum class Length : std::uint8_t { kept, changed };

// One card's body changed, saved and answered, as edit_card does: on the map the store keeps when
// it can, else loaded and saved whole.
void edit_once(const store::Store& store, const std::string& id, std::size_t cards, int& turn,
               Length length = Length::kept) {
    store::Change change = store::begin_change(store, model::OperationKind::manual, std::nullopt);
    const int n = turn++;
    const std::string body = length == Length::kept || n % 2 == 0 ? "Правка " + std::to_string(n)
                                                                  : "Правка " + std::to_string(n) + ", длиннее";
    const store::CardEdit edit = [&](const model::Project&, model::Card& card) -> Result<void> {
        card.body = body;
        card.edited = true;
        return {};
    };
    const std::string card_id = "c" + std::to_string(cards / 2);
    auto kept = store::edit_kept_card(store, id, card_id, edit, &change);
    if (!kept) std::abort();
    if (*kept) {
        keep(**kept);
        return;
    }
    auto view = store::load_editable_project(store, id);
    if (!view) std::abort();
    model::Card card = *model::find_card(view->project, card_id);
    if (!edit(view->project, card)) std::abort();
    model::upsert_card(view->project, std::move(card));
    if (!store::save_project(store, *view, &change)) std::abort();
    const std::string out = store::project_view_to_json(*view);
    keep(out);
}

// The floor of an edit: the row rewritten in one transaction. The text alternates with one a byte
// longer, so the row is written out each time: SQLite leaves a row alone that is written over with
// its own bytes, which would make the floor a transaction that writes nothing.
void rewrite_row(const store::Store& store, const std::string& text) {
    static bool longer = false;
    static std::string longer_text;
    if (longer_text.size() != text.size() + 1) longer_text = text + ' ';  // one text per map size
    longer = !longer;
    auto connection = store::connect(store);
    if (!connection) std::abort();
    auto done = store::in_transaction(*connection, [&](store::Transaction& tx) -> Result<void> {
        auto update = TRY(tx.connection().prepare("UPDATE projects SET value = ?1 WHERE id = 'floor'"));
        update.bind_view(1, longer ? longer_text : text);
        TRY(update.execute());
        return {};
    });
    if (!done) std::abort();
}

// Takes a map out of the store as if it had never been imported.
void forget_map(const store::Store& store, const std::string& id) {
    auto connection = store::connect(store);
    if (!connection) std::abort();
    auto done = store::in_transaction(*connection, [&](store::Transaction& tx) -> Result<void> {
        for (const char* sql :
             {"DELETE FROM projects WHERE id = ?1", "DELETE FROM project_history WHERE project_id = ?1",
              "DELETE FROM local_project_edits WHERE project_id = ?1"}) {
            auto statement = TRY(tx.connection().prepare(sql));
            statement.bind(1, id);
            TRY(statement.execute());
        }
        return {};
    });
    if (!done) std::abort();
}

// The floor of an import: the map's row and a history row of the same size in one transaction.
void insert_rows(const store::Store& store, const std::string& text, int run) {
    auto connection = store::connect(store);
    if (!connection) std::abort();
    const std::string id = "floor-" + std::to_string(run);
    auto done = store::in_transaction(*connection, [&](store::Transaction& tx) -> Result<void> {
        auto insert = TRY(tx.connection().prepare("INSERT INTO projects(id, value) VALUES (?1, ?2)"));
        insert.bind(1, id).bind_view(2, text);
        TRY(insert.execute());
        auto history = TRY(tx.connection().prepare(
            "INSERT INTO project_history(project_id, op_id, value, pending) VALUES (?1, ?1, ?2, 0)"));
        history.bind(1, id).bind_view(2, text);
        TRY(history.execute());
        return {};
    });
    if (!done) std::abort();
}

void parse_fast(const std::string& file_text) {
#ifdef MIRROWLANE_BENCH_SIMDJSON
    static simdjson::ondemand::parser parser;
    simdjson::padded_string padded(file_text);
    simdjson::dom::parser dom;
    auto doc = dom.parse(padded);
    if (doc.error()) std::abort();
    keep(doc);
#else
    keep(file_text);
#endif
}

void import_file(const std::filesystem::path& map, const std::filesystem::path& db) {
    app::AppState app;
    app.store = open(db);
    auto event = app::import_map_file(app::ImportRequest{.path = map}, app);
    if (!event || event->error) std::abort();
}

struct Row {
    std::string label;
    double ours = 0, floor = 0, ours_cpu = 0, floor_cpu = 0, goal = 0;
};

std::vector<Row> rows;

void add_row(std::string label, bench::Timing ours, bench::Timing floor, double goal) {
    rows.push_back({std::move(label), ours.wall, floor.wall, ours.cpu, floor.cpu, goal});
}

bench::Timing median_of(std::vector<bench::Timing> t) {
    std::vector<double> wall, cpu;
    for (const bench::Timing& x : t) wall.push_back(x.wall), cpu.push_back(x.cpu);
    std::ranges::sort(wall);
    std::ranges::sort(cpu);
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// Each of `ours` and `floor` once per round, in turns; their medians.
std::pair<bench::Timing, bench::Timing> paired(int rounds, const std::function<void()>& ours,
                                               const std::function<void()>& floor,
                                               const std::function<void()>& before_ours = {}) {
    std::vector<bench::Timing> a, b;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            if ((k + r) % 2 == 0) {
                if (before_ours) before_ours();
                a.push_back(bench::time_once(ours));
            } else {
                b.push_back(bench::time_once(floor));
            }
        }
    }
    return {median_of(a), median_of(b)};
}

void measure_scale(const std::filesystem::path& dir, std::size_t cards, int rounds) {
    const std::string id = "scale-" + std::to_string(cards);
    const model::Project project = make_project(id, cards);
    const std::filesystem::path map = write_map_file(dir, project);
    const std::string file_text = *read_file(map, model::kMapFileLimit);
    const std::string compact = model::project_to_json(project);
    const std::string n = std::to_string(cards);
    std::printf("%zu cards: map file %.2f MiB, compact %.2f MiB\n", cards, file_text.size() / 1048576.0,
                compact.size() / 1048576.0);

    const std::filesystem::path db = dir / ("store-" + n) / "fernhold.db";
    import_file(map, db);
    {
        // As after a start: nothing of the map is known yet; the first read is not timed.
        store::Store store = open(db);
        answer(store, id);
        auto [ours, floor] = paired(rounds, [&] { keep(answer(store, id)); }, [&] { keep(select_row(store, id)); });
        add_row("get_project again, " + n, ours, floor, 3);

        store::Store floor_store = open(dir / ("floor-" + n) / "fernhold.db");
        insert_rows(floor_store, compact, 0);
        {
            auto c = store::connect(floor_store);
            auto insert = c->prepare("INSERT INTO projects(id, value) VALUES ('floor', ?1)");
            insert->bind_view(1, compact);
            if (!insert->execute()) std::abort();
        }
        int turn = 0;
        const bench::Timing first = bench::time_once([&] { edit_once(store, id, cards, turn); });
        std::printf("  first edit_card, %zu cards: wall %.3f ms, cpu %.3f ms\n", cards, first.wall * 1e3,
                    first.cpu * 1e3);
        auto [edit, rewrite] =
            paired(rounds, [&] { edit_once(store, id, cards, turn); }, [&] { rewrite_row(floor_store, compact); });
        add_row("edit_card again, " + n, edit, rewrite, 2);
        auto [shifting, rewrite_again] = paired(
            rounds, [&] { edit_once(store, id, cards, turn, Length::changed); },
            [&] { rewrite_row(floor_store, compact); });
        add_row("edit_card again, new length, " + n, shifting, rewrite_again, 2);

        // The listing after a save of this map, against the listing with its summaries kept.
        keep(store::list_project_rows_with(store));
        auto [after_save, kept] = paired(
            rounds, [&] { keep(store::list_project_rows_with(store)); },
            [&] { keep(store::list_project_rows_with(store)); }, [&] { edit_once(store, id, cards, turn); });
        add_row("list_projects after a save, " + n, after_save, kept, 10);
    }
    {
        int run = 0;
        store::Store floor_store = open(dir / ("import-floor-" + n) / "fernhold.db");
        // Each import is a later launch's: the store it finds is opened before the timing, as the
        // program opens its store at start, and holds the floor's rows of every round but not the
        // map, which the round before imported.
        const std::filesystem::path import_db = dir / ("import-" + n) / "fernhold.db";
        std::unique_ptr<app::AppState> app;
        auto [imported, floor] = paired(
            rounds,
            [&] {
                auto event = app::import_map_file(app::ImportRequest{.path = map}, *app);
                if (!event || event->error) std::abort();
            },
            [&] {
                insert_rows(floor_store, compact, ++run);
                parse_fast(file_text);
            },
            [&] {
                app.reset();
                app = std::make_unique<app::AppState>();
                app->store = open(import_db);
                forget_map(app->store, id);
            });
        add_row("import, " + n, imported, floor, 3);
    }
}

// Eight maps in a store, listed first after each new start.
bench::Timing first_listing(const std::filesystem::path& dir, std::size_t cards, int rounds) {
    const std::filesystem::path db = dir / ("list-" + std::to_string(cards)) / "fernhold.db";
    {
        store::Store store = open(db);
        for (int i = 0; i < 8; ++i)
            if (!store::import_project_call(store, make_project("list-" + std::to_string(i), cards), std::nullopt,
                                            std::nullopt))
                std::abort();
    }
    std::vector<bench::Timing> t;
    for (int r = 0; r < rounds; ++r) {
        store::Store store = open(db);
        t.push_back(bench::time_once([&] { keep(store::list_project_rows_with(store)); }));
    }
    return median_of(t);
}

// Resident sizes in KiB from /proc/self/status: VmRSS now, VmHWM the most since the start.
std::pair<long, long> resident() {
    std::ifstream status("/proc/self/status");
    long rss = 0, peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
        else if (line.starts_with("VmHWM:")) peak = std::atol(line.c_str() + 6);
    }
    return {rss, peak};
}

// The child: a map file imported into a fresh store as the command line does, then read and one
// card edited; prints the resident sizes before, the import's peak, and after the edit.
int memory_child(const char* map, const char* folder, const char* id, std::size_t cards) {
    app::AppState app;
    app.store = open(std::filesystem::path(folder) / "fernhold.db");
    const auto [before, ignored] = resident();
    auto event = app::import_map_file(app::ImportRequest{.path = map}, app);
    if (!event || event->error) return 3;
    const auto [imported, import_peak] = resident();
    answer(app.store, id);
    int turn = 0;
    edit_once(app.store, id, cards, turn);
    const auto [after, peak] = resident();
    // What stays once the program has sat idle for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto [idle, ignored_peak] = resident();
    std::printf("%ld %ld %ld %ld %ld\n", before, import_peak, after, peak, idle);
    (void)ignored_peak;
    (void)imported;
    return 0;
}

// The child of the import's memory floor: the map file's text read, then taken by SQLite as the
// map's row and a history row of the same size; prints the resident size before and the peak.
int memory_floor_child(const char* map, const char* folder) {
    store::Store store = open(std::filesystem::path(folder) / "fernhold.db");
    const auto [before, ignored] = resident();
    auto text = read_file(map, model::kMapFileLimit);
    if (!text) return 3;
    insert_rows(store, *text, 0);
    const auto [after, peak] = resident();
    std::printf("%ld %ld\n", before, peak);
    (void)ignored;
    (void)after;
    return 0;
}

std::optional<std::array<long, 5>> run_memory_child(const std::filesystem::path& map,
                                                    const std::filesystem::path& folder, const std::string& id,
                                                    std::size_t cards) {
    auto text = bench::run_self_child(
        {"bench_map_scale", "--memory-child", map.string(), folder.string(), id, std::to_string(cards)});
    if (!text) return std::nullopt;
    std::array<long, 5> figures{};
    std::istringstream in(*text);
    if (!(in >> figures[0] >> figures[1] >> figures[2] >> figures[3] >> figures[4])) return std::nullopt;
    return figures;
}

void print_table() {
    std::printf("\n%-36s %12s %12s %12s %12s %8s %6s\n", "step", "wall ms", "cpu ms", "floor ms", "floor cpu", "ratio",
                "goal");
    for (const Row& r : rows)
        std::printf("%-36s %12.3f %12.3f %12.3f %12.3f %8.2f %6.1f %s\n", r.label.c_str(), r.ours * 1e3,
                    r.ours_cpu * 1e3, r.floor * 1e3, r.floor_cpu * 1e3, r.ours / r.floor, r.goal,
                    r.ours / r.floor <= r.goal ? "meets goal" : "MISSES goal");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--memory-floor") return memory_floor_child(argv[2], argv[3]);
    if (argc == 6 && std::string_view(argv[1]) == "--memory-child")
        return memory_child(argv[2], argv[3], argv[4], static_cast<std::size_t>(std::atol(argv[5])));
    const int rounds = bench::rounds_argument(argc, argv, 9);
    std::vector<std::size_t> sizes = {1000, 10000, 100000};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])));
    }
    TempDir temp;
#ifndef MIRROWLANE_BENCH_SIMDJSON
    std::printf("simdjson not found: the import's floor leaves its parse out\n");
#endif
    for (std::size_t cards : sizes) measure_scale(temp.path(), cards, rounds);

    const bench::Timing large = first_listing(temp.path(), 15000, rounds);
    const bench::Timing small = first_listing(temp.path(), 1, rounds);
    add_row("first list_projects, 8 x 15000", large, small, 0);
    rows.back().goal = 50e-3 / small.wall;  // the goal is 50 ms, shown as a ratio to this floor

    print_table();
    std::printf("first list_projects after a start, 8 x 15000 cards: %.1f ms (goal <= 50 ms): %s\n", large.wall * 1e3,
                large.wall <= 50e-3 ? "meets goal" : "MISSES goal");

    const std::size_t largest = *std::ranges::max_element(sizes);
    const model::Project project = make_project("scale-memory", largest);
    const std::filesystem::path map = write_map_file(temp.path(), project);
    const double file = static_cast<double>(std::filesystem::file_size(map)) / 1024.0;
    std::vector<long> peaks, afters, tops, idles, floors;
    for (int i = 0; i < 3; ++i) {
        const std::filesystem::path folder = temp.path() / ("memory-floor-" + std::to_string(i));
        auto text = bench::run_self_child({"bench_map_scale", "--memory-floor", map.string(), folder.string()});
        long before = 0, peak = 0;
        std::istringstream in(text.value_or(""));
        if (!(in >> before >> peak)) {
            std::printf("memory: the floor's child failed\n");
            return 1;
        }
        floors.push_back(peak - before);
    }
    for (int i = 0; i < 3; ++i) {
        auto figures = run_memory_child(map, temp.path() / ("memory-" + std::to_string(i)), project.projectId, largest);
        if (!figures) {
            std::printf("memory: the child failed\n");
            return 1;
        }
        peaks.push_back((*figures)[1] - (*figures)[0]);
        afters.push_back((*figures)[2]);
        tops.push_back((*figures)[3]);
        idles.push_back((*figures)[4]);
    }
    auto median = [](std::vector<long> v) {
        std::ranges::sort(v);
        return static_cast<double>(v[v.size() / 2]);
    };
    const double peak = median(peaks), after = median(afters), top = median(tops), idle = median(idles);
    const double floor = median(floors);
    std::printf("import memory peak, %zu cards: +%.1f MiB against the file's %.1f MiB: ratio %.2f (goal <= 3): %s\n",
                largest, peak / 1024, file / 1024, peak / file, peak / file <= 3 ? "meets goal" : "MISSES goal");
    std::printf(
        "import memory floor, SQLite taking the file's text as the map's row and a same-size history row: "
        "+%.1f MiB, ratio %.2f against the file; the import against it: %.2f\n",
        floor / 1024, floor / file, peak / floor);
    std::printf("program after one map and an edit: %.1f MiB resident at once, %.1f MiB peak\n", after / 1024,
                top / 1024);
    std::printf("program after one map and an edit, idle: %.1f MiB resident: ratio %.2f (goal <= 5): %s\n", idle / 1024,
                idle / file, idle / file <= 5 ? "meets goal" : "MISSES goal");
    std::printf("ai_models over 500 models: see bench_ai_connections\n");
    return 0;
}
