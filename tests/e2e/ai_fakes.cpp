// The AI provider and sign-in fakes as a process of their own, for browser tests written in
// JavaScript. Prints {"provider": ORIGIN, "oauth": ORIGIN} on one line, then takes commands on
// its input, one a line, and answers each with one line:
//
//   reply JSON        the provider answers its next request with JSON (status 200); "ok"
//   fail STATUS JSON  the same with another status; "ok"
//   sse JSON          the provider streams its next answer: JSON is the list of events; "ok"
//   requests          every request both fakes recorded, in order, as a JSON array of
//                     {"fake", "method", "path", "headers", "body"}
//
// Ends when its input ends.

#include <iostream>
#include <string>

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

}  // namespace

int main() {
    fakes::FakeProvider provider;
    fakes::FakeOAuth oauth;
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
        int status = 200;
        std::string body = rest;
        const bool events = command == "sse";
        if (command == "fail") {
            const auto gap = rest.find(' ');
            status = std::stoi(rest.substr(0, gap));
            body = gap == std::string::npos ? "null" : rest.substr(gap + 1);
        } else if (command != "reply" && !events) {
            std::cout << "unknown command" << std::endl;
            continue;
        }
        auto parsed = json::parse_value(body);
        if (!parsed) {
            std::cout << "bad JSON" << std::endl;
            continue;
        }
        if (events && !parsed->is_array()) {
            std::cout << "bad JSON" << std::endl;
            continue;
        }
        if (events) {
            std::vector<json::Value> list;
            for (const auto& event : *parsed) list.push_back(event);
            provider.reply(fakes::sse_reply(list));
        } else {
            provider.reply(fakes::json_reply(*parsed, status));
        }
        std::cout << "ok" << std::endl;
    }
    return 0;
}
