/*
 * Browses three sources of MCP servers and returns one page of listings at a time. The registry is
 * queried over the network for each page, while the two README sources are downloaded whole, kept
 * in memory and on disk, and searched here. The loader must run first, since it supplies the HTTP
 * client, the origins and the clock. Pages that were returned are also remembered in a short list
 * under its own lock, which is where a listing is later found by id. Each README source has a slot
 * whose lock covers its snapshot, its retry pause and the download itself.
 */
#include "app/mcp/directory.hpp"

#include <algorithm>
#include <charconv>
#include <random>

#include "core/ai/endpoints.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/base/utf8.hpp"
#include "core/json/writer.hpp"
#include "core/mcp/public_url.hpp"
#include "core/mcp/readme_directory.hpp"
#include "core/mcp/registry_page.hpp"

namespace mirrowlane::app {

namespace {

namespace http = platform::http;
using mcp::DirectorySource;
using mcp::Listing;

constexpr std::string_view kBadRequest = "Некорректный запрос к каталогу MCP";
constexpr std::string_view kRefreshFailed = "Не удалось обновить каталог MCP";
constexpr std::string_view kEmptyList = "Источник вернул пустой каталог MCP";
constexpr std::string_view kTooLarge = "Ответ каталога MCP слишком велик";
// Page size for the README sources; the registry request spells out its own limit of 24.
constexpr std::size_t kPageSize = 24;
// Counted in Unicode scalars, whereas the cursor limit is in bytes.
constexpr std::size_t kMaxQuery = 120;
constexpr std::size_t kMaxCursor = 2048;
constexpr std::size_t kShortestSearch = 3;
// Milliseconds, as is the pause below: a list counts as fresh for ten minutes, and a failed
// download is not retried automatically for one minute.
constexpr std::uint64_t kFresh = 600'000;
constexpr std::uint64_t kPause = 60'000;
constexpr std::chrono::milliseconds kRequestLimit{12'000};

// Encodes byte by byte in the HTML form style: "a b&c" becomes "a+b%26c", and a non-ASCII letter
// becomes one escape for each of its UTF-8 bytes.
std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // Unsigned, because a negative char would give a negative index into the hex digits.
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The body, refused as soon as it would pass the limit.
Result<http::Response> get_limited(const http::Client& client, http::Request request) {
    request.body_limit = kDirectoryBodyLimit;
    auto response = client.send(request);
    if (!response && response.error().kind() == ErrorKind::too_long) return Error(std::string(kTooLarge));
    return response;
}

Error status_error(int status) { return Error("HTTP " + std::to_string(status)); }

// Accepts decimal digits with at most one leading plus, so "+24" gives 24 while "-1" and " 24" are
// errors.
Result<std::uint64_t> parse_offset(std::string_view cursor) {
    if (cursor.empty()) return Error("cannot parse integer from empty string");
    std::string_view digits = cursor.starts_with('+') ? cursor.substr(1) : cursor;
    if (digits.empty()) return Error("invalid digit found in string");
    // The whole text is checked first because from_chars stops at the first other character and
    // would read "24x" as 24. After this loop, overflow is the only failure left.
    for (char c : digits)
        if (c < '0' || c > '9') return Error("invalid digit found in string");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return Error("number too large to fit in target type");
    (void)end;
    return value;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                                   text[i] == '\f' || text[i] == '\v'))
            ++i;
        std::size_t start = i;
        while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                                    text[i] == '\f' || text[i] == '\v'))
            ++i;
        // Trailing white space leaves nothing between start and end, so no empty word is added.
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

void remember(McpDirectory& directory, const std::vector<Listing>& page) {
    std::lock_guard lock(directory.recent_lock);
    // An older copy with the same id is removed before the new one goes to the front, so ids stay
    // unique and the newest data wins. Once the list is over its limit, the entries remembered
    // longest ago drop off the back.
    for (const Listing& l : page) {
        std::erase_if(directory.recent, [&](const Listing& kept) { return kept.id == l.id; });
        directory.recent.push_front(l);
    }
    while (directory.recent.size() > kRecentListings) directory.recent.pop_back();
}

Result<DirectoryPage> browse_registry(McpDirectory& directory, std::string_view query,
                                      const std::optional<std::string>& cursor) {
    // A query of one or two characters gets an empty page without a request. An empty query is
    // allowed and lists everything page by page.
    if (!query.empty() && count_scalars(query) < kShortestSearch) return DirectoryPage{};
    std::string url = directory.origins.registry + std::string(mcp::kRegistryServersPath) + "?version=latest&limit=24";
    if (!query.empty()) url += "&search=" + form_encode(query);
    if (cursor) url += "&cursor=" + form_encode(*cursor);
    http::Request request;
    request.url = std::move(url);
    request.timeout = kRequestLimit;
    auto response = TRY(get_limited(directory.http, std::move(request)));
    if (response.status >= 400) return status_error(response.status);
    auto read = TRY(mcp::read_registry_page(response.body));
    DirectoryPage page;
    page.items = mcp::read_registry_entries(std::move(read.servers), directory.origins.registry);
    // A cursor equal to the one just sent is dropped, because following it would ask for the same
    // page forever.
    if (read.next_cursor && !read.next_cursor->empty() && read.next_cursor != cursor)
        page.next_cursor = std::move(read.next_cursor);
    page.checked_at = directory.now();
    return page;
}

// The ETag is sent back later as a request header, so control characters other than tab, and bytes
// outside ASCII, rule it out.
bool visible_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u < 0x7F);
    });
}

// When the source reports no change, the list stays empty and the caller keeps the snapshot it
// has.
struct Fetched {
    bool not_modified = false;
    mcp::DirectorySnapshot list;
};

Result<Fetched> fetch_readme(McpDirectory& directory, DirectorySource source,
                             const std::optional<mcp::DirectorySnapshot>& snapshot) {
    http::Request request;
    request.url = source == DirectorySource::community ? directory.origins.community + std::string(kCommunityReadmePath)
                                                       : directory.origins.remote + std::string(kRemoteReadmePath);
    request.timeout = kRequestLimit;
    if (snapshot && snapshot->etag) request.headers.add("If-None-Match", *snapshot->etag);
    auto response = TRY(get_limited(directory.http, std::move(request)));
    // A 304 has no body to parse, so it is handled before the checks on the content.
    if (response.status == 304) return Fetched{true, {}};
    if (response.status >= 400) return status_error(response.status);
    Fetched fetched;
    // An unusable ETag is simply not kept; the next download is then unconditional.
    if (auto etag = response.headers.find("ETag"); etag && visible_header_value(*etag))
        fetched.list.etag = std::string(*etag);
    if (!is_valid_utf8(response.body)) return Error("invalid utf-8 sequence");
    fetched.list.items = mcp::parse_readme_directory(response.body, source);
    // An empty parse counts as a failure, so it cannot replace a good snapshot.
    if (fetched.list.items.empty()) return Error(std::string(kEmptyList));
    fetched.list.checked_at = directory.now();
    return fetched;
}

std::filesystem::path cache_path(const McpDirectory& directory, DirectorySource source) {
    return directory.data_directory / ("mcp-directory-" + std::string(mcp::source_name(source)) + ".json");
}

Result<DirectoryPage> browse_readme(McpDirectory& directory, DirectorySource source, std::string_view query,
                                    const std::optional<std::string>& cursor, bool refresh) {
    // Slot 1 takes whatever is not the community source; the registry never comes here because the
    // caller sends it elsewhere.
    McpDirectorySlot& slot = directory.slots[source == DirectorySource::community ? 0 : 1];
    // Held through the download, so simultaneous callers of one source wait and then share its
    // result, while the other source is not blocked. It also keeps the listing pointers below
    // valid.
    std::lock_guard lock(slot.lock);
    const auto path = cache_path(directory, source);
    // The disk copy is read only while memory holds none. An unreadable or oversized file is
    // ignored and treated as no snapshot.
    if (!slot.snapshot) {
        if (auto text = read_file(path, kDirectoryCacheLimit); text && text->size() <= kDirectoryCacheLimit)
            if (auto read = mcp::read_snapshot(*text)) slot.snapshot = std::move(*read);
    }
    const std::uint64_t now = directory.now();
    // A clock that went backwards gives age 0; the unsigned subtraction would otherwise wrap to a
    // huge age. Call it only when a snapshot exists.
    auto age = [&] { return now > slot.snapshot->checked_at ? now - slot.snapshot->checked_at : 0; };
    // The order of the cases matters. An explicit refresh overrides the pause, and the pause
    // overrides the rest. A request with a cursor downloads only if there is no snapshot, because
    // offsets refer to the current list: with a list 700,000 ms old, the first page downloads
    // again but the page at "24" does not.
    bool fetch = refresh                  ? true
                 : now < slot.retry_after ? false
                 : cursor                 ? !slot.snapshot
                 : !slot.snapshot         ? true
                                          : age() >= kFresh;
    bool fetch_failed = false;
    if (fetch) {
        auto fetched = fetch_readme(directory, source, slot.snapshot);
        if (!fetched) {
            slot.retry_after = now + kPause;
            fetch_failed = true;
            // With an older snapshot at hand the failure is not reported as an error; the old list
            // is served and marked as cached.
            if (!slot.snapshot) return std::move(fetched).error().context(std::string(kRefreshFailed));
        } else {
            if (fetched->not_modified) {
                // The unchanged list counts as fresh again from now on, with its items and ETag
                // kept.
                if (slot.snapshot) slot.snapshot->checked_at = now;
            } else {
                slot.snapshot = std::move(fetched->list);
            }
            slot.retry_after = 0;
            // The result of saving is ignored on purpose: the page is answered from memory whether
            // or not the file was written.
            if (slot.snapshot) (void)save_directory_snapshot(path, *slot.snapshot);
        }
    }
    // Reached without a list during the pause after a failure, or when the source reported no
    // change although nothing was held.
    if (!slot.snapshot) return Error(std::string(kRefreshFailed));

    // The offset counts matches of this query, not items of the list, so a cursor belongs to the
    // query that produced it.
    std::uint64_t offset = cursor ? TRY(parse_offset(*cursor)) : 0;
    std::string search = to_lower_full(query);
    std::vector<std::string> words = split_words(search);
    // Points into the slot's snapshot, which must not change until the page has been copied. The
    // lowered title is kept so that sorting does not compute it for each comparison.
    struct Match {
        int rank;
        std::string title;
        const Listing* listing;
    };
    std::vector<Match> matches;
    for (const Listing& l : slot.snapshot->items)
        if (auto rank = listing_search_rank(l, search, words)) matches.push_back({*rank, to_lower_full(l.title), &l});
    // Better ranks come first, then titles in order; full ties keep the source's order. An empty
    // query gives every listing rank 0, so the result is sorted by title.
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.title < b.title;
    });
    DirectoryPage page;
    // With 50 matches, offset 24 yields entries 24 to 47 and the cursor "48"; offset 48 yields the
    // last two and no cursor. An offset past the end gives an empty page.
    for (std::uint64_t i = offset; i < matches.size() && i < offset + kPageSize; ++i)
        page.items.push_back(*matches[i].listing);
    // The first comparison keeps a huge offset from wrapping around in the addition.
    if (offset < matches.size() && offset + kPageSize < matches.size())
        page.next_cursor = std::to_string(offset + kPageSize);
    // Set if this call's download failed, even when the list is still young, or if the list is
    // past its fresh period, as happens during a pause or while paging.
    page.cached = (fetch && fetch_failed && slot.retry_after > now) || age() >= kFresh;
    page.checked_at = slot.snapshot->checked_at;
    return page;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

// The client is created before any other field is set, so a failure there leaves the directory as
// it was.
Result<void> load_mcp_directory(McpDirectory& into, const std::filesystem::path& data_directory,
                                const std::optional<std::filesystem::path>& ca_file) {
    http::ClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    settings.total_timeout = kRequestLimit;
    // Requests stay at the configured origins, since a redirect is not followed to another host.
    settings.follow_redirects = false;
    settings.ca_file = ca_file;
    into.http = TRY(http::Client::create(settings));
    into.data_directory = data_directory;
    const auto& endpoints = ai::endpoints();
    into.origins = {endpoints.origin("mcp_registry"), endpoints.origin("mcp_community"),
                    endpoints.origin("mcp_remote")};
    into.now = [] { return now_millis(); };
    return {};
}

// A lower rank is a better match, and no value means no match. For the title "Weather Pro",
// "weather pro" gives 0, "weather" gives 1 and "pro" gives 2. The query and words must already be
// in lower case, since only the listing's side is lowered here.
std::optional<int> listing_search_rank(const Listing& listing, std::string_view query,
                                       const std::vector<std::string>& words) {
    std::string t = to_lower_full(listing.title), n = to_lower_full(listing.name);
    if (query.empty() || query == t || query == n) return 0;
    if (t.starts_with(query) || n.starts_with(query)) return 1;
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return contains(t, w) || contains(n, w); }))
        return 2;
    // The spaces between the fields keep a word from matching across the end of one field and the
    // start of the next.
    std::string all = to_lower_full(listing.title + " " + listing.name + " " + listing.description + " " +
                                    listing.category.value_or("") + " " + listing.url);
    std::vector<std::string> endpoint_urls;
    endpoint_urls.reserve(listing.endpoints.size());
    for (const auto& e : listing.endpoints) endpoint_urls.push_back(to_lower_full(e.url));
    // Each word may be found in a different field or endpoint address, but none may be missing.
    bool every = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
        return contains(all, w) || std::any_of(endpoint_urls.begin(), endpoint_urls.end(),
                                               [&](const std::string& u) { return contains(u, w); });
    });
    if (every) return 3;
    return std::nullopt;
}

Result<DirectoryPage> browse_directory(McpDirectory& directory, DirectorySource source, std::string_view query,
                                       const std::optional<std::string>& cursor, bool refresh) {
    query = trim_white_space(query);
    // The query is measured after trimming, so surrounding white space does not count towards the
    // limit.
    if (count_scalars(query) > kMaxQuery || (cursor && cursor->size() > kMaxCursor))
        return Error(std::string(kBadRequest));
    // The refresh flag has no effect on the registry, which is asked anew each time and keeps no
    // snapshot.
    auto page = TRY(source == DirectorySource::registry ? browse_registry(directory, query, cursor)
                                                        : browse_readme(directory, source, query, cursor, refresh));
    // Runs only for a page that succeeded. It is what makes the listings on that page available by
    // id afterwards.
    remember(directory, page.items);
    return page;
}

std::string directory_page_json(const DirectoryPage& page) {
    std::string text;
    json::Writer out(text);
    out.begin_object();
    out.key("items");
    out.begin_array();
    for (const auto& l : page.items) mcp::write_listing(out, l);
    out.end_array();
    out.key("nextCursor");
    if (page.next_cursor) out.string(*page.next_cursor);
    else out.null();
    out.key("checkedAt");
    out.integer(page.checked_at);
    out.key("cached");
    out.boolean(page.cached);
    out.end_object();
    return text;
}

std::optional<Listing> recent_listing(McpDirectory& directory, std::string_view id) {
    // The match is returned as a copy, because the list may change as soon as the lock is
    // released.
    std::lock_guard lock(directory.recent_lock);
    for (const Listing& l : directory.recent)
        if (l.id == id) return l;
    return std::nullopt;
}

// Writes a temporary file in the target's own folder and then puts it in place of the target, so a
// reader does not meet a half-written snapshot. The folder handle is declared before the pending
// file and so outlives it.
Result<void> save_directory_snapshot(const std::filesystem::path& path, const mcp::DirectorySnapshot& snapshot) {
    if (!path.has_parent_path()) return Error("Missing MCP directory path");
    auto folder = open_folder(path.parent_path());
    if (!folder) return Error(std::string("cannot open ") + path.parent_path().string());
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    auto temporary_name = [&random] {
        std::string temporary = ".tmp";
        // The size of the array includes the terminating zero; subtracting one leaves the 62
        // letters and digits.
        for (int i = 0; i < 6; ++i) temporary += letters[random() % (sizeof letters - 1)];
        return temporary;
    };
    PendingFile file = TRY(PendingFile::write_unused(folder->get(), temporary_name, mcp::snapshot_json(snapshot)));
    return file.replace(path.filename().string());
}

// An address that cannot be normalised as public is not direct, and neither is one with a
// fragment, even when nothing follows the "#".
bool is_direct_endpoint(const mcp::ListingEndpoint& endpoint) {
    if (endpoint.transport != "streamable-http" || endpoint.needs_configuration) return false;
    auto url = mcp::normalize_public_url(endpoint.url);
    return url && !url->has_fragment();
}

}  // namespace mirrowlane::app
