#pragma once

// What the sync and sharing end-to-end tests share: the account fake with sync (on an SQLite
// file, so it can be ended and started again), devices (each a data folder with a real headless
// program signed in to one account of the fake) and a dump of a device's store.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/sha256.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/model/digests.hpp"
#include "core/store/sqlite.hpp"
#include "platform/secrets/store.hpp"
#include "tests/secrets/child.hpp"

namespace mirrowlane::sync_testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr std::string_view kCredentialService = "app.fernhold.reader.account";

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

inline std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

class SyncFake {
public:
    explicit SyncFake(const fs::path& db) : db_(db) { start(); }
    ~SyncFake() { stop(); }
    void start() {
        child_ = std::make_unique<secrets_testing::Child>(std::vector<std::string>{"python3", MIRROWLANE_SYNC_FAKE,
                                                                                   "--db", db_.native(), "--port",
                                                                                   std::to_string(port_)},
                                                          secrets_testing::EnvChanges{});
        eventually([&] { return child_->out().starts_with("port ") && child_->out().ends_with("\n"); }, 10s);
        const auto out = child_->out();
        port_ = out.starts_with("port ") ? std::stoi(out.substr(5)) : 0;
    }
    void stop() {
        if (!child_) return;
        child_->terminate();
        (void)child_->wait(5s);
        child_.reset();
    }
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    Json get(const std::string& name) const {
        httplib::Client client("127.0.0.1", port_);
        auto reply = client.Get("/__fake/" + name);
        return reply ? Json::parse(reply->body) : Json();
    }
    void post(const std::string& name, const Json& body) const {
        httplib::Client client("127.0.0.1", port_);
        client.Post("/__fake/" + name, body.dump(), "application/json");
    }
    // The bodies of the requests to `path` so far.
    std::vector<Json> requests_to(std::string_view path) const {
        std::vector<Json> out;
        for (const auto& entry : get("log"))
            if (entry["path"] == path) out.push_back(entry);
        return out;
    }
    std::size_t requests() const { return get("log").size(); }

private:
    fs::path db_;
    std::unique_ptr<secrets_testing::Child> child_;
    int port_ = 0;
};

struct Answer {
    int status = 0;
    std::string body;
    Json json() const { return Json::parse(body, nullptr, false); }
    // The error text of a refused command; empty when it succeeded.
    std::string error() const {
        if (status == 200) return {};
        auto j = json();
        return j.is_string() ? j.get<std::string>() : body;
    }
};

// A data folder with the program running on it, signed in to `user` of the fake.
class Device {
public:
    Device(const fs::path& data, const SyncFake& fake, const Json& user) : data_(data), fake_(fake) {
        fs::create_directories(data_);
        api_ = fake.origin() + "/api/";
        account_key_ = model::content_digest(std::vector<std::string>{api_, data_.native()});
        sign_in(user);
        start();
    }
    ~Device() {
        stop();
        (void)platform::secrets::remove(kCredentialService, account_key_);
    }

    // A session of `user` at the fake, its token in the keyring (the next start reads it).
    void sign_in(const Json& user) {
        const std::string token =
            sha256_hex(data_.native() + (user.is_object() ? user["id"].get<std::string>() : std::string()));
        Json session = {{"token", token}};
        if (!user.is_null()) session["user"] = user;
        fake_.post("session", session);
        EXPECT_TRUE(platform::secrets::write(kCredentialService, account_key_, token));
    }
    void sign_out_locally() { (void)platform::secrets::remove(kCredentialService, account_key_); }

    // `extra` adds to (or replaces) the program's environment for this run only.
    void start(const secrets_testing::EnvChanges& extra = {}) {
        std::vector<std::string> args{MIRROWLANE_PROGRAM};
        secrets_testing::EnvChanges env{{"MIRROWLANE_HEADLESS", "1"},
                                        {"MIRROWLANE_DATA_DIR", data_.native()},
                                        {"MIRROWLANE_BRIDGE_PORT", std::nullopt},
                                        {"MIRROWLANE_API_URL", api_},
                                        {"MIRROWLANE_WEB_URL", fake_.origin() + "/"},
                                        {"MIRROWLANE_TEST_SYNC_LIMIT_MS", "3000"}};
        for (const auto& [name, value] : extra) env[name] = value;
        fs::remove(data_ / "bridge.json");
        child_ = std::make_unique<secrets_testing::Child>(args, env);
        Json bridge;
        eventually([&] {
            bridge = Json::parse(secrets_testing::read_file(data_ / "bridge.json"), nullptr, false);
            return bridge.is_object() && bridge.contains("port");
        });
        ASSERT_TRUE(bridge.is_object() && bridge.contains("port")) << child_->err();
        port_ = bridge["port"].get<int>();
        token_ = bridge["token"].get<std::string>();
        // The page asks for the profile first; the account id comes with it.
        (void)call("account_profile");
    }
    void stop() {
        if (!child_) return;
        child_->terminate();
        auto finished = child_->wait();
        child_.reset();
        if (!finished) {
            ADD_FAILURE() << "the program did not end";
            return;
        }
        // A clean end, and in a sanitizer build no report.
        EXPECT_EQ(finished->status, 0) << finished->err;
        EXPECT_EQ(finished->err.find("Sanitizer"), std::string::npos) << finished->err;
        EXPECT_EQ(finished->err.find("runtime error:"), std::string::npos) << finished->err;
    }

    Answer call(const std::string& command, const Json& args = Json::object()) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60s);
        auto reply =
            client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token_}}, args.dump(), "application/json");
        if (!reply) return {};
        return {reply->status, reply->body};
    }
    // A command that must succeed.
    Json ok(const std::string& command, const Json& args = Json::object()) const {
        auto answer = call(command, args);
        EXPECT_EQ(answer.status, 200) << command << ": " << answer.body;
        return answer.json();
    }
    // The project's stored text as the program answers it.
    std::string map_text(const std::string& id) const { return ok("get_project", {{"id", id}})["project"].dump(); }

    // Every row of every table of the store, in one text: equal texts, equal stores.
    std::string store_dump() const {
        auto connection = store::Connection::open(data_ / "fernhold.db", 5000, 1000);
        EXPECT_TRUE(connection) << connection.error().message();
        if (!connection) return {};
        std::vector<std::string> tables;
        {
            auto query = connection->prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
            while (query && query->step().value_or(false)) tables.emplace_back(query->column_text(0));
        }
        std::string out;
        for (const auto& table : tables) {
            // Rows sorted as texts: the dump does not depend on the order SQLite reads them in.
            auto query = connection->prepare("SELECT * FROM \"" + table + "\"");
            std::vector<std::string> rows;
            while (query && query->step().value_or(false)) {
                std::string row;
                for (int i = 0; i < query->column_count(); ++i) {
                    row += query->column_is_null(i) ? std::string("NULL") : std::string(query->column_text(i));
                    row += '\x1f';
                }
                rows.push_back(std::move(row));
            }
            std::ranges::sort(rows);
            out += "[" + table + "]\n";
            for (const auto& row : rows) out += row + "\n";
        }
        return out;
    }

private:
    fs::path data_;
    const SyncFake& fake_;
    std::string api_;
    std::string account_key_;
    std::unique_ptr<secrets_testing::Child> child_;
    int port_ = 0;
    std::string token_;
};

}  // namespace mirrowlane::sync_testing
