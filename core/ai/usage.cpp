/*
 * Turns what providers report about limits into records, keeps them in UsageTables and writes them
 * as JSON. For API providers, record_rate_limit_headers parses and stores in one call. For
 * ChatGPT, usage_windows and parse_rate_limit_event only return windows, and the caller passes
 * them to store_provider_usage. Each table has its own mutex, and readers get a record only with
 * the credential key it was stored under.
 */
#include "core/ai/usage.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "core/ai/json_access.hpp"
#include "core/ai/providers/wire.hpp"
#include "core/base/sha256.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::ai {

namespace {

// The name goes into the stored entry, the word into the header name: inputTokens is looked up
// with input-tokens. Table order is also the order of the stored entries.
struct Family {
    std::string_view name, word;
};
constexpr Family kFamilies[] = {{"requests", "requests"},
                                {"tokens", "tokens"},
                                {"inputTokens", "input-tokens"},
                                {"outputTokens", "output-tokens"},
                                {"projectTokens", "project-tokens"}};

// A missing header and one with unprintable bytes look the same to callers. The pointer refers
// into the response, so it must not outlive it.
const std::string* header_value(const ResponseHead& response, std::string_view name) {
    const std::string* v = response.header(name);
    if (v == nullptr || !is_visible_header_value(*v)) return nullptr;
    return v;
}

// Plain decimal: an optional "+", digits only.
template <class Int>
std::optional<Int> parse_plain(std::string_view text) {
    // from_chars takes no plus sign, so one is removed first; the digit check then refuses a
    // second sign or a space. "+10" gives 10, " 10" gives nothing, and a number too large for Int
    // fails through ec.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    Int value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_float(const std::string& text) {
    // strtod would also take leading spaces and hexadecimal forms.
    if (text.empty() || text.find_first_of(" \t\n\r\f\vxX") != std::string::npos) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    double v = std::strtod(begin, &end);
    // Trailing text such as the percent sign in "5%" refuses the whole value. "NaN" and "inf" do
    // parse here and are turned away later by accept.
    if (end != begin + text.size()) return std::nullopt;
    return v;
}

// Shared last step for header and JSON windows. A window needs at least one value above zero: 0
// percent with 300 minutes is kept, 0 percent alone is dropped. Zero minutes or a zero reset time
// count as absent.
std::optional<UsageWindow> accept(std::string_view name, double used, std::optional<std::uint64_t> minutes,
                                  std::optional<std::uint64_t> reset) {
    if (!std::isfinite(used) || used < 0) return std::nullopt;
    if (used == 0) used = 0;  // negative zero
    bool some = (minutes && *minutes > 0) || (reset && *reset > 0) || used > 0;
    if (!some) return std::nullopt;
    UsageWindow w{std::string(name), used, std::nullopt, std::nullopt};
    // The cast loses nothing, because both callers let through only minutes that fit in 32 bits.
    if (minutes && *minutes > 0) w.window_minutes = static_cast<std::uint32_t>(*minutes);
    if (reset && *reset > 0) w.resets_at = reset;
    return w;
}

std::uint64_t now_seconds() {
    auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

void emit_window(json::Writer& w, const UsageWindow& u) {
    w.begin_object();
    w.key("name");
    w.string(u.name);
    w.key("usedPercent");
    w.floating(u.used_percent);
    w.key("windowMinutes");
    if (u.window_minutes) w.integer(*u.window_minutes);
    else w.null();
    w.key("resetsAt");
    if (u.resets_at) w.integer(*u.resets_at);
    else w.null();
    w.end_object();
}

}  // namespace

// The quotes and escapes of the JSON form are hashed too, so a digest of the bare secret is a
// different key and finds no record.
std::string credential_key(std::string_view secret) {
    std::string text;
    json::append_string(text, secret);
    return sha256_hex(text);
}

void record_rate_limit_headers(ApiProvider provider, const ResponseHead& response,
                               const std::optional<std::string>& model, const UsageTarget& target) {
    // Besides success, only 429 (Too Many Requests) is read; other statuses leave the stored
    // record untouched.
    if (!((response.status >= 200 && response.status <= 299) || response.status == 429)) return;
    // The header spelling comes from the provider's adapter, so limits sent under another family's
    // names are not picked up.
    const auto name_of = adapter_for(wire_family(provider)).rate_limit_header;
    std::vector<RateLimitEntry> kept;
    for (const Family& f : kFamilies) {
        const std::string* limit_text = header_value(response, name_of("limit", f.word));
        const std::string* remaining_text = header_value(response, name_of("remaining", f.word));
        if (limit_text == nullptr || remaining_text == nullptr) continue;
        auto limit = parse_plain<std::uint64_t>(*limit_text);
        auto remaining = parse_plain<std::uint64_t>(*remaining_text);
        // Limit and remaining count only as a plausible pair: 5 of 5 stays, while 0 of 0 and 11 of
        // 10 are skipped without affecting the other families.
        if (!limit || !remaining || *limit == 0 || *remaining > *limit) continue;
        RateLimitEntry entry{std::string(f.name), *limit, *remaining, std::nullopt};
        const std::string* reset = header_value(response, name_of("reset", f.word));
        // An overlong reset text is left out, but its entry is still kept.
        if (reset != nullptr && reset->size() <= 48) entry.reset = *reset;
        kept.push_back(std::move(entry));
    }
    // Storing replaces the provider's whole record, so an answer without usable limits must stop
    // here or it would wipe the earlier one.
    if (kept.empty()) return;
    store_provider_usage(target, RateLimits{std::move(kept), model, now_seconds(), provider});
}

std::optional<UsageWindow> parse_rate_limit_headers(const ResponseHead& response, std::string_view name) {
    auto header = [&](std::string_view field) {
        return header_value(response, "x-codex-" + std::string(name) + "-" + std::string(field));
    };
    const std::string* used_text = header("used-percent");
    if (used_text == nullptr) return std::nullopt;
    auto used = parse_float(*used_text);
    if (!used) return std::nullopt;
    std::optional<std::uint64_t> minutes, reset;
    // Unreadable minutes or reset time lose only that field; an unreadable percentage above loses
    // the window.
    if (const std::string* m = header("window-minutes"))
        if (auto v = parse_plain<std::uint32_t>(*m)) minutes = *v;
    if (const std::string* r = header("reset-at")) reset = parse_plain<std::uint64_t>(*r);
    return accept(name, *used, minutes, reset);
}

// The status is not checked here, so windows are read from error answers as well.
std::vector<UsageWindow> usage_windows(const ResponseHead& response) {
    std::vector<UsageWindow> out;
    for (std::string_view name : {"primary", "secondary"})
        if (auto w = parse_rate_limit_headers(response, name)) out.push_back(std::move(*w));
    return out;
}

std::optional<UsageWindow> parse_rate_limits_json(const json::Value& event, std::string_view name) {
    const json::Value& window = at(at(event, "rate_limits"), name);
    const json::Value& used = at(window, "used_percent");
    if (!used.is_number()) return std::nullopt;
    std::optional<std::uint64_t> minutes, reset;
    const json::Value& m = at(window, "window_minutes");
    // A float such as 10080.0 is not an unsigned integer and leaves the minutes empty, as does
    // 4294967296, one past the 32-bit range. The window itself can still be accepted.
    if (m.is_number_unsigned() && m.get<std::uint64_t>() < 4294967296ULL) minutes = m.get<std::uint64_t>();
    const json::Value& r = at(window, "reset_at");
    if (r.is_number_unsigned()) reset = r.get<std::uint64_t>();
    return accept(name, used.get<double>(), minutes, reset);
}

std::vector<UsageWindow> parse_rate_limit_event(const json::Value& event) {
    if (!is_text(at(event, "type"), "codex.rate_limits")) return {};
    const std::string* name = text_of(at(event, "metered_limit_name"));
    // The metered name wins when it is text; otherwise limit_name is tried. An event with neither
    // is accepted, "CODEX" matches, and "codex-other" yields no windows.
    if (name == nullptr) name = text_of(at(event, "limit_name"));
    if (name != nullptr && !equals_ignoring_case(*name, "codex")) return {};
    std::vector<UsageWindow> out;
    for (std::string_view n : {"primary", "secondary"})
        if (auto w = parse_rate_limits_json(event, n)) out.push_back(std::move(*w));
    return out;
}

void store_provider_usage(const UsageTarget& target, UsageObservation observation) {
    if (target.tables == nullptr) return;
    UsageTables& t = *target.tables;
    if (auto* windows = std::get_if<std::vector<UsageWindow>>(&observation)) {
        std::lock_guard lock(t.usage_mutex);
        // Another credential starts with an empty slot, so windows of two accounts never mix. This
        // happens even when the observation holds no windows.
        if (!t.chatgpt || t.chatgpt->credential_key != target.credential_key)
            t.chatgpt = UsageTables::ChatgptSlot{target.credential_key, {}};
        auto& list = t.chatgpt->windows;
        // Merges by name: windows reported again are replaced, the others stay. With primary 1 and
        // secondary 2 stored, a new primary 5 leaves primary 5 and secondary 2.
        std::erase_if(list, [&](const UsageWindow& old) {
            return std::any_of(windows->begin(), windows->end(),
                               [&](const UsageWindow& n) { return n.name == old.name; });
        });
        list.insert(list.end(), windows->begin(), windows->end());
        // New windows were appended at the end, so sorting restores the name order readers rely
        // on.
        std::stable_sort(list.begin(), list.end(),
                         [](const UsageWindow& a, const UsageWindow& b) { return a.name < b.name; });
        return;
    }
    auto& limits = std::get<RateLimits>(observation);
    std::lock_guard lock(t.provider_mutex);
    // No merging here: each provider has one record, and a newer observation replaces it whole,
    // even one from another credential.
    t.provider[limits.provider] =
        UsageTables::ProviderRecord{target.credential_key,
                                    ProviderUsage{limits.observed_at, limits.model, std::move(limits.entries)}};
}

std::optional<ProviderUsage> provider_usage_for(UsageTables& tables, ApiProvider provider, std::string_view key) {
    std::lock_guard lock(tables.provider_mutex);
    auto it = tables.provider.find(provider);
    if (it == tables.provider.end() || it->second.credential_key != key) return std::nullopt;
    // The copy is made while the lock is held, so the caller keeps no reference into the table.
    return it->second.usage;
}

std::vector<UsageWindow> chatgpt_windows_for(UsageTables& tables, std::string_view key) {
    std::lock_guard lock(tables.usage_mutex);
    if (!tables.chatgpt || tables.chatgpt->credential_key != key) return {};
    return tables.chatgpt->windows;
}

std::string provider_usage_text(const std::optional<ProviderUsage>& usage) {
    std::string out;
    json::Writer w(out);
    if (!usage) {
        // Absent usage becomes the JSON value null, not an empty text.
        w.null();
        return out;
    }
    w.begin_object();
    w.key("observedAt");
    w.integer(usage->observed_at);
    w.key("model");
    if (usage->model) w.string(*usage->model);
    else w.null();
    w.key("windows");
    w.begin_array();
    for (const RateLimitEntry& e : usage->windows) {
        w.begin_object();
        w.key("name");
        w.string(e.name);
        w.key("limit");
        w.integer(e.limit);
        w.key("remaining");
        w.integer(e.remaining);
        w.key("reset");
        if (e.reset) w.string(*e.reset);
        else w.null();
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

std::string usage_windows_text(const std::vector<UsageWindow>& windows) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const UsageWindow& u : windows) emit_window(w, u);
    w.end_array();
    return out;
}

}  // namespace mirrowlane::ai
