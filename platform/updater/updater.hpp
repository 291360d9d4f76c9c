#pragma once

// The updater: reads the release manifest of the update feed, downloads the package it names
// through the HTTP client, checks the package's minisign signature against the configured key,
// and swaps the package in for the installed program's folder (install.hpp), then restarts.
//
// The manifest is a JSON object: "version", "notes", "pub_date" and either "platforms" mapping
// a platform target ("linux-x86_64") to {"url", "signature"}, or one "url" and "signature" for
// every platform. A signature is the base64 text of the package's ".minisig" file. A feed
// address may hold {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} (also
// percent-encoded), filled in before the request. Feeds and packages are fetched over https,
// or plain http on this machine only (is_loopback_host); a redirect never leaves https for http.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "platform/http/client.hpp"
#include "platform/updater/install.hpp"
#include "platform/updater/minisign.hpp"

namespace mirrowlane::platform::updater {

inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

// This machine's key in a manifest's "platforms": "linux-" and the processor ("x86_64").
std::string platform_target();

struct Settings {
    // Feed addresses, tried in order until one answers.
    std::vector<std::string> endpoints;
    // The update-signing key: base64 of a minisign public-key file. Empty: every check fails.
    std::string pubkey;
    std::string current_version;
    // Whether a published version is newer than the running one; fails on one it cannot read.
    std::function<Result<bool>(std::string_view published)> is_newer;
    // Certificates to trust instead of the system's, such as a test authority.
    std::optional<std::filesystem::path> ca_file;
    // The installed program; its folder is what an update replaces.
    std::filesystem::path program;
    // Called once the new folder is in place; normally restart_program.
    std::function<Result<void>()> restart;
};

// A published release newer than the running program.
struct Update {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;        // the package
    std::string signature;  // base64 of its ".minisig" file
    // The updater's request timeout until the caller changes it.
    std::chrono::milliseconds download_timeout{0};
};

// A downloaded package whose signature verified, waiting in its staging folder.
struct VerifiedPackage {
    StagingFolder staging;
};

// Each received piece's length and the whole length when the server gave one.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

class Updater {
public:
    // Fails closed without a feed address or a signing key, and on a key that does not read.
    static Result<Updater> build(Settings settings, std::chrono::milliseconds request_timeout);

    // None when the feed answers 204 No Content or publishes nothing newer.
    Result<std::optional<Update>> check(std::stop_token stop = {}) const;

    // Fetches the package beside the installed folder and checks its signature; fails on a
    // status other than 200, a transport failure, a short body or a signature that does not verify.
    Result<VerifiedPackage> download(const Update& update, const ChunkCallback& on_chunk,
                                     const std::function<void()>& on_finish, std::stop_token stop = {}) const;

    // Swaps the package in for the installed folder, then restarts. On failure nothing changed.
    Result<void> install(VerifiedPackage package) const;

private:
    Settings settings_;
    MinisignKey key_;
    std::chrono::milliseconds request_timeout_{0};
};

// Replaces this process with `program` started with this process's arguments. Returns only on
// failure.
Result<void> restart_program(const std::filesystem::path& program);

}  // namespace mirrowlane::platform::updater
