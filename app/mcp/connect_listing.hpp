#pragma once

// Connecting a server that the directory browser showed: one direct streamable HTTP endpoint of a
// listing answered recently, checked to lead away from this machine and its private network,
// verified to offer tools, then stored.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/mcp/public_url.hpp"

namespace mirrowlane::app {

// True for addresses of this machine, its link and the private ranges (IPv4 or IPv6 text); an
// IPv6 form that carries an IPv4 address is judged by that address.
bool is_private_address(std::string_view address);

// The "host:port:address,..." entries that make a request to `url` connect to `addresses` only.
std::vector<std::string> pinned_addresses(const mcp::PublicUrl& url, std::span<const std::string> addresses);

// {"serverId","servers","tools"}
Result<std::string> connect_listing(AppState& state, std::string_view listing_id, std::string_view endpoint);

}  // namespace mirrowlane::app
