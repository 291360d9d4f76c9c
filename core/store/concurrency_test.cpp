// Many threads saving and reading at once: SQLite's own locking keeps them apart, and a save
// that loses the race for the write lock is run again rather than reported as busy.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/json_forms.hpp"
#include "core/store/history.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/projects.hpp"
#include "core/store/test_support.hpp"

namespace mirrowlane::store {
namespace {

using testing::card;
using testing::count;
using testing::small_map;
using testing::TempDir;

constexpr int kWriters = 8;
constexpr int kReaders = 8;
constexpr auto kRunFor = std::chrono::seconds(3);

// Failures met on several threads, in the order they were noted.
class Notes {
public:
    void operator()(std::string error) {
        std::lock_guard lock(mutex_);
        errors_.push_back(std::move(error));
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> errors_;
};

// The small map "m" with `cards` more cards "e0", "e1"… of this body, saved.
void save_edited_map(const Store& store, int cards, const std::string& body) {
    Project map = small_map("m");
    for (int w = 0; w < cards; ++w)
        map.cards.push_back(model::Card{.id = "e" + std::to_string(w), .title = "E", .body = body});
    ASSERT_TRUE(save_project(store, ProjectView{.project = map}));
}

// Sets one card's body as the edit command does: on the map the store keeps when it is at hand,
// else read and saved whole. True when the edit landed; an error goes to `note`, and a save that
// another edit overtook between its read and its save is simply not counted, to be tried again.
bool edit_card_body(const Store& store, const std::string& id, const std::string& body,
                    const std::function<void(std::string)>& note) {
    const CardEdit edit = [&](const Project&, model::Card& card) -> Result<void> {
        card.body = body;
        return {};
    };
    auto kept = edit_kept_card(store, "m", id, edit);
    if (!kept) {
        note(kept.error().joined());
        return false;
    }
    if (*kept) return true;
    auto view = load_project(store, "m");
    if (!view) {
        note(view.error().joined());
        return false;
    }
    model::Card card = *model::find_card(view->project, id);
    (void)edit(view->project, card);
    model::upsert_card(view->project, std::move(card));
    if (auto saved = save_project(store, *view); !saved) {
        if (saved.error().joined() != kStaleSave) note(saved.error().joined());
        return false;
    }
    return true;
}

// Edits the card again and again until told to stop, and past that until its first edit has
// landed: on a slow machine a short run can end before a thread the others overtook at every turn
// got one in. Gives up a minute on, which the count of edits then shows.
void edit_until_stopped(const Store& store, const std::string& id, int& edits, const std::atomic<bool>& stop,
                        const std::function<void(std::string)>& note) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stop || (edits == 0 && std::chrono::steady_clock::now() < give_up))
        if (edit_card_body(store, id, "Edit " + std::to_string(edits + 1), note)) ++edits;
}

TEST(Concurrency, WritersAndReadersTogetherLoseNothing) {
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");
    for (int w = 0; w < kWriters; ++w)
        ASSERT_TRUE(save_project(store, ProjectView{.project = small_map("w" + std::to_string(w))}));

    Notes notes;
    const auto note = [&](const Error& error) { notes(error.joined()); };
    std::vector<int> saves(kWriters, 0);
    std::atomic<bool> stop = false;

    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(kWriters) + static_cast<std::size_t>(kReaders));
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            Project p = small_map("w" + std::to_string(w));
            while (!stop) {
                card(p, "b")->body = "Save " + std::to_string(saves[w] + 1);
                auto saved = save_project(store, ProjectView{.project = p});
                if (!saved) {
                    note(saved.error());
                    continue;
                }
                ++saves[w];
            }
        });
    }
    std::atomic<long> reads = 0;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            while (!stop) {
                auto view = load_project(store, "w" + std::to_string(r % kWriters));
                if (!view) note(view.error());
                auto listed = list_project_rows_with(store);
                if (!listed) note(listed.error());
                else if (listed->size() != static_cast<std::size_t>(kWriters)) note(Error("a project went missing"));
                ++reads;
            }
        });
    }
    std::this_thread::sleep_for(kRunFor);
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_EQ(notes.errors(), std::vector<std::string>{});
    EXPECT_GT(reads.load(), 0);
    for (int w = 0; w < kWriters; ++w) {
        const std::string id = "w" + std::to_string(w);
        EXPECT_GT(saves[w], 0) << id;
        auto view = load_project(store, id);
        ASSERT_TRUE(view);
        EXPECT_EQ(card(view->project, "b")->body, "Save " + std::to_string(saves[w])) << id;
        // One operation for the first save and one for every later one.
        EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history WHERE project_id = ?1", {id}), saves[w] + 1) << id;
    }
    EXPECT_EQ(count(store, "SELECT COUNT(DISTINCT edited_at) FROM local_project_edits"), kWriters);
}

// Edits of one map's cards on the map the store keeps, from several threads, while others read the
// map and hold it: every edit lands, and a map a reader holds never changes under it.
TEST(Concurrency, CardEditsOnTheKeptMapAndReadersTogether) {
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");
    ASSERT_NO_FATAL_FAILURE(save_edited_map(store, kWriters, "Start"));

    Notes notes;
    const auto note = std::ref(notes);
    std::vector<int> edits(kWriters, 0);
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    threads.reserve(kWriters + kReaders);
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] { edit_until_stopped(store, "e" + std::to_string(w), edits[w], stop, note); });
    }
    std::atomic<long> reads = 0;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            while (!stop) {
                if (r % 2 == 0) {
                    auto held = last_saved_map(store);
                    if (held) {
                        const std::string text = held->map.text;
                        std::this_thread::yield();
                        if (held->map.text != text || model::project_to_json(held->map.project) != text)
                            note("a held map changed");
                    }
                } else if (auto answer = load_project_json(store, "m"); !answer) {
                    note(answer.error().joined());
                }
                ++reads;
            }
        });
    }
    std::this_thread::sleep_for(kRunFor);
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_EQ(notes.errors(), std::vector<std::string>{});
    EXPECT_GT(reads.load(), 0);
    Store reopened = testing::open_or_die(dir.path() / "fernhold.db");
    auto view = load_project(reopened, "m");
    ASSERT_TRUE(view);
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_GT(edits[w], 0) << w;
        EXPECT_EQ(card(view->project, "e" + std::to_string(w))->body, "Edit " + std::to_string(edits[w])) << w;
    }
}

// The records of the map the store keeps let go again and again, as when the program sits idle,
// while cards are edited and the map read: every edit lands, and every answer is a map that was
// stored, no card going back to an older text.
TEST(Concurrency, RecordsLetGoWhileCardsAreEditedAndRead) {
    // Fewer than elsewhere: with the records gone most edits take the whole way, where edits of the
    // same map race for it.
    constexpr int kEditors = kWriters / 2;
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");
    ASSERT_NO_FATAL_FAILURE(save_edited_map(store, kEditors, "Edit 0"));

    Notes notes;
    const auto note = std::ref(notes);
    std::vector<int> edits(kEditors, 0);
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    threads.reserve(kEditors + kReaders + 1);
    for (int w = 0; w < kEditors; ++w) {
        threads.emplace_back([&, w] { edit_until_stopped(store, "e" + std::to_string(w), edits[w], stop, note); });
    }
    threads.emplace_back([&] {
        while (!stop) {
            drop_kept_records(store);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::atomic<long> reads = 0;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            std::vector<int> seen(kEditors, 0);
            while (!stop) {
                auto answer = load_project_json(store, "m");
                if (!answer) {
                    note(answer.error().joined());
                    continue;
                }
                const std::string_view text(*answer);
                const std::size_t end = text.find(",\"importPath\":");
                auto read = model::read_project_text(text.substr(11, end - 11));
                if (!read || end == std::string_view::npos) {
                    note("an answer that does not read: " + *answer);
                    continue;
                }
                for (int w = 0; w < kEditors; ++w) {
                    const int now = std::stoi(card(*read, "e" + std::to_string(w))->body.substr(5));
                    if (now < seen[w]) note("a card went back to an older text");
                    seen[w] = now;
                }
                ++reads;
            }
        });
    }
    std::this_thread::sleep_for(kRunFor);
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_EQ(notes.errors(), std::vector<std::string>{});
    EXPECT_GT(reads.load(), 0);
    Store reopened = testing::open_or_die(dir.path() / "fernhold.db");
    auto view = load_project(reopened, "m");
    ASSERT_TRUE(view);
    for (int w = 0; w < kEditors; ++w) {
        EXPECT_GT(edits[w], 0) << w;
        EXPECT_EQ(card(view->project, "e" + std::to_string(w))->body, "Edit " + std::to_string(edits[w])) << w;
    }
    EXPECT_EQ(load_project_json(store, "m").value_or("none"), load_project_json(reopened, "m").value_or("none"));
}

}  // namespace
}  // namespace mirrowlane::store
