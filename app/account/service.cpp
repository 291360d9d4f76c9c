#include "app/account/service.hpp"

#include "app/account/sync_url.hpp"
#include "core/base/environment.hpp"
#include "core/base/utf8.hpp"
#include "core/model/digests.hpp"
#include "platform/secrets/store.hpp"

namespace mirrowlane::app {

namespace {

// A variable counts only when its value is valid UTF-8; otherwise the next one is tried.
std::string first_usable(std::initializer_list<const char*> names, std::string_view fallback) {
    for (const char* name : names)
        if (auto value = env_value(name); value && is_valid_utf8(*value)) return *value;
    return std::string(fallback);
}

}  // namespace

Result<std::unique_ptr<AccountService>> init_account_service(const std::filesystem::path& data_directory) {
    auto api_text = first_usable({"MIRROWLANE_API_URL", "PLUMTAB_API_URL", "SLATECUE_API_URL"}, kDefaultAccountApiUrl);
    auto web_text = first_usable({"MIRROWLANE_WEB_URL", "PLUMTAB_WEB_URL", "SLATECUE_WEB_URL"}, kDefaultAccountWebUrl);
    auto service = std::make_unique<AccountService>();
    service->api_url = TRY(validate_sync_url(api_text));
    service->web_url = TRY(validate_sync_url(web_text));
    // Each pair of API address and data directory keeps its own sign-in.
    service->account_key =
        model::content_digest(std::vector<std::string>{service->api_url, decode_utf8_lossy(data_directory.native())});
    service->pending_sign_in = data_directory / (".browser-sign-in-" + service->account_key + ".json");
    // A stored token starts the session (without a profile until one is fetched). Any failure of
    // the credential store, a missing entry included, starts signed out and is not reported; a
    // value that is not text cannot be a token and counts as such a failure.
    if (auto stored = platform::secrets::read(kAccountCredentialService, service->account_key);
        stored && *stored && is_valid_utf8(**stored))
        service->session.value.token = std::move(**stored);
    return service;
}

}  // namespace mirrowlane::app
