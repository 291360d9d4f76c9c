/*
 * Tests the path from outside directory data to stored listings: addresses are normalized, text is
 * compacted, README pages and registry pages become Listing records, and snapshots of those are
 * written and read back. The inputs mix good entries with ones that each break a single rule, so a
 * wrong count or name points at the rule concerned. The registry tests share the helpers entry(),
 * read_entries() and one(), which wrap bare JSON members into a full page. Registry and README
 * readers drop bad entries one at a time, whereas the snapshot reader refuses everything on the
 * first fault.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/sha256.hpp"
#include "core/mcp/listing.hpp"
#include "core/mcp/public_url.hpp"
#include "core/mcp/readme_directory.hpp"
#include "core/mcp/registry_page.hpp"

using namespace mirrowlane;
using namespace mirrowlane::mcp;

namespace {

// Passed to read_registry_entries() as the base of the fallback address that a listing gets when
// it has no usable website.
constexpr std::string_view kRegistry = "https://registry.example.org";

TEST(PublicUrl, AcceptsOnlyPublicHttpsAddressesInTheirNormalForm) {
    // An empty out means that the address must be refused.
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const std::vector<Case> cases = {
        {"https://Example.COM", "https://example.com/"},
        {"HTTPS://api.example.com:443/a/./b/../c?q=1 2#frag", "https://api.example.com/a/c?q=1%202#frag"},
        {"https://api.example.com:8443/mcp", "https://api.example.com:8443/mcp"},
        {"https://example.com./x", "https://example.com./x"},
        {"https://@example.com/", "https://example.com/"},
        {"  https://example.com/\t\n", "https://example.com/"},
        {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        {"https://example.com/ü", "https://example.com/%C3%BC"},
        {"http://example.com/", std::nullopt},
        {"ftp://example.com/", std::nullopt},
        {"https://example.com/{id}", std::nullopt},
        {"https://user@example.com/", std::nullopt},
        {"https://user:pw@example.com/", std::nullopt},
        {"https://:pw@example.com/", std::nullopt},
        {"https://intranet/", std::nullopt},
        {"https://localhost/", std::nullopt},
        {"https://localhost./", std::nullopt},
        {"https://printer.local/", std::nullopt},
        {"https://app.localhost/", std::nullopt},
        {"https://printer.local./", std::nullopt},
        {"https://127.0.0.1/", std::nullopt},
        {"https://127.1/", std::nullopt},
        {"https://0x7f.0.0.1/", std::nullopt},
        {"https://2130706433/", std::nullopt},
        {"https://[::1]/", std::nullopt},
        {"https://[::ffff:127.0.0.1]/", std::nullopt},
        {"https://8.8.8.8./", std::nullopt},
        {"https://example.com:99999/", std::nullopt},
        {"https://exa mple.com/", std::nullopt},
        {"example.com/path", std::nullopt},
        {"https:///", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = normalize_public_url(c.in);
        if (!c.out) {
            // The message may read url->text only when there is a url, hence the inner condition.
            EXPECT_FALSE(url) << c.in << " -> " << (url ? url->text : "");
            continue;
        }
        // FAIL() returns from the test, so url is not dereferenced below when it holds nothing;
        // the remaining cases are then not run.
        if (!url) FAIL() << c.in;
        EXPECT_EQ(url->text, *c.out) << c.in;
    }
    // A bare # with nothing after it still counts as a fragment, and without_fragment() has to
    // remove the # as well.
    auto fragment = normalize_public_url("https://example.com/mcp#");
    if (!fragment) FAIL() << "fragment is empty";
    EXPECT_TRUE(fragment->has_fragment());
    EXPECT_EQ(fragment->without_fragment(), "https://example.com/mcp");

    std::string prefix = "https://example.com/";
    // The prefix is 20 characters long, so 2028 letters bring the address to exactly 2048, the
    // longest accepted; one more letter must be refused.
    EXPECT_TRUE(normalize_public_url(prefix + std::string(2048 - prefix.size(), 'a')));
    EXPECT_FALSE(normalize_public_url(prefix + std::string(2049 - prefix.size(), 'a')));
}

TEST(CompactText, CollapsesWhiteSpaceBeforeCutting) {
    // Collapsing first gives "a b", and cutting that to 2 leaves "a " with its space. Cutting
    // first and trimming afterwards would give "a", so this case pins down the order.
    EXPECT_EQ(compact_text("a  \tb", 2), "a ");
    // The no-break space and the em space count as white space too, and side by side they become
    // one plain space.
    EXPECT_EQ(compact_text("  one\u00A0\u2003two \n", 100), "one two");
    // The limit counts characters, not bytes: the six letters kept take 12 bytes in UTF-8.
    EXPECT_EQ(compact_text("привет мир", 6), "привет");
    EXPECT_EQ(compact_text("\t \n", 5), "");
    EXPECT_EQ(compact_text("abc", 0), "");
}

// Nearly each line tries one rule. Entries count only below a "## Servers" or "## Server
// Implementations" heading, in exact case, and only after a ### category, which each new section
// resets. The lines from Insecure to User carry addresses that normalize_public_url() refuses, and
// the 120-letter heading is longer than a category may be.
const std::string kCommunityPage = R"(# MCP servers
- [Ignored](https://ignored.example.com) - before any section

## servers
### Lower
- [LowerCase](https://lower.example.com) - the heading is case exact

## Servers
- [NoCategory](https://nocat.example.com) - before the first category
### <a name="tools"></a>🛠️ Developer   Tools
- [acme/notes](https://github.com/acme/notes) - Notes   for agents
* [acme/notes again](https://github.com/acme/notes/) - same address with a slash
- [Plain](https://plain.example.com) – en dash only
- [NoDescription](https://nodesc.example.com)
- [Insecure](http://insecure.example.com) - http
- [Template](https://example.com/{x}) - braces
- [Dotless](https://intranet) - no dot
- [Local](https://printer.local) - local
- [Ip](https://127.1) - an address
- [User](https://me@example.com) - a user name
- [](https://empty-name.example.com) - empty name
- [Broken](https://broken.example.com - no closing parenthesis
- Plain text line
### )" + std::string(120, 'x') +
                                   R"(
- [Long](https://long.example.com) - under a long heading

## Frameworks
### Other
- [After](https://after.example.com) - outside the section
## Server Implementations
- [NeedsCategoryAgain](https://again.example.com) - category reset
### Second
- [Trailing/](https://trailing.example.com) - name ends with a slash
)";

TEST(ReadmeDirectory, CommunityPageKeepsEntriesOfTheServerSectionsOnly) {
    std::string page = kCommunityPage;
    auto listings = parse_readme_directory(page, DirectorySource::community);
    std::vector<std::string> names;
    names.reserve(listings.size());
    for (const auto& l : listings) names.push_back(l.name);
    // "acme/notes again" is missing because its address differs from the first only by a final
    // slash, which makes it a duplicate; the first one wins.
    EXPECT_EQ(names, (std::vector<std::string>{"acme/notes", "Plain", "NoDescription", "Long", "Trailing/"}));
    // ASSERT rather than EXPECT, since the lines below index into the list.
    ASSERT_EQ(listings.size(), 5u);

    const Listing& notes = listings[0];
    // The id is the source name and a hash of the address, so it stays the same when the name or
    // the description changes.
    EXPECT_EQ(notes.id, "community:" + sha256_hex("https://github.com/acme/notes"));
    // The title is what follows the last slash of the name: "notes" from "acme/notes", and nothing
    // at all from "Trailing/" further down.
    EXPECT_EQ(notes.title, "notes");
    EXPECT_EQ(notes.description, "Notes for agents");
    // The HTML anchor in the heading is gone and the run of spaces is collapsed, while the emoji
    // stays.
    EXPECT_EQ(notes.category, "🛠️ Developer Tools");
    EXPECT_EQ(notes.url, "https://github.com/acme/notes");
    // An address on GitHub also fills the repository; the remote entry in the next test, hosted
    // elsewhere, has none.
    EXPECT_EQ(notes.repository, "https://github.com/acme/notes");
    EXPECT_EQ(notes.source, DirectorySource::community);
    EXPECT_FALSE(notes.version);
    EXPECT_TRUE(notes.endpoints.empty() && notes.icons.empty() && notes.packages.empty() && !notes.deprecated);

    // An en dash separates the description just as a hyphen does, and an entry with neither gets
    // an empty description.
    EXPECT_EQ(listings[1].description, "en dash only");
    EXPECT_EQ(listings[1].title, "Plain");
    EXPECT_EQ(listings[2].description, "");
    // Of the 120 letters in the heading, 100 are kept.
    EXPECT_EQ(listings[3].category, std::string(100, 'x'));
    EXPECT_EQ(listings[4].title, "");
    EXPECT_EQ(listings[4].category, "Second");
}

TEST(ReadmeDirectory, RemoteEntriesTakeTheirEndpointsFromCodeSpans) {
    // Lines end in \r\n here, so a stray \r would show up in the last field of an entry.
    const std::string page =
        "## Servers\r\n"
        "### Remote\r\n"
        "- [Weather](https://weather.example.com) `https://mcp.weather.example.com/mcp#x` "
        "and `https://mcp.weather.example.com/sse/` - forecasts\r\n"
        "- [Keyed](https://keyed.example.com) `https://keyed.example.com/mcp` 🔑 - needs a key\r\n"
        "- [Locked](https://locked.example.com) - 🔐 `https://locked.example.com/v1`\r\n"
        "- [NoSpan](https://nospan.example.com) - `http://nospan.example.com/mcp`\r\n"
        "- [Copy](https://copy.example.com) `https://mcp.weather.example.com/mcp` - same key\r\n"
        "- [Empty](https://empty.example.com) `https://empty.example.com`\r\n";
    auto listings = parse_readme_directory(page, DirectorySource::remote);
    // Two of the six entries drop out: NoSpan offers only an http address, which leaves it without
    // an endpoint, and Copy has the same first endpoint as Weather and so the same key.
    ASSERT_EQ(listings.size(), 4u);
    const Listing& weather = listings[0];
    // For remote entries the hash is taken from the first endpoint without its fragment, not from
    // the linked site.
    EXPECT_EQ(weather.id, "remote:" + sha256_hex("https://mcp.weather.example.com/mcp"));
    // The transport follows from the path: /sse/ gives "sse" and the other address
    // "streamable-http". The final slash stays in the stored address.
    EXPECT_EQ(weather.endpoints, (std::vector<ListingEndpoint>{
                                     {"https://mcp.weather.example.com/mcp", "streamable-http", false},
                                     {"https://mcp.weather.example.com/sse/", "sse", false},
                                 }));
    EXPECT_EQ(weather.description, "forecasts");
    EXPECT_FALSE(weather.repository);
    // The key and lock emojis mark an endpoint that needs configuration, whether they stand before
    // or after the dash.
    EXPECT_TRUE(listings[1].endpoints.at(0).needs_configuration);
    EXPECT_TRUE(listings[2].endpoints.at(0).needs_configuration);
    // A code span after the dash still yields an endpoint, yet it also remains part of the
    // description.
    EXPECT_EQ(listings[2].description, "🔐 `https://locked.example.com/v1`");
    // The normal form adds the final slash that the page leaves out. With no dash after the span,
    // the entry is still accepted.
    EXPECT_EQ(listings[3].endpoints,
              (std::vector<ListingEndpoint>{{"https://empty.example.com/", "streamable-http", false}}));
}

// One registry entry around a server object's members.
std::string entry(std::string_view server_members, std::string_view after = "") {
    return std::string(R"({"server":{)") + std::string(server_members) + "}" + std::string(after) + "}";
}

// Joins the entries into one page body and runs both reading steps on it. The metadata object has
// to be there, since a page without it is refused as a whole.
std::vector<Listing> read_entries(const std::vector<std::string>& entries) {
    std::string body = R"({"servers":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
    body += R"(],"metadata":{}})";
    auto page = read_registry_page(body);
    // GoogleTest evaluates the streamed message only on failure, so error() is not called on a
    // page that was read.
    EXPECT_TRUE(page) << page.error().joined();
    // An unreadable page gives an empty list, so the caller's own count check fails as well
    // instead of a bad result being dereferenced.
    if (!page) return {};
    return read_registry_entries(std::move(page->servers), kRegistry);
}

// Empty when the entry was dropped, which lets a test tell that apart from a listing with wrong
// fields.
std::optional<Listing> one(std::string_view text) {
    auto listings = read_entries({std::string(text)});
    if (listings.empty()) return std::nullopt;
    return listings.front();
}

// Members without the outer braces, so that a test can append more of them. Appending a second
// name or description makes a repeated key on purpose.
constexpr std::string_view kBase = R"("name":"vendor/weather","description":"Forecasts")";

TEST(RegistryRecords, EntriesThatBreakAReaderRuleAreDroppedAlone) {
    const std::string base(kBase);
    // Each record breaks one rule. Being optional does not make null acceptable: _meta, remotes,
    // headers, variables and isRequired may be absent but not null. Written as an array, a server
    // with 1 or 10 elements is refused, while the 7 elements in the listing test below are
    // accepted.
    const std::vector<std::pair<std::string, std::string>> dropped = {
        {"no description", entry(R"("name":"a/b")")},
        {"no name", entry(R"("description":"d")")},
        {"repeated description, the last one a number", entry(base + R"(,"description":5)")},
        {"meta null", entry(base, R"(,"_meta":null)")},
        {"meta text", entry(base, R"(,"_meta":"x")")},
        {"status missing", entry(base, R"(,"_meta":{"io.modelcontextprotocol.registry/official":{}})")},
        {"deleted", entry(base, R"(,"_meta":{"io.modelcontextprotocol.registry/official":{"status":"deleted"}})")},
        {"remotes null", entry(base + R"(,"remotes":null)")},
        {"packages object", entry(base + R"(,"packages":{})")},
        {"headers null", entry(base + R"(,"remotes":[{"type":"sse","url":"https://a.example.com","headers":null}])")},
        {"variables null",
         entry(base + R"(,"remotes":[{"type":"sse","url":"https://a.example.com","variables":null}])")},
        {"variables array",
         entry(base + R"(,"remotes":[{"type":"sse","url":"https://a.example.com","variables":[]}])")},
        {"isRequired text",
         entry(base + R"(,"remotes":[{"type":"sse","url":"https://a.example.com","headers":[{"isRequired":"true"}]}])")},
        {"isRequired null",
         entry(base + R"(,"remotes":[{"type":"sse","url":"https://a.example.com","headers":[{"isRequired":null}]}])")},
        {"icons text", entry(base + R"(,"icons":"x")")},
        {"package without identifier", entry(base + R"(,"packages":[{"registryType":"npm"}])")},
        {"repository without url", entry(base + R"(,"repository":{})")},
        {"title number", entry(base + R"(,"title":5)")},
        {"blank name", entry(R"("name":"   ","description":"d")")},
        {"server array too short", R"({"server":["a/b"]})"},
        {"server array too long", R"({"server":["a/b",null,"d",null,null,null,null,[],[],1]})"},
        {"entry not an object", R"("text")"},
    };
    for (const auto& [what, text] : dropped) {
        // The bad entry stands between two good ones, so the test also shows that reading goes on
        // after it and that the order is kept.
        std::vector<std::string> entries = {entry(R"("name":"first","description":"1")"), text,
                                            entry(R"("name":"last","description":"2")")};
        auto listings = read_entries(entries);
        ASSERT_EQ(listings.size(), 2u) << what;
        EXPECT_EQ(listings[0].name, "first") << what;
        EXPECT_EQ(listings[1].name, "last") << what;
    }
}

TEST(RegistryRecords, ARepeatedKeyKeepsItsLastValue) {
    // In each repeated pair the two values would lead to different results. The number 5 as first
    // description does no harm because "kept" replaces it, and the first status would have dropped
    // the entry altogether.
    auto entries = read_entries({
        entry(std::string(kBase) + R"(,"name":"vendor/other")"),
        entry(R"("name":"a/b","description":5,"description":"kept",)"
              R"("remotes":[{"type":"sse","url":"https://a.example.com/sse","type":"streamable-http",)"
              R"("headers":[{"isRequired":true,"isRequired":false}],"variables":{"x":{}},"variables":{}}])",
              R"(,"_meta":{"io.modelcontextprotocol.registry/official":{"status":"deleted","status":"deprecated"}})"),
        R"({"server":{"name":"gone/first","description":"d"},"server":{"name":"c/d","description":"last"}})",
    });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, "registry:vendor/other");
    EXPECT_EQ(entries[1].description, "kept");
    EXPECT_TRUE(entries[1].deprecated);
    // All three repeated keys inside the remote must take their last value to get here: the type,
    // isRequired as false, and variables as an empty object. Any first value winning would change
    // the transport or the flag.
    EXPECT_EQ(entries[1].endpoints,
              (std::vector<ListingEndpoint>{{"https://a.example.com/sse", "streamable-http", false}}));
    // The rule holds for the whole server object as well: gone/first leaves no trace.
    EXPECT_EQ(entries[2].name, "c/d");
    EXPECT_EQ(entries[2].description, "last");

    // The same rule one level up: servers is first an object and metadata first null, and either
    // would fail the page if it stood last.
    auto page = read_registry_page(R"({"servers":{},"servers":[{"server":{"name":"p/q","description":"d"}}],)"
                                   R"("metadata":null,"metadata":{"nextCursor":"first","nextCursor":"second"}})");
    ASSERT_TRUE(page) << page.error().joined();
    EXPECT_EQ(page->next_cursor, "second");
    auto listings = read_registry_entries(std::move(page->servers), kRegistry);
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings[0].name, "p/q");

    // The reverse order, with the null last, must fail.
    EXPECT_FALSE(read_registry_page(R"({"servers":[],"metadata":{},"metadata":null})"));
}

TEST(RegistryRecords, AnEntryBecomesAListing) {
    // One entry that combines the optional fields, with unknown members at several levels that
    // must be ignored. The remotes differ in just what decides whether an endpoint needs
    // configuration.
    auto full = one(entry(
        std::string(kBase) +
            R"(,"title":"  Weather\n\tNow ","version":"1.2.0",)"
            R"("websiteUrl":"https://Weather.example.com/docs","repository":{"url":"https://github.com/vendor/weather"},)"
            R"("icons":[{"theme":"dark"},{"src":"http://x.example.com/i.png"},{"src":"https://X.example.com/a.png","theme":"dark"},)"
            R"({"src":"https://x.example.com/b.png","theme":null,"extra":1}],)"
            R"("remotes":[{"type":"streamable-http","url":"https://mcp.example.com/mcp","headers":[{"name":"x"},{"isRequired":false}]},)"
            R"({"type":"streamable-http","url":"https://mcp.example.com/mcp","headers":[{"isRequired":true}]},)"
            R"({"type":"sse","url":"https://mcp.example.com/sse","variables":{"region":{}}},)"
            R"({"type":"streamable-http","url":"https://mcp.example.com/mcp#setup"},)"
            R"({"type":"streamable-http","url":"https://{tenant}.example.com/mcp"}],)"
            R"("packages":[{"registryType":"npm","identifier":"weather-server"}],"unknown":[1,{"a":2}])",
        R"(,"_meta":{"io.modelcontextprotocol.registry/official":{"status":"deprecated"},"other":1})"));
    if (!full) FAIL() << "full is empty";
    EXPECT_EQ(full->id, "registry:vendor/weather");
    EXPECT_EQ(full->title, "Weather Now");
    EXPECT_EQ(full->version, "1.2.0");
    EXPECT_EQ(full->url, "https://weather.example.com/docs");
    EXPECT_EQ(full->repository, "https://github.com/vendor/weather");
    EXPECT_FALSE(full->category);
    EXPECT_TRUE(full->deprecated);
    // The icon without src and the http one are dropped. Unlike the website address, an icon's src
    // is kept as written, so the capital X survives, and a null theme counts as none.
    EXPECT_EQ(full->icons,
              (std::vector<ListingIcon>{{"https://X.example.com/a.png", "dark"}, {"https://x.example.com/b.png", {}}}));
    // Headers that are not required leave the flag false. A required header, a non-empty variables
    // object, a fragment or braces in the address each set it. The same address appears twice
    // because the flag differs, and the {tenant} template is kept although normalize_public_url()
    // refuses braces.
    EXPECT_EQ(full->endpoints, (std::vector<ListingEndpoint>{
                                   {"https://mcp.example.com/mcp", "streamable-http", false},
                                   {"https://mcp.example.com/mcp", "streamable-http", true},
                                   {"https://mcp.example.com/sse", "sse", true},
                                   {"https://mcp.example.com/mcp#setup", "streamable-http", true},
                                   {"https://{tenant}.example.com/mcp", "streamable-http", true},
                               }));
    EXPECT_EQ(full->packages, std::vector<std::string>{"npm · weather-server"});

    auto bare = one(entry(std::string(kBase) + R"(,"title":"   ","websiteUrl":"http://weather.example.com")"));
    if (!bare) FAIL() << "bare is empty";
    // A blank title falls back to the part of the name after the slash.
    EXPECT_EQ(bare->title, "weather");
    EXPECT_FALSE(bare->deprecated);
    EXPECT_FALSE(bare->version);
    // The http website is not usable, so the address points to the record in the registry. The
    // slash in the name becomes %2F so that the name remains a single path segment.
    EXPECT_EQ(bare->url, "https://registry.example.org/v0.1/servers/vendor%2Fweather/versions/latest");

    // The status comparison is exact: "Deleted" with a capital is not "deleted", so this entry
    // stays and is not dropped.
    auto odd = one(entry(R"("name":"a b/ü?#%\t\"x\"/","description":")" + std::string(500, 'd') + R"(")",
                         R"(,"_meta":{"io.modelcontextprotocol.registry/official":{"status":"Deleted"}})"));
    if (!odd) FAIL() << "odd is empty";
    EXPECT_EQ(odd->title, "");
    // Reserved characters and quotes are percent-encoded, ü byte by byte as %C3%BC. The tab
    // between % and the quote does not appear in the expected address.
    EXPECT_EQ(odd->url, "https://registry.example.org/v0.1/servers/a%20b%2F%C3%BC%3F%23%25%22x%22%2F/versions/latest");
    // Of the 500 letters, 420 are kept.
    EXPECT_EQ(odd->description, std::string(420, 'd'));

    std::string remotes, icons;
    for (int i = 0; i < 15; ++i)
        remotes +=
            (i ? "," : "") + std::string(R"({"type":"sse","url":"https://r)") + std::to_string(i) + R"(.example.com"})";
    // This icon comes first and is refused for its IP address, which shows how the limit on icons
    // is counted.
    icons = R"({"src":"https://127.0.0.1/i.png"})";
    for (int i = 0; i < 10; ++i)
        icons += std::string(R"(,{"src":"https://i.example.com/)") + std::to_string(i) + R"("})";
    auto many = one(entry(std::string(kBase) + R"(,"remotes":[)" + remotes + R"(],"icons":[)" + icons + "]"));
    if (!many) FAIL() << "many is empty";
    // Of 15 remotes the first 12 are kept, r0 to r11.
    ASSERT_EQ(many->endpoints.size(), 12u);
    EXPECT_EQ(many->endpoints.back().url, "https://r11.example.com/");
    // Eleven icons go in. If the limit of 8 counted the refused one, only 7 would be left; 8 with
    // /0 in front means that it counts accepted icons.
    ASSERT_EQ(many->icons.size(), 8u);
    EXPECT_EQ(many->icons.front().src, "https://i.example.com/0");

    // The server may also be an array read by position, with the name first and the description
    // third. The title then comes from the name.
    auto positional = one(R"({"server":["p/q",null,"desc",null,null,null,null]})");
    if (!positional) FAIL() << "positional is empty";
    EXPECT_EQ(positional->title, "q");
}

TEST(RegistryRecords, ThePageFailsOnlyAsAWhole) {
    // White space after the closing brace and an unknown member are both fine.
    auto page = read_registry_page(R"({"servers":[],"metadata":{"nextCursor":"abc"},"extra":{"a":1}} )");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->next_cursor, "abc");
    // A null cursor and a missing one are both accepted, whereas a number fails the page in the
    // list below.
    EXPECT_TRUE(read_registry_page(R"({"servers":[],"metadata":{"nextCursor":null}})"));
    EXPECT_FALSE(read_registry_page(R"({"servers":[],"metadata":{}})")->next_cursor);
    // The last text has a syntax error inside an entry. That fails the page, while a well-formed
    // entry of the wrong shape is only dropped later by read_registry_entries().
    for (std::string_view bad : {R"({"servers":[]})", R"({"metadata":{}})", R"({"servers":{},"metadata":{}})",
                                 R"({"servers":[],"metadata":{"nextCursor":3}})", R"({"servers":[],"metadata":{}} x)",
                                 R"({"servers":[],"metadata":{"nextCursor":"a","nextCursor":1}})", R"([])",
                                 R"(not json)", R"({"servers":[{"server":}],"metadata":{}})"})
        EXPECT_FALSE(read_registry_page(bad)) << bad;
    auto error = read_registry_page(R"({"servers":[]})");
    // The message has to name the missing member.
    EXPECT_NE(error.error().message().find("metadata"), std::string::npos) << error.error().message();
}

TEST(ListingRecords, WriteAndReadBackInTheirOneForm) {
    // The fields are filled by position, so a new or moved member of Listing must be matched here
    // and in the next record. Between them the two records cover each optional field both set and
    // empty.
    Listing registry{"registry:a/b",
                     DirectorySource::registry,
                     "a/b",
                     "b",
                     "d",
                     {},
                     "1.0",
                     "https://x.example.com/",
                     {},
                     {},
                     {{"https://x.example.com/mcp", "streamable-http", false}},
                     {"npm · b"},
                     true};
    Listing readme{"community:00",
                   DirectorySource::community,
                   "c",
                   "c",
                   "",
                   "Tools",
                   {},
                   "https://c.example.com/",
                   "https://c.example.com/",
                   {{"https://c.example.com/i.png", {}}, {"https://c.example.com/d.png", "dark"}},
                   {},
                   {},
                   false};
    DirectorySnapshot snapshot{1766000000000, "W/\"e1\"", {registry, readme}};
    std::string text = snapshot_json(snapshot);
    // The text is compared whole, which fixes the member order as well. An empty category, version
    // or repository is written as null, empty icons and an absent theme are left out, and empty
    // endpoints and packages are written as [].
    EXPECT_EQ(
        text,
        R"({"checked_at":1766000000000,"etag":"W/\"e1\"","items":[)"
        R"({"id":"registry:a/b","source":"registry","name":"a/b","title":"b","description":"d","category":null,)"
        R"("version":"1.0","url":"https://x.example.com/","repository":null,"endpoints":[{"url":"https://x.example.com/mcp",)"
        R"("transport":"streamable-http","needsConfiguration":false}],"packages":["npm · b"],"deprecated":true},)"
        R"({"id":"community:00","source":"community","name":"c","title":"c","description":"","category":"Tools",)"
        R"("version":null,"url":"https://c.example.com/","repository":"https://c.example.com/","icons":[)"
        R"({"src":"https://c.example.com/i.png"},{"src":"https://c.example.com/d.png","theme":"dark"}],)"
        R"("endpoints":[],"packages":[],"deprecated":false}]})");
    auto back = read_snapshot(text);
    ASSERT_TRUE(back) << back.error().joined();
    // Shows that the null and the left-out forms both read back as empty.
    EXPECT_EQ(*back, snapshot);

    // The smallest accepted listing: category, version, repository and icons may be missing, and
    // the unknown member is skipped.
    auto minimal = read_listing(R"({"id":"i","source":"remote","name":"n","title":"t","description":"",)"
                                R"("url":"u","endpoints":[],"packages":[],"deprecated":false,"later":{"x":[1]}})");
    ASSERT_TRUE(minimal) << minimal.error().joined();
    EXPECT_FALSE(minimal->category || minimal->version || minimal->repository);
    EXPECT_TRUE(minimal->icons.empty());
}

TEST(ListingRecords, AnyBadListingMakesTheWholeSnapshotUnreadable) {
    const std::string good =
        R"({"id":"i","source":"remote","name":"n","title":"t","description":"","url":"u",)"
        R"("endpoints":[{"url":"e","transport":"sse","needsConfiguration":true}],"packages":[],"deprecated":false})";
    // The time is pasted in as raw text, so a case can spell it in ways that an integer variable
    // could not.
    auto snapshot = [](std::string_view checked, std::string_view item) {
        return std::string(R"({"checked_at":)") + std::string(checked) + R"(,"items":[)" + std::string(item) + "]}";
    };
    // Changes the first occurrence only. The text in from must occur in good, or
    // std::string::replace throws std::out_of_range.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The unchanged listing has to be readable first; otherwise the failures below would prove
    // nothing about the single change each one makes.
    ASSERT_TRUE(read_snapshot(snapshot("0", good)));
    EXPECT_FALSE(read_snapshot(snapshot("0", good))->etag);
    // The time must be written as a plain unsigned integer: 1.0 and 1e3 are refused although their
    // values are whole, and 18446744073709551616 is 2^64, one more than 64 bits hold. Repeated
    // keys are an error here, unlike in registry entries, where the last one counts. Icons may be
    // missing but not null, and the source is compared in exact case.
    const std::vector<std::string> bad = {
        snapshot("-1", good),
        snapshot("1.0", good),
        snapshot("1e3", good),
        snapshot("18446744073709551616", good),
        R"({"items":[]})",
        R"({"checked_at":0})",
        R"({"checked_at":0,"checked_at":1,"items":[]})",
        snapshot("0", good) + "\n}",
        snapshot("0", replaced(R"(,"packages":[])", "")),
        snapshot("0", replaced(R"(,"deprecated":false)", "")),
        snapshot("0", replaced(R"(,"needsConfiguration":true)", "")),
        snapshot("0", replaced(R"("source":"remote")", R"("source":"Remote")")),
        snapshot("0", replaced(R"("packages":[])", R"("packages":[],"icons":null)")),
        snapshot("0", replaced(R"("name":"n")", R"("name":"n","name":"m")")),
        snapshot("0", replaced(R"("title":"t")", R"("title":1)")),
    };
    for (const auto& text : bad) EXPECT_FALSE(read_snapshot(text)) << text;
}

}  // namespace
