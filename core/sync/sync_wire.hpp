#pragma once

// The sync exchange's bodies as they travel: the push this device sends, the reply and the
// revision answer it reads, and the scope every sync record of one signed-in account belongs to.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/writer.hpp"
#include "core/sync/exchange.hpp"

namespace mirrowlane::sync {

// What every account's scope begins with; the store claims projects only for such a scope.
inline constexpr std::string_view kAccountScopePrefix = "account:";

// kAccountScopePrefix and the digest of [api base address, account id].
std::string account_sync_scope(std::string_view api_url, std::string_view account_id);

// {"cursor", "patches"}; each patch's members in their fixed order, empty `resolves` and
// `history` left out, `beforeHeader` only beside a header.
std::string write_sync_push(const Upload& upload);
void write_sync_patch(json::Writer& w, const Patch& patch);

// A reply read whole: anything malformed, a missing member, a number that is not an unsigned
// 64-bit one or an unknown access text refuses it all. Unknown members are skipped.
Result<Reply> read_sync_reply(std::string_view text);
// {"cursor": N}, other members skipped.
Result<std::uint64_t> read_revision_reply(std::string_view text);

}  // namespace mirrowlane::sync
