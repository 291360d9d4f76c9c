#pragma once

// For tests: a loopback HTTPS update feed (cpp-httplib over a throw-away authority) that serves
// a manifest and packages and records the paths it was asked for; packages built with
// libarchive, signed by Debian's minisign with a key pair made for the test; and the installed
// program's folder they update.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/test_temp_dir.hpp"
#include "platform/http/test_certificate.hpp"

extern char** environ;

namespace mirrowlane::testing::update_feed {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string encode_base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Runs a program found on PATH with stdin from /dev/null; its exit status, or -1.
inline int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A minisign key pair without a password, made by minisign itself.
class SigningKey {
public:
    explicit SigningKey(const fs::path& folder)
        : public_file_(folder / "update.pub"), secret_file_(folder / "update.key") {
        fs::create_directories(folder);
        const int status = run({"minisign", "-G", "-f", "-W", "-p", public_file_, "-s", secret_file_});
        if (status != 0) ADD_FAILURE() << "minisign -G failed with status " << status;
    }
    // The form the configuration carries: base64 of the public-key file.
    std::string pubkey() const { return encode_base64(read_bytes(public_file_)); }
    // The ".minisig" file minisign writes for `file` (prehashed unless legacy).
    std::string signature_file(const fs::path& file, bool legacy = false) const {
        const fs::path signature = file.string() + ".minisig";
        std::vector<std::string> args{"minisign", "-S", "-s",      secret_file_, "-m",
                                      file,       "-x", signature, "-t",         "mirrowlane update"};
        if (legacy) args.push_back("-l");
        const int status = run(args);
        if (status != 0) ADD_FAILURE() << "minisign -S failed with status " << status;
        return read_bytes(signature);
    }
    // The form a manifest carries: base64 of that file.
    std::string sign(const fs::path& file, bool legacy = false) const {
        return encode_base64(signature_file(file, legacy));
    }
    const fs::path& public_file() const { return public_file_; }

private:
    fs::path public_file_;
    fs::path secret_file_;
};

// One entry of a package archive.
struct Entry {
    enum class Kind { file, folder, symlink, hardlink, fifo };
    std::string path;
    std::string content;  // a link's target for links
    Kind kind = Kind::file;
    int mode = 0644;
};

// This machine's kind of ELF header followed by `text`: enough to pass as its program.
inline std::string program_bytes(std::string_view text) {
    static const std::string header = [] {
        std::string head(64, '\0');
        std::ifstream("/proc/self/exe", std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
        return head;
    }();
    return header + std::string(text);
}

// The entries as a gzip-compressed tar archive (or a plain one).
inline std::string make_archive(const std::vector<Entry>& entries, bool gzip = true) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gzip) archive_write_add_filter_gzip(a);
    std::vector<char> buffer(16 << 20);
    std::size_t used = 0;
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(item.mode));
        switch (item.kind) {
        case Entry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
            break;
        case Entry::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case Entry::Kind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.content.c_str());
            break;
        case Entry::Kind::hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.content.c_str());
            break;
        case Entry::Kind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        archive_write_header(a, entry);
        if (item.kind == Entry::Kind::file) archive_write_data(a, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// The installed program's folder: "app/mirrowlane" and a data file, in `root`.
struct InstalledTree {
    fs::path folder;
    fs::path program;

    explicit InstalledTree(const fs::path& root, std::string_view version = "1")
        : folder(root / "app"), program(folder / "mirrowlane") {
        write_bytes(program, program_bytes("version " + std::string(version)));
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        write_bytes(folder / "share" / "notes.txt", "old notes");
    }

    // Every path under the folder with its bytes (a link's target), to compare before and after.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (const auto& item : fs::recursive_directory_iterator(folder)) {
            const std::string key = item.path().lexically_relative(folder).string();
            if (item.is_symlink()) out[key] = "-> " + fs::read_symlink(item.path()).string();
            else if (item.is_directory()) out[key + "/"] = "";
            else out[key] = read_bytes(item.path());
        }
        return out;
    }
    // Anything left beside the folder (a staging folder that was not removed).
    std::vector<std::string> siblings() const {
        std::vector<std::string> out;
        for (const auto& item : fs::directory_iterator(folder.parent_path()))
            if (item.path() != folder) out.push_back(item.path().filename().string());
        return out;
    }
};

// The entries of a good package of `version` for the InstalledTree.
inline std::vector<Entry> good_package(std::string_view version) {
    return {
        {"mirrowlane", program_bytes("version " + std::string(version)), Entry::Kind::file, 0755},
        {"share", "", Entry::Kind::folder, 0755},
        {"share/notes.txt", "new notes " + std::string(version)},
        {"share/current", "notes.txt", Entry::Kind::symlink, 0777},
    };
}

// How the feed serves a package; a redirect answers 302 with the package's bytes as Location,
// and an oversized one declares a byte past a gibibyte.
enum class Delivery { whole, chunked, truncated, redirect, oversized };

// The loopback HTTPS feed. Answers `manifest_path` with the manifest set last (204 until then)
// and "/packages/NAME" with the package of that name.
class FakeFeed {
public:
    explicit FakeFeed(const fs::path& folder) : ca_file_(folder / "feed-ca.pem") {
        auto certificate = platform::http::test_tls::make_test_certificate();
        if (!certificate.cert || !platform::http::test_tls::write_certificate_pem(certificate, ca_file_))
            ADD_FAILURE() << "no test certificate";
        server_ = std::make_unique<httplib::SSLServer>(certificate.cert.get(), certificate.key.get());
        server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) ADD_FAILURE() << "no port";
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }
    ~FakeFeed() {
        release();
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    FakeFeed(const FakeFeed&) = delete;
    FakeFeed& operator=(const FakeFeed&) = delete;

    const fs::path& ca_file() const { return ca_file_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string url(std::string_view path) const { return origin() + std::string(path); }

    void set_manifest(int status, std::string body) {
        std::lock_guard lock(mutex_);
        manifest_ = {status, std::move(body)};
    }
    void add_package(std::string name, std::string bytes, Delivery delivery = Delivery::whole) {
        std::lock_guard lock(mutex_);
        packages_[std::move(name)] = {std::move(bytes), delivery};
    }
    // Manifest requests wait until release(), so that a test can act while one is under way.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Waits until `count` manifest requests have arrived.
    bool wait_for_manifest_requests(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return manifest_requests_ >= count; });
    }
    // Paths with their queries, in the order asked.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    struct Package {
        std::string bytes;
        Delivery delivery = Delivery::whole;
    };

    void answer(const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(mutex_);
        std::string target = request.path;
        if (!request.params.empty()) {
            std::string query;
            for (const auto& [key, value] : request.params) query += (query.empty() ? "?" : "&") + key + "=" + value;
            target += query;
        }
        requests_.push_back(target);
        if (!request.path.starts_with("/packages/")) {
            ++manifest_requests_;
            changed_.notify_all();
            changed_.wait_for(lock, 10s, [&] { return !held_; });
            response.status = manifest_.first;
            if (!manifest_.second.empty()) response.set_content(manifest_.second, "application/json");
            return;
        }
        auto it = packages_.find(request.path.substr(std::string_view("/packages/").size()));
        if (it == packages_.end()) {
            response.status = 404;
            return;
        }
        auto bytes = std::make_shared<std::string>(it->second.bytes);
        switch (it->second.delivery) {
        case Delivery::whole: response.set_content(*bytes, "application/octet-stream"); break;
        case Delivery::chunked:
            response.set_chunked_content_provider("application/octet-stream", [bytes](std::size_t offset,
                                                                                      httplib::DataSink& sink) {
                if (offset < bytes->size()) {
                    const std::size_t n = std::min<std::size_t>(4096, bytes->size() - offset);
                    sink.write(bytes->data() + offset, n);
                } else {
                    sink.done();
                }
                return true;
            });
            break;
        case Delivery::redirect: response.set_redirect(*bytes, 302); break;
        case Delivery::truncated:
            // Promises every byte, sends half, then drops the connection.
            response.set_content_provider(bytes->size(), "application/octet-stream",
                                          [bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              if (offset == 0) sink.write(bytes->data(), bytes->size() / 2);
                                              return false;
                                          });
            break;
        case Delivery::oversized:
            response.set_content_provider((std::size_t{1} << 30) + 1, "application/octet-stream",
                                          [bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              if (offset == 0) sink.write(bytes->data(), bytes->size());
                                              return false;
                                          });
            break;
        }
    }

    fs::path ca_file_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::pair<int, std::string> manifest_{204, ""};
    std::map<std::string, Package> packages_;
    bool held_ = false;
    std::size_t manifest_requests_ = 0;
    std::vector<std::string> requests_;
};

// A manifest naming one package for the given platform targets.
inline std::string manifest(std::string_view version, std::string_view url, std::string_view signature,
                            const std::vector<std::string>& targets) {
    std::ostringstream out;
    out << R"({"version":")" << version << R"(","notes":"Исправления","pub_date":"2026-05-01T10:00:00Z","platforms":{)";
    for (std::size_t i = 0; i < targets.size(); ++i)
        out << (i ? "," : "") << '"' << targets[i] << R"(":{"url":")" << url << R"(","signature":")" << signature
            << R"("})";
    out << "}}";
    return out.str();
}

}  // namespace mirrowlane::testing::update_feed
