/*
 * Stores one access text per project, reads the level back, and then tries to save that project,
 * so that the level read and the right to save are checked against the same row. The texts must
 * match exactly: "Owner" with a capital and "edit " with a trailing space both end as revoked.
 */
#include "core/store/access.hpp"

#include <gtest/gtest.h>

#include "core/store/project_rows.hpp"
#include "core/store/test_support.hpp"

namespace mirrowlane::store {
namespace {

using testing::exec;
using testing::small_map;
using testing::TempDir;

TEST(ProjectAccessLevel, StoredTextsGrantNoMoreThanTheyName) {
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");
    struct Case {
        // No value means that no row is written at all, which is the one way to become owner
        // without the text "owner".
        std::optional<std::string> stored;
        ProjectAccess expected;
    };
    // A text this program never writes may only come from damage or a foreign writer: it must
    // not make a shared project the user's own.
    const Case cases[] = {
        {std::nullopt, ProjectAccess::owner}, {"owner", ProjectAccess::owner},     {"edit", ProjectAccess::edit},
        {"view", ProjectAccess::view},        {"revoked", ProjectAccess::revoked}, {"Owner", ProjectAccess::revoked},
        {"", ProjectAccess::revoked},         {"edit ", ProjectAccess::revoked},
    };
    auto connection = connect(store);
    ASSERT_TRUE(connection);
    int n = 0;
    for (const auto& c : cases) {
        // Every case has its own id, "p0", "p1" and so on, so no row or saved map carries over to
        // the next.
        const std::string id = "p" + std::to_string(n++);
        if (c.stored) exec(store, "INSERT INTO project_access(id, value) VALUES (?1, ?2)", {id, *c.stored});
        auto level = get_project_access(*connection, id);
        ASSERT_TRUE(level) << level.error().joined();
        EXPECT_EQ(*level, c.expected) << c.stored.value_or("(no row)");

        auto saved = save_project(store, ProjectView{.project = small_map(id)});
        // The save must be refused for exactly the levels that may not change a project, here view
        // and revoked.
        EXPECT_EQ(saved.has_value(), !is_view_only(c.expected)) << id;
        if (!saved) {
            EXPECT_EQ(saved.error().joined(), kViewOnly);
        }
    }
}

}  // namespace
}  // namespace mirrowlane::store
