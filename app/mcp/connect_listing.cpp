/*
 * Adds an MCP server from a recent directory search to the user's servers. The chosen endpoint
 * must belong to the listing and be direct; its host is then resolved, private addresses are
 * dropped, and those left are pinned for the connection that verifies the server. Resolution
 * happens before the install lock is taken, while the lookup of existing servers and the adding
 * happen under it.
 */
#include "app/mcp/connect_listing.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "app/mcp/directory.hpp"
#include "app/mcp/registry.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/mcp/public_url.hpp"
#include "platform/net/addresses.hpp"

namespace mirrowlane::app {

namespace {

constexpr std::string_view kRefreshResults = "Обновите результаты поиска MCP";
constexpr std::string_view kNeedsSetup = "Для этого MCP-сервера нужна отдельная настройка";
constexpr std::string_view kPrivateHost = "Адрес MCP-сервера ведёт на этот компьютер или в локальную сеть";
constexpr std::string_view kUnresolvedHost = "Не удалось определить адрес MCP-сервера по его имени";

// Masks pick the ranges that don't end on a byte boundary: for 172, a second byte of 20 gives 20 &
// 0xF0 = 16 and is private, while 32 gives 32 and is not. For 100 the second byte runs from 64 to
// 127, and for 198 it is 18 or 19. First bytes from 224 up cover multicast, reserved and
// broadcast.
bool private_v4(const std::array<unsigned char, 4>& a) {
    return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
           (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 100 && (a[1] & 0xC0) == 64) || (a[0] == 198 && (a[1] & 0xFE) == 18) || a[0] >= 224;
}

// The range is half open: byte from is tested, byte to is not.
bool zeros(const std::array<unsigned char, 16>& v6, std::size_t from, std::size_t to) {
    return std::all_of(v6.begin() + static_cast<std::ptrdiff_t>(from), v6.begin() + static_cast<std::ptrdiff_t>(to),
                       [](unsigned char b) { return b == 0; });
}

// The IPv4 address that an IPv6 form carries and that a connection to it reaches in the end:
// the compatible (::a.b.c.d, which :: and ::1 are too), mapped (::ffff:a.b.c.d) and translated
// (::ffff:0:a.b.c.d) forms, NAT64's well-known prefix 64:ff9b::/96 and 6to4's 2002::/16.
std::optional<std::array<unsigned char, 4>> embedded_v4(const std::array<unsigned char, 16>& v6) {
    auto at = [&](std::size_t i) { return std::array<unsigned char, 4>{v6[i], v6[i + 1], v6[i + 2], v6[i + 3]}; };
    if (zeros(v6, 0, 12)) return at(12);
    if (zeros(v6, 0, 10) && v6[10] == 0xFF && v6[11] == 0xFF) return at(12);
    if (zeros(v6, 0, 8) && v6[8] == 0xFF && v6[9] == 0xFF && zeros(v6, 10, 12)) return at(12);
    if (v6[0] == 0 && v6[1] == 0x64 && v6[2] == 0xFF && v6[3] == 0x9B && zeros(v6, 4, 12)) return at(12);
    // 6to4 keeps the IPv4 address right after the prefix, in bytes 2 to 5, and not at the end as
    // the other forms do.
    if (v6[0] == 0x20 && v6[1] == 0x02) return at(2);
    return std::nullopt;
}

}  // namespace

// Builds entries of the form host:port:list. For host "h." on port 443 with the addresses a and
// b:c, the result is "h:443:a,[b:c]" and "h.:443:a,[b:c]". IPv6 addresses get brackets because
// their colons would otherwise blend with the separators.
std::vector<std::string> pinned_addresses(const mcp::PublicUrl& url, std::span<const std::string> addresses) {
    std::string list;
    for (const auto& a : addresses) {
        if (!list.empty()) list += ',';
        list += a.find(':') == std::string::npos ? a : "[" + a + "]";
    }
    const std::string port = ":" + std::to_string(url.port) + ":";
    std::string bare = url.host;
    while (bare.ends_with('.')) bare.pop_back();
    // The name as the address writes it and without its closing dots, whichever the transfer keys by.
    std::vector<std::string> out = {bare + port + list};
    if (bare != url.host) out.push_back(url.host + port + list);
    return out;
}

// Takes a literal address, not a host name: a name parses as neither form and so counts as
// private.
bool is_private_address(std::string_view address) {
    const std::string text(address);
    if (auto v4 = platform::net::parse_ipv4(text)) return private_v4(*v4);
    const std::optional<std::array<unsigned char, 16>> parsed = platform::net::parse_ipv6(text);
    if (!parsed) return true;  // not an address: never trusted
    const std::array<unsigned char, 16>& v6 = *parsed;
    // A carried IPv4 address alone decides the result, so a mapped form is judged just as its
    // plain IPv4 form would be.
    if (auto carried = embedded_v4(v6)) return private_v4(*carried);
    if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return true;  // link-local
    if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0xC0) return true;  // site-local
    if ((v6[0] & 0xFE) == 0xFC) return true;                   // unique local
    if (v6[0] == 0xFF) return true;                            // multicast
    return false;
}

// Returns the result of verifying and adding the server, or the first error met on the way there.
Result<std::string> connect_listing(AppState& state, std::string_view listing_id, std::string_view endpoint) {
    auto listing = recent_listing(state.mcp_directory, listing_id);
    if (!listing) return Error(std::string(kRefreshResults));
    const mcp::ListingEndpoint* chosen = nullptr;
    for (const auto& e : listing->endpoints)
        if (e.url == endpoint && is_direct_endpoint(e)) {
            chosen = &e;
            break;
        }
    if (!chosen || listing->deprecated) return Error(std::string(kNeedsSetup));

    // A public name may still lead here or into the private network: at least one address the
    // name resolves to must be public.
    auto url = mcp::normalize_public_url(chosen->url);
    if (!url) return Error(std::string(kNeedsSetup));
    std::string host = url->host;
    while (host.ends_with('.')) host.pop_back();
    // The state may supply its own resolver and address check; the platform's lookup and
    // is_private_address serve when it does not.
    auto resolve = state.mcp_directory.resolve ? state.mcp_directory.resolve : platform::net::resolve_host;
    auto is_private = state.mcp_directory.is_private ? state.mcp_directory.is_private : is_private_address;
    std::vector<std::string> addresses = resolve(host);
    if (addresses.empty()) return Error(std::string(kUnresolvedHost));
    std::vector<std::string> checked;
    for (auto& address : addresses)
        if (!is_private(address)) checked.push_back(std::move(address));
    if (checked.empty()) return Error(std::string(kPrivateHost));
    // The session connects to the addresses checked here; a second lookup could answer others.
    const auto pins = pinned_addresses(*url, checked);

    // Held from the lookups to the end of the adding, so that two installs that both take this
    // lock can't both find the server absent and add it twice.
    std::lock_guard install(state.mcp.install_lock);
    auto by_catalog = TRY(mcp_servers::find_server_by_catalog_id(state.mcp, listing_id));
    auto by_url = TRY(mcp_servers::find_server_by_url(state.mcp, endpoint));
    mcp_servers::Server candidate;
    // A server already saved with this URL is reused whole, with its own name and settings.
    // Failing that, one saved from the same listing lends only its id, and the rest is filled in
    // from the listing; a new id is made when neither exists.
    if (by_url) {
        candidate = std::move(*by_url);
    } else {
        candidate.id = by_catalog ? by_catalog->id : new_uuid_v4();
        candidate.name = std::string(cut_scalars(listing->title, 80));
        candidate.transport = mcp_servers::HttpTransport{chosen->url, std::nullopt};
        candidate.catalog_id = listing->id;
    }
    return mcp_servers::verify_and_add_server(state.mcp, std::move(candidate), pins);
}

}  // namespace mirrowlane::app
