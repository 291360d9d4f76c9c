#include "core/history/change_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace mirrowlane::history {
namespace {

const Author kAnn{"u1", "Ann"};
const Author kBob{"u2", "Bob"};

bool is_uuid_v4(const std::string& id) {
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(id, form);
}

TEST(ChangeSpans, WritesInsideASpanShareItsIdentity) {
    auto cell = std::make_shared<ChangeCell>();
    EXPECT_FALSE(cell->current());
    {
        ChangeGuard guard = begin_change_context(cell, OperationKind::assistant, kAnn);
        EXPECT_TRUE(is_uuid_v4(guard.operation_id())) << guard.operation_id();
        const ChangeContext expected{guard.operation_id(), OperationKind::assistant, kAnn};
        EXPECT_EQ(cell->current(), expected);
        // The span's kind wins over the default kind of each write.
        EXPECT_EQ(new_change_context(*cell, OperationKind::manual), expected);
        EXPECT_EQ(new_change_context(*cell, OperationKind::import), expected);
    }
    EXPECT_FALSE(cell->current());
}

TEST(ChangeSpans, WritesOutsideASpanEachGetAFreshIdentity) {
    auto cell = std::make_shared<ChangeCell>();
    ChangeContext first = new_change_context(*cell, OperationKind::import);
    ChangeContext second = new_change_context(*cell, OperationKind::manual);
    EXPECT_TRUE(is_uuid_v4(first.operationId));
    EXPECT_TRUE(is_uuid_v4(second.operationId));
    EXPECT_NE(first.operationId, second.operationId);
    EXPECT_EQ(first.kind, OperationKind::import);
    EXPECT_EQ(second.kind, OperationKind::manual);
    EXPECT_FALSE(first.author);
    EXPECT_FALSE(second.author);

    ChangeContext loose = new_operation_id(OperationKind::sync, kBob);
    EXPECT_TRUE(is_uuid_v4(loose.operationId));
    EXPECT_EQ(loose.kind, OperationKind::sync);
    EXPECT_EQ(loose.author, kBob);
    EXPECT_FALSE(cell->current());
}

// Guards begun and ended in any order: after each step the current context is that of
// the newest guard still open, never one that has ended.
TEST(ChangeSpans, EndingOutOfTurnNeverRevivesAnEndedContext) {
    struct Case {
        std::string_view what;
        std::vector<std::string_view> steps;    // "+x" begins guard x, "-x" ends it
        std::vector<std::string_view> current;  // after each step; "" for none
    };
    const std::initializer_list<Case> cases = {
        {"nested", {"+a", "+b", "-b", "-a"}, {"a", "b", "a", ""}},
        {"outer ends first", {"+a", "+b", "-a", "-b"}, {"a", "b", "b", ""}},
        {"outer ends first, then a new span", {"+a", "+b", "-a", "+c", "-b", "-c"}, {"a", "b", "b", "c", "c", ""}},
        {"middle ends first", {"+a", "+b", "+c", "-b", "-c", "-a"}, {"a", "b", "c", "c", "a", ""}},
        {"oldest ends first of three", {"+a", "+b", "+c", "-a", "-c", "-b"}, {"a", "b", "c", "c", "b", ""}},
        {"one after another", {"+a", "-a", "+b", "-b"}, {"a", "", "b", ""}},
    };
    for (const auto& c : cases) {
        auto cell = std::make_shared<ChangeCell>();
        std::map<std::string_view, ChangeGuard> guards;
        std::map<std::string, std::string_view> names;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            std::string_view name = c.steps[i].substr(1);
            if (c.steps[i][0] == '+') {
                auto guard = begin_change_context(cell, OperationKind::manual, Author{std::string(name), "n"});
                names[guard.operation_id()] = name;
                guards.emplace(name, std::move(guard));
            } else {
                guards.erase(name);
            }
            auto now = cell->current();
            std::string_view shown = now ? names[now->operationId] : "";
            EXPECT_EQ(shown, c.current[i]) << c.what << ", step " << i;
            // Id and author always come from the same span.
            if (now) {
                EXPECT_EQ(now->author ? now->author->id : "", shown) << c.what << ", step " << i;
            }
        }
    }
}

TEST(ChangeSpans, GuardsBegunAndEndedOnDifferentThreads) {
    auto cell = std::make_shared<ChangeCell>();
    std::promise<std::string> a_begun, b_begun;
    std::promise<void> end_a, a_ended, end_b;

    std::thread first([&] {
        ChangeGuard a = begin_change_context(cell, OperationKind::manual, kAnn);
        a_begun.set_value(a.operation_id());
        end_a.get_future().wait();
        end_change(a);
        a_ended.set_value();
    });
    std::string a_id = a_begun.get_future().get();

    std::thread second([&] {
        ChangeGuard b = begin_change_context(cell, OperationKind::assistant, kBob);
        b_begun.set_value(b.operation_id());
        end_b.get_future().wait();
    });
    std::string b_id = b_begun.get_future().get();
    EXPECT_EQ(cell->current(), (ChangeContext{b_id, OperationKind::assistant, kBob}));

    // The first change ends while the second is still open: the second stays current.
    end_a.set_value();
    a_ended.get_future().wait();
    EXPECT_EQ(new_change_context(*cell, OperationKind::manual), (ChangeContext{b_id, OperationKind::assistant, kBob}));

    end_b.set_value();
    second.join();
    first.join();
    EXPECT_FALSE(cell->current());
    EXPECT_NE(a_id, b_id);
}

TEST(ChangeSpans, ConcurrentSpansLeaveTheCellConsistent) {
    auto cell = std::make_shared<ChangeCell>();
    std::atomic<int> stray{0};
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                ChangeGuard outer = begin_change_context(cell, OperationKind::manual, Author{std::to_string(t), "o"});
                ChangeGuard inner =
                    begin_change_context(cell, OperationKind::assistant, Author{std::to_string(t), "i"});
                ChangeContext seen = new_change_context(*cell, OperationKind::import);
                // Some span is always open here, so a write never falls outside all of them,
                // and its kind and author always come from one and the same span.
                if (!seen.author || seen.kind == OperationKind::import) ++stray;
                else if ((seen.author->name == "o") != (seen.kind == OperationKind::manual)) ++stray;
                if (i % 2 == 0) end_change(outer);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(stray.load(), 0);
    EXPECT_FALSE(cell->current());
}

TEST(ChangeSpans, GuardOwnershipAndLifetime) {
    auto cell = std::make_shared<ChangeCell>();
    std::weak_ptr<ChangeCell> watch = cell;
    ChangeGuard outer = begin_change_context(cell, OperationKind::manual, std::nullopt);
    const std::string outer_id = outer.operation_id();

    // A moved guard ends its change once, through its new owner.
    ChangeGuard moved = begin_change_context(cell, OperationKind::assistant, std::nullopt);
    const std::string moved_id = moved.operation_id();
    {
        ChangeGuard owner = std::move(moved);
        EXPECT_FALSE(moved.active());  // NOLINT(bugprone-use-after-move): what a move leaves behind is the point
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a guard is open here, so the cell has a current change
        EXPECT_EQ(cell->current()->operationId, moved_id);
    }
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a guard is open here, so the cell has a current change
    EXPECT_EQ(cell->current()->operationId, outer_id);

    // Move assignment ends the change the target held.
    ChangeGuard target = begin_change_context(cell, OperationKind::import, std::nullopt);
    ChangeGuard source = begin_change_context(cell, OperationKind::sync, std::nullopt);
    const std::string source_id = source.operation_id();
    target = std::move(source);
    EXPECT_EQ(target.operation_id(), source_id);
    end_change(target);
    EXPECT_FALSE(target.active());
    end_change(target);
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a guard is open here, so the cell has a current change
    EXPECT_EQ(cell->current()->operationId, outer_id);

    // The cell lives as long as the longest holder.
    cell.reset();
    EXPECT_FALSE(watch.expired());
    end_change(outer);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(outer.operation_id(), outer_id);
}

}  // namespace
}  // namespace mirrowlane::history
