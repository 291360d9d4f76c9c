/*
 * Runs browse_directory against a scripted local server and a clock set by hand, so that fetching,
 * freshness, paging and failure can be checked without waiting. A directory test queues a reply,
 * browses, and then looks at the page, the cache file and the number of requests the server saw.
 * The steps of a test depend on their order, because the directory, its cache file and the clock
 * carry over from one browse to the next. The last test needs none of this and calls the ranking
 * and endpoint checks directly.
 */
#include "app/mcp/directory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/base/atomic_file.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/mcp/readme_directory.hpp"
#include "tests/fakes/ai/fake_provider.hpp"

using namespace mirrowlane;
using namespace mirrowlane::app;
using mcp::DirectorySource;

namespace {

// The clock starts here and is moved by hand, in steps such as 5 * 60'000, so the age of a
// snapshot is exact in each test.
constexpr std::uint64_t kStart = 1'766'000'000'000;

// A README of `count` servers in one category.
std::string readme(int count) {
    // Entry i is named server-(100 + i), so entry 0 is server-100 and the entry at offset 24 is
    // server-124. A test can therefore read the offset of a page from the name of its first item.
    std::string text = "# Servers list\n## Servers\n### Tools\n";
    for (int i = 0; i < count; ++i)
        text += "- [server-" + std::to_string(100 + i) + "](https://s" + std::to_string(i) + ".example.com) - number " +
                std::to_string(i) + "\n";
    return text;
}

// The body goes out as one chunk. With an empty etag no ETag header is sent at all, which is
// different from sending an empty one.
fakes::ScriptedReply text_reply(std::string body, std::string etag = "", int status = 200) {
    fakes::ScriptedReply reply;
    reply.status = status;
    if (!etag.empty()) reply.headers.emplace_back("ETag", etag);
    reply.chunks = {std::move(body)};
    return reply;
}

// Gives each test an empty data folder, its own server and a fresh McpDirectory. The directory is
// declared after the server and the folder, so it is destroyed before them.
struct DirectoryFixture : ::testing::Test {
    TempDir data;
    fakes::FakeProvider fake;
    McpDirectory directory;
    std::uint64_t clock = kStart;

    DirectoryFixture() {
        directory.data_directory = data.path();
        directory.http = *platform::http::Client::create({});
        // All three origins are the same server, so only the request path tells which source was
        // asked.
        directory.origins = {fake.origin(), fake.origin(), fake.origin()};
        // The lambda reads the fixture's clock at each call, so a later change to clock takes
        // effect without setting up the directory again.
        directory.now = [this] { return clock; };
    }
    Result<DirectoryPage> browse(DirectorySource source, std::string_view query,
                                 std::optional<std::string> cursor = std::nullopt, bool refresh = false) {
        return browse_directory(directory, source, query, cursor, refresh);
    }
    std::filesystem::path cache(std::string_view source) const {
        return data.path() / ("mcp-directory-" + std::string(source) + ".json");
    }
};

TEST_F(DirectoryFixture, ReadmePagesAreCutLocallyAndNeverRefetchedWhilePaging) {
    fake.reply(text_reply(readme(48), "\"v1\""));
    auto first = browse(DirectorySource::community, "");
    ASSERT_TRUE(first) << first.error().joined();
    ASSERT_EQ(first->items.size(), 24u);
    EXPECT_EQ(first->items[0].name, "server-100");
    EXPECT_EQ(first->next_cursor, "24");
    EXPECT_EQ(first->checked_at, kStart);
    EXPECT_FALSE(first->cached);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].path, std::string(kCommunityReadmePath));

    clock += 30 * 60'000;  // stale, but paging never refreshes
    // A leading plus is accepted, so both cursors mean offset 24. The page then ends at 24 + 24 =
    // 48, the length of the list, and so has no next cursor. It is marked cached because the
    // snapshot is 30 minutes old by now.
    for (std::string cursor : {"24", "+24"}) {
        auto second = browse(DirectorySource::community, "", cursor);
        ASSERT_TRUE(second) << second.error().joined();
        EXPECT_EQ(second->items.size(), 24u);
        EXPECT_EQ(second->items[0].name, "server-124");
        EXPECT_FALSE(second->next_cursor);
        EXPECT_TRUE(second->cached);
    }
    // An offset beyond the 48 entries is an empty page and no error. An empty cursor string,
    // however, is an error, unlike a missing cursor, which means the first page.
    EXPECT_TRUE(browse(DirectorySource::community, "", "72")->items.empty());
    EXPECT_EQ(browse(DirectorySource::community, "", "").error().joined(), "cannot parse integer from empty string");
    for (std::string bad : {"2a", "-1", "+", " 1"})
        EXPECT_EQ(browse(DirectorySource::community, "", bad).error().joined(), "invalid digit found in string") << bad;
    // This is 2^64, one more than an unsigned 64-bit integer can hold. It gets its own message,
    // apart from the one for text that is not a number.
    EXPECT_EQ(browse(DirectorySource::community, "", "18446744073709551616").error().joined(),
              "number too large to fit in target type");
    EXPECT_EQ(fake.requests().size(), 1u);

    // The cache file holds the snapshot the page came from.
    auto saved = read_file(cache("community"), kDirectoryCacheLimit);
    ASSERT_TRUE(saved);
    auto snapshot = mcp::read_snapshot(*saved);
    ASSERT_TRUE(snapshot) << snapshot.error().joined();
    EXPECT_EQ(snapshot->etag, "\"v1\"");
    EXPECT_EQ(snapshot->checked_at, kStart);
    EXPECT_EQ(snapshot->items.size(), 48u);
}

TEST_F(DirectoryFixture, FreshnessEtagsAndThePauseAfterAFailure) {
    fake.reply(text_reply(readme(5), "\"v1\""));
    ASSERT_TRUE(browse(DirectorySource::community, "server"));
    // Five minutes after the fetch the copy is still fresh, so no request is made. The page is
    // nevertheless not marked cached: the flag is false for a fresh copy held in memory and true
    // for the stale pages of these tests.
    clock += 5 * 60'000;
    auto fresh = browse(DirectorySource::community, "server");
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->cached);
    EXPECT_EQ(fake.requests().size(), 1u);

    // Now 5 + 6 = 11 minutes have passed and the copy is stale. The 304 has no body, so the items
    // come from the held snapshot, while checked_at moves to the present in memory and in the
    // cache file.
    clock += 6 * 60'000;
    fake.reply(text_reply("", "", 304));
    auto revalidated = browse(DirectorySource::community, "server");
    ASSERT_TRUE(revalidated) << revalidated.error().joined();
    ASSERT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(fake.requests()[1].header("if-none-match"), "\"v1\"");
    EXPECT_EQ(revalidated->checked_at, clock);
    EXPECT_FALSE(revalidated->cached);
    EXPECT_EQ(mcp::read_snapshot(*read_file(cache("community"), kDirectoryCacheLimit))->checked_at, clock);

    // A failed refresh falls back to the stale copy and marks it cached, instead of returning the
    // error.
    clock += 20 * 60'000;
    fake.reply(text_reply("down", "", 503));
    auto failed = browse(DirectorySource::community, "server");
    ASSERT_TRUE(failed) << failed.error().joined();
    EXPECT_TRUE(failed->cached);
    EXPECT_EQ(failed->items.size(), 5u);
    // Thirty seconds after the failure the source is still paused, so the request count stays at
    // 3. An explicit refresh ignores the pause and makes the fourth request.
    clock += 30'000;
    auto paused = browse(DirectorySource::community, "server");
    ASSERT_TRUE(paused);
    EXPECT_TRUE(paused->cached);
    EXPECT_EQ(fake.requests().size(), 3u);
    fake.reply(text_reply(readme(6), "\"v2\""));
    auto refreshed = browse(DirectorySource::community, "server", std::nullopt, true);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(fake.requests().size(), 4u);
    EXPECT_EQ(refreshed->items.size(), 6u);
    EXPECT_FALSE(refreshed->cached);
}

TEST_F(DirectoryFixture, WithoutASavedCopyAFailureIsReportedAndThenPaused) {
    // A README that yields no listings counts as a failed fetch. It must not reach the cache file,
    // where it would stand in for a real list.
    fake.reply(text_reply("# nothing here\n", "\"e\""));
    auto empty = browse(DirectorySource::community, "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().joined(), "Не удалось обновить каталог MCP: Источник вернул пустой каталог MCP");
    // The second call falls into the pause and makes no attempt of its own, so the message comes
    // without a cause.
    auto paused = browse(DirectorySource::community, "");
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().joined(), "Не удалось обновить каталог MCP");
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(cache("community")));

    // 61'000 is just past the pause, while the 30'000 in the test above was within it. Without
    // this step the next reply would not be fetched.
    clock += 61'000;
    fake.reply(text_reply(std::string(kDirectoryBodyLimit + 1, 'x')));
    EXPECT_EQ(browse(DirectorySource::community, "").error().joined(),
              "Не удалось обновить каталог MCP: Ответ каталога MCP слишком велик");
    clock += 61'000;
    // The byte 0xff never occurs in UTF-8. The whole README is refused for it, although the entry
    // before it is well formed.
    fake.reply(text_reply("## Servers\n### A\n- [x](https://x.example.com) \xff\n"));
    EXPECT_FALSE(browse(DirectorySource::community, ""));
}

TEST_F(DirectoryFixture, APlantedCacheFileIsUsedAndABrokenOneIgnored) {
    // The snapshot is 60'000 old on the test clock and therefore fresh, so the page comes from the
    // file alone and keeps the file's checked_at.
    mcp::DirectorySnapshot planted{kStart - 60'000, "\"p\"", {}};
    planted.items = mcp::parse_readme_directory(
        "## Servers\n### R\n- [Remote](https://r.example.com) `https://r.example.com/mcp` - remote\n",
        DirectorySource::remote);
    ASSERT_TRUE(write_file_atomically(cache("remote"), mcp::snapshot_json(planted)));
    auto page = browse(DirectorySource::remote, "remote");
    ASSERT_TRUE(page) << page.error().joined();
    EXPECT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->checked_at, kStart - 60'000);
    EXPECT_TRUE(fake.requests().empty());

    // A cache file that cannot be used is no error for the caller: the list is fetched as if there
    // were no file, and the file is then replaced.
    ASSERT_TRUE(write_file_atomically(cache("community"), "{\"checked_at\":1.0,\"items\":[]}"));
    fake.reply(text_reply(readme(1)));
    ASSERT_TRUE(browse(DirectorySource::community, ""));
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(mcp::read_snapshot(*read_file(cache("community"), kDirectoryCacheLimit))->items.size(), 1u);
}

TEST_F(DirectoryFixture, RegistrySearchesGoLiveWithTheirLimits) {
    // Two characters are too few for a registry search. The answer is an empty page with
    // checked_at 0, and no request is spent on it.
    auto two = browse(DirectorySource::registry, "ab");
    ASSERT_TRUE(two);
    EXPECT_TRUE(two->items.empty());
    EXPECT_EQ(two->checked_at, 0u);
    EXPECT_TRUE(fake.requests().empty());

    // Queries of 121 characters and cursors of 2049 are refused before any request. A cursor of
    // 2048 is still accepted below.
    EXPECT_EQ(browse(DirectorySource::registry, std::string(121, 'q')).error().joined(),
              "Некорректный запрос к каталогу MCP");
    EXPECT_EQ(browse(DirectorySource::registry, "abc", std::string(2049, 'c')).error().joined(),
              "Некорректный запрос к каталогу MCP");

    // The middle entry has no server object. It is skipped and does not fail the page, so two of
    // the three entries come back.
    const std::string page = R"({"servers":[{"server":{"name":"a/weather","description":"d"}},{"bad":1},)"
                             R"({"server":{"name":"b/weather","description":"e"}}],"metadata":{"nextCursor":"c2"}})";
    fake.reply(text_reply(page));
    auto found = browse(DirectorySource::registry, "  wea ther  ", std::string(2048, 'c'));
    ASSERT_TRUE(found) << found.error().joined();
    EXPECT_EQ(fake.requests().back().path,
              "/v0.1/servers?version=latest&limit=24&search=wea+ther&cursor=" + std::string(2048, 'c'));
    ASSERT_EQ(found->items.size(), 2u);
    EXPECT_EQ(found->items[1].id, "registry:b/weather");
    EXPECT_EQ(found->next_cursor, "c2");
    EXPECT_EQ(found->checked_at, kStart);

    // A next cursor equal to the one just sent is dropped, since following it would ask for the
    // same page forever. An empty one is dropped too, but a reply without metadata is an error.
    fake.reply(text_reply(R"({"servers":[],"metadata":{"nextCursor":"c2"}})"));
    EXPECT_FALSE(browse(DirectorySource::registry, "", "c2")->next_cursor);
    EXPECT_EQ(fake.requests().back().path, "/v0.1/servers?version=latest&limit=24&cursor=c2");
    fake.reply(text_reply(R"({"servers":[],"metadata":{"nextCursor":""}})"));
    EXPECT_FALSE(browse(DirectorySource::registry, "")->next_cursor);
    fake.reply(text_reply(R"({"servers":[]})"));
    EXPECT_FALSE(browse(DirectorySource::registry, "weather"));
    fake.reply(text_reply("{}", "", 500));
    EXPECT_FALSE(browse(DirectorySource::registry, "weather"));

    // Every answered listing is remembered once, the newest first.
    fake.reply(text_reply(page));
    ASSERT_TRUE(browse(DirectorySource::registry, "weather"));
    {
        // The same page was answered twice, yet only two listings are held. The last item of a
        // page ends up in front. The lock is released before recent_listing is called.
        std::lock_guard lock(directory.recent_lock);
        ASSERT_EQ(directory.recent.size(), 2u);
        EXPECT_EQ(directory.recent.front().id, "registry:b/weather");
    }
    EXPECT_TRUE(recent_listing(directory, "registry:a/weather"));
}

TEST(DirectSearch, RanksAndDirectEndpoints) {
    auto listing = [](std::string name, std::string title, std::string description) {
        mcp::Listing l;
        l.name = std::move(name);
        l.title = std::move(title);
        l.description = std::move(description);
        l.url = "https://example.com/";
        return l;
    };
    // The ranks in order: 0 for the exact name, 1 for a title that starts with the query, 2 for a
    // title that contains it, 3 for a match only in the description or an endpoint address.
    std::vector<std::string> note = {"note"};
    EXPECT_EQ(listing_search_rank(listing("note", "Anything", ""), "note", note), 0);
    EXPECT_EQ(listing_search_rank(listing("x", "Notebook tools", ""), "note", note), 1);
    EXPECT_EQ(listing_search_rank(listing("x", "The keynote", ""), "note", note), 2);
    EXPECT_EQ(listing_search_rank(listing("x", "Other", "takes a note"), "note", note), 3);
    EXPECT_FALSE(listing_search_rank(listing("x", "Other", "nothing"), "note", note));
    auto with_endpoint = listing("x", "Other", "");
    with_endpoint.endpoints = {{"https://notes.example.com/mcp", "streamable-http", false}};
    EXPECT_EQ(listing_search_rank(with_endpoint, "notes", {"notes"}), 3);
    // The title does not contain the phrase "weather tools", but it has both words, which is
    // enough for rank 2.
    EXPECT_EQ(listing_search_rank(listing("x", "Tools weather", ""), "weather tools", {"weather", "tools"}), 2);

    EXPECT_TRUE(is_direct_endpoint({"https://a.example.com/mcp", "streamable-http", false}));
    EXPECT_FALSE(is_direct_endpoint({"https://a.example.com/mcp", "sse", false}));
    // The transport name is compared with its case. Below, even an empty fragment, a bare # at the
    // end, rules an address out.
    EXPECT_FALSE(is_direct_endpoint({"https://a.example.com/mcp", "Streamable-HTTP", false}));
    EXPECT_FALSE(is_direct_endpoint({"https://a.example.com/mcp", "streamable-http", true}));
    EXPECT_FALSE(is_direct_endpoint({"https://a.example.com/mcp#", "streamable-http", false}));
    EXPECT_FALSE(is_direct_endpoint({"http://a.example.com/mcp", "streamable-http", false}));
}

}  // namespace
