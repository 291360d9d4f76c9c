#pragma once

// Shared by the command tests: an application state over a real store in a temporary folder,
// a shell around it, and calls whose answers are collected, waited for and counted.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/dispatch.hpp"
#include "app/commands/shell.hpp"
#include "app/state/app_state.hpp"
#include "app/state/runtime.hpp"
#include "core/store/test_support.hpp"

namespace mirrowlane::app::testing {

using store::testing::TempDir;

// Everything one call delivered: its answers (exactly one is due) and its channel messages.
class CallRecord : public std::enable_shared_from_this<CallRecord> {
public:
    Resolver resolver() {
        return Resolver([self = shared_from_this()](Answer answer) {
            std::lock_guard lock(self->mutex_);
            self->answers_.push_back(std::move(answer));
            self->changed_.notify_all();
        });
    }
    std::shared_ptr<const Outlet> outlet() {
        auto outlet = std::make_shared<Outlet>();
        outlet->channel = [self = shared_from_this()](std::uint64_t id, std::string_view message) {
            std::lock_guard lock(self->mutex_);
            self->messages_.emplace_back(id, json::Value::parse(message));
            self->texts_.emplace_back(id, message);
            self->changed_.notify_all();
        };
        return outlet;
    }
    // A call to `name` that reports here.
    Invocation invocation(std::string name, Payload payload, std::string window = std::string(kMainWindow)) {
        return Invocation{std::move(name), std::move(payload), std::move(window), resolver(), outlet()};
    }

    // The one answer, waiting for it up to `limit`; fails the test without one.
    Answer wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !answers_.empty(); })) {
            ADD_FAILURE() << "no answer";
            return {Answer::Kind::error, "<no answer>"};
        }
        return answers_.front();
    }
    std::size_t answer_count() {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }
    std::vector<std::pair<std::uint64_t, json::Value>> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The messages as they were written, key order included.
    std::vector<std::pair<std::uint64_t, std::string>> message_texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    // Waits up to `limit` for a channel message that `match(channel, message)` accepts, while
    // the call goes on; false without one.
    template <class Match>
    bool wait_for_message(Match match, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& [channel, message] : messages_)
                if (match(channel, message)) return true;
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Answer> answers_;
    std::vector<std::pair<std::uint64_t, json::Value>> messages_;
    std::vector<std::pair<std::uint64_t, std::string>> texts_;
};

inline Answer json_answer(std::string text) { return {Answer::Kind::json, std::move(text)}; }
inline Answer error_answer(std::string text) { return {Answer::Kind::error, std::move(text)}; }

inline platform::http::Client test_http_client() {
    auto client = platform::http::Client::create({});
    if (!client) std::abort();
    return std::move(*client);
}

// A signed-out application state on a fresh store, a shell around it and its runtime.
class ShellFixture : public ::testing::Test {
protected:
    TempDir dir;
    AppState state{.data_directory = dir.path(),
                   .store = store::testing::open_or_die(dir.path() / "fernhold.db"),
                   .http = test_http_client()};
    // Declared after the state: its end waits for every task still using it.
    TaskRunner runtime;
    Shell shell{state, {}, runtime};

    void sign_in(std::string account_id) {
        if (!state.account) state.account = std::make_unique<AccountService>();
        std::lock_guard lock(state.account->session.mutex);
        state.account->session.value.profile = account::Profile{.id = std::move(account_id)};
    }

    struct Outcome {
        bool handled = false;
        Answer answer;
    };

    // Hands the call to `table` and collects its one answer (none for a call not taken).
    Outcome call_payload(const CommandTable& table, std::string name, Payload payload, std::string window = "main") {
        auto record = std::make_shared<CallRecord>();
        Outcome outcome;
        outcome.handled =
            invoke_handler(table, shell, record->invocation(std::move(name), std::move(payload), std::move(window)));
        if (!outcome.handled) {
            EXPECT_EQ(record->answer_count(), 0u) << "a call not taken was answered";
            return outcome;
        }
        outcome.answer = record->wait();
        EXPECT_EQ(record->answer_count(), 1u);
        return outcome;
    }
    Outcome call(const CommandTable& table, std::string name, std::string_view arguments, std::string window = "main") {
        auto parsed = json::parse_value(arguments);
        EXPECT_TRUE(parsed) << arguments;
        return call_payload(table, std::move(name), Payload(parsed ? *parsed : json::Value()), std::move(window));
    }
};

}  // namespace mirrowlane::app::testing

namespace mirrowlane::platform {
inline void PrintTo(const Answer& answer, std::ostream* out) {
    const char* kinds[] = {"json", "bytes", "error"};
    *out << kinds[static_cast<int>(answer.kind)] << " " << answer.body;
}
}  // namespace mirrowlane::platform
