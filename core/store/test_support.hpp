#pragma once

// Shared by the store's tests: a store in a fresh temporary folder, small maps, and direct
// reads of the database to check what an operation really wrote.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/test_temp_dir.hpp"
#include "core/model/records.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"

namespace mirrowlane::store::testing {

// A folder of its own under the test temporary folder, removed with everything in it.

using mirrowlane::TempDir;

inline Store open_or_die(const std::filesystem::path& path) {
    auto store = open_store(path);
    if (!store) {
        ADD_FAILURE() << store.error().joined();
        std::abort();
    }
    return std::move(*store);
}

// Root "a" links to "b".
inline model::Project small_map(std::string id, std::string title = "Map") {
    model::Project p;
    p.projectId = std::move(id);
    p.title = std::move(title);
    p.rootCardId = "a";
    p.cards = {model::Card{.id = "a", .title = "A", .body = "See [B](card:b)."},
               model::Card{.id = "b", .title = "B", .body = "Text of B."}};
    return p;
}

// `cards` cards under one root, each body `body_size` bytes, the text varied by `salt`.
inline model::Project large_map(std::string id, std::size_t cards, std::size_t body_size, char salt = 'a') {
    model::Project p;
    p.projectId = std::move(id);
    p.title = "Large";
    p.rootCardId = "c0";
    p.cards.reserve(cards);
    for (std::size_t i = 0; i < cards; ++i) {
        std::string body = "Card " + std::to_string(i) + " ";
        while (body.size() < body_size) body += static_cast<char>(salt + static_cast<char>(body.size() % 20));
        p.cards.push_back(
            model::Card{.id = "c" + std::to_string(i), .title = "Card " + std::to_string(i), .body = body});
    }
    return p;
}

inline model::Card* card(model::Project& p, std::string_view id) {
    for (auto& c : p.cards)
        if (c.id == id) return &c;
    ADD_FAILURE() << "no card " << id;
    std::abort();
}

// Runs a statement on a connection of its own, with text parameters.
inline void exec(const Store& store, std::string_view sql, const std::vector<std::string>& params = {}) {
    auto connection = connect(store);
    ASSERT_TRUE(connection) << connection.error().joined();
    auto statement = connection->prepare(sql);
    ASSERT_TRUE(statement) << statement.error().joined();
    for (std::size_t i = 0; i < params.size(); ++i) statement->bind(static_cast<int>(i + 1), params[i]);
    auto done = statement->execute();
    ASSERT_TRUE(done) << done.error().joined();
}

// Every row of a query, each column as text ("NULL" for a null).
inline std::vector<std::vector<std::string>> rows(const Store& store, std::string_view sql,
                                                  const std::vector<std::string>& params = {}) {
    std::vector<std::vector<std::string>> out;
    auto connection = connect(store);
    EXPECT_TRUE(connection) << connection.error().joined();
    if (!connection) return out;
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement) << statement.error().joined();
    if (!statement) return out;
    for (std::size_t i = 0; i < params.size(); ++i) statement->bind(static_cast<int>(i + 1), params[i]);
    for (;;) {
        auto more = statement->step();
        EXPECT_TRUE(more) << more.error().joined();
        if (!more || !*more) break;
        std::vector<std::string> row;
        row.reserve(static_cast<std::size_t>(statement->column_count()));
        for (int c = 0; c < statement->column_count(); ++c)
            row.push_back(statement->column_optional_text(c).value_or("NULL"));
        out.push_back(std::move(row));
    }
    return out;
}

// The one value of a one-row, one-column query; none when there is no row.
inline std::optional<std::string> scalar(const Store& store, std::string_view sql,
                                         const std::vector<std::string>& params = {}) {
    auto connection = connect(store);
    EXPECT_TRUE(connection) << connection.error().joined();
    if (!connection) return std::nullopt;
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement) << statement.error().joined();
    if (!statement) return std::nullopt;
    for (std::size_t i = 0; i < params.size(); ++i) statement->bind(static_cast<int>(i + 1), params[i]);
    auto more = statement->step();
    EXPECT_TRUE(more) << more.error().joined();
    if (!more || !*more) return std::nullopt;
    return statement->column_optional_text(0).value_or("NULL");
}

inline std::int64_t count(const Store& store, std::string_view sql, const std::vector<std::string>& params = {}) {
    return std::stoll(scalar(store, sql, params).value_or("-1"));
}

}  // namespace mirrowlane::store::testing
