// The AI provider and sign-in fakes as a process of their own, for browser tests written in
// JavaScript. Prints {"provider": ORIGIN, "oauth": ORIGIN} on one line, then takes commands on
// its input, one a line, and answers each with one line:
//
//   reply JSON        the provider answers its next request with JSON (status 200); "ok"
//   fail STATUS JSON  the same with another status; "ok"
//   requests          every request both fakes recorded, in order, as a JSON array of
//                     {"fake", "method", "path", "headers", "body"}
//   sse GAP JSON      the next request gets each event of the JSON array as a server-sent
//                     event, GAP milliseconds apart; "ok"
//   hold              requests beyond the script wait, unanswered, until "release"; "ok"
//   release JSON      every waiting request is answered with JSON and holding ends; "ok"
//
// Ends when its input ends.

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "tests/fakes/ai/fake_provider.hpp"
#include "tests/fakes/oauth/fake_oauth.hpp"

namespace {

using namespace mirrowlane;

json::Value recorded(std::string_view fake, const std::vector<fakes::RecordedRequest>& requests) {
    json::Value all = json::Value::array();
    for (const auto& request : requests) {
        json::Value headers = json::Value::object();
        for (const auto& [name, value] : request.headers) headers[name] = value;
        all.push_back({{"fake", fake},
                       {"method", request.method},
                       {"path", request.path},
                       {"headers", headers},
                       {"body", request.body}});
    }
    return all;
}

// Requests the script has no reply for wait here while holding is on, so a test can act while a
// model request is under way; a released reply answers all of them.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    std::uint64_t generation = 0;
    std::optional<json::Value> released;
};

}  // namespace

int main() {
    Hold hold;  // outlives the servers, whose threads may wait in it
    fakes::FakeProvider provider;
    fakes::FakeOAuth oauth;
    provider.respond([&hold](const fakes::RecordedRequest&) {
        std::unique_lock lock(hold.mutex);
        if (!hold.holding) return fakes::json_reply(json::Value{{"error", "no scripted reply"}}, 500);
        const std::uint64_t seen = hold.generation;
        hold.changed.wait(lock, [&] { return hold.generation != seen; });
        return fakes::json_reply(*hold.released);
    });
    std::cout << json::Value{{"provider", provider.origin()}, {"oauth", oauth.origin()}}.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "requests") {
            json::Value all = recorded("provider", provider.requests());
            for (auto& request : recorded("oauth", oauth.requests())) all.push_back(std::move(request));
            std::cout << all.dump() << std::endl;
            continue;
        }
        if (command == "hold") {
            std::lock_guard lock(hold.mutex);
            hold.holding = true;
            std::cout << "ok" << std::endl;
            continue;
        }
        int status = 200;
        std::string body = rest;
        if (command == "fail") {
            const auto gap = rest.find(' ');
            status = std::stoi(rest.substr(0, gap));
            body = gap == std::string::npos ? "null" : rest.substr(gap + 1);
        } else if (command == "sse") {
            const auto gap = rest.find(' ');
            const auto parsed = json::parse_value(gap == std::string::npos ? "" : rest.substr(gap + 1));
            if (!parsed || !parsed->is_array()) {
                std::cout << "bad JSON" << std::endl;
                continue;
            }
            auto reply = fakes::sse_reply(std::vector<json::Value>(parsed->begin(), parsed->end()));
            reply.gap = std::chrono::milliseconds(std::stoi(rest.substr(0, gap)));
            provider.reply(std::move(reply));
            std::cout << "ok" << std::endl;
            continue;
        } else if (command != "reply" && command != "release") {
            std::cout << "unknown command" << std::endl;
            continue;
        }
        auto parsed = json::parse_value(body);
        if (!parsed) {
            std::cout << "bad JSON" << std::endl;
            continue;
        }
        if (command == "release") {
            std::lock_guard lock(hold.mutex);
            hold.holding = false;
            hold.released = *parsed;
            ++hold.generation;
            hold.changed.notify_all();
            std::cout << "ok" << std::endl;
            continue;
        }
        provider.reply(fakes::json_reply(*parsed, status));
        std::cout << "ok" << std::endl;
    }
    // Requests still waiting are let go, so the servers can stop.
    {
        std::lock_guard lock(hold.mutex);
        hold.holding = false;
        hold.released = json::Value::object();
        ++hold.generation;
    }
    hold.changed.notify_all();
    return 0;
}
