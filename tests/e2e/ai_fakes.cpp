// The AI provider and sign-in fakes as a process of their own, for browser tests written in
// JavaScript. Prints {"provider": ORIGIN, "oauth": ORIGIN} on one line, then takes commands on
// its input, one a line, and answers each with one line:
//
//   reply JSON        the provider answers its next request with JSON (status 200); "ok"
//   fail STATUS JSON  the same with another status; "ok"
//   sse EVENTS        the provider answers its next request with the JSON array EVENTS as a
//                     server-sent event stream, one event a chunk; "ok"
//   sse GAP EVENTS    the same, the events GAP milliseconds apart; "ok"
//   sse-held EVENTS   the same, the stream held before its last event until a "release"; "ok"
//   research JSON     requests beyond the script are answered by a research model: it reports
//                     progress and reads `readPath` (lines 1-8) in its first round, then writes one
//                     card {cardId, parentId, title, body} citing lines 4-6 of what it was shown, on
//                     the Responses stream; with "hold", its first round waits before it starts and
//                     its second before save_cards ends, each until a "release"; "ok"
//   held              how many streams wait at a hold
//   release           lets the longest-waiting hold go (or the next one to come); "ok"
//   hold              requests beyond the script wait, unanswered, until "release JSON"; "ok"
//   release JSON      every request waiting so is answered with JSON and holding ends; "ok"
//   requests          every request both fakes recorded, in order, as a JSON array of
//                     {"fake", "method", "path", "headers", "body"}
//
// Ends when its input ends.

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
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

// Holds streams until the test lets them go, in the order they came.
class Gates {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_++;
        changed_.wait(lock, [&] { return released_ > ticket; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    // Every hold, now and later, lets its stream go: the fakes are ending.
    void open() {
        std::lock_guard lock(mutex_);
        released_ = UINT64_MAX;
        changed_.notify_all();
    }
    // Counted by tickets, so a stream let go counts as gone at once, before its thread wakes.
    std::uint64_t waiting() {
        std::lock_guard lock(mutex_);
        return next_ > released_ ? next_ - released_ : 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ = 0;
    std::uint64_t released_ = 0;
};

fakes::ScriptedReply sse_events(const json::Value& events) {
    std::vector<json::Value> all;
    if (events.is_array())
        for (const auto& event : events) all.push_back(event);
    return fakes::sse_reply(all);
}

// Holds the reply's stream before its chunk `at`.
void hold_before(fakes::ScriptedReply& reply, std::size_t at, const std::shared_ptr<Gates>& gates) {
    reply.before_chunk = [gates, at](std::size_t index) {
        if (index == at) gates->wait();
    };
}

using Shown = std::map<std::string, std::map<std::uint64_t, std::vector<std::string>>>;

void collect_excerpts(const json::Value& files, Shown& shown) {
    if (!files.is_array()) return;
    for (const auto& file : files) {
        if (!file.is_object() || !file.contains("lines") || !file["lines"].is_array()) continue;
        std::vector<std::string> lines;
        for (const auto& line : file["lines"])
            if (line.is_string()) lines.push_back(line.get<std::string>());
        if (!lines.empty()) shown[file.value("path", "")][file.value("startLine", std::uint64_t{1})] = std::move(lines);
    }
}

// What the model has been shown so far, and how many tool outputs the conversation holds.
std::pair<Shown, std::size_t> seen(const json::Value& body) {
    Shown shown;
    std::size_t outputs = 0;
    const json::Value empty = json::Value::array();
    const json::Value& items = body.contains("input") ? body["input"] : empty;
    for (const auto& item : items) {
        if (!item.is_object()) continue;
        if (item.value("role", "") == "user" && item.contains("content") && item["content"].is_string()) {
            auto opening = json::parse_value(item["content"].get<std::string>());
            if (opening && opening->is_object() && opening->contains("initialEvidence"))
                collect_excerpts((*opening)["initialEvidence"], shown);
        }
        if (item.value("type", "") != "function_call_output" || !item.contains("output")) continue;
        ++outputs;
        auto result = json::parse_value(item["output"].get<std::string>());
        if (result && result->is_object() && result->contains("files")) collect_excerpts((*result)["files"], shown);
    }
    return {shown, outputs};
}

json::Value call_item(std::string_view name, const json::Value& arguments, int n) {
    return {{"type", "function_call"},
            {"id", "fc_" + std::to_string(n)},
            {"call_id", "call_" + std::to_string(n)},
            {"name", name},
            {"arguments", arguments.dump()}};
}

// A Responses stream of function calls, the arguments sent in pieces of 24 characters. `hold`
// is set to the index of the last call's closing event.
fakes::ScriptedReply responses_calls(const std::vector<json::Value>& calls, std::size_t* hold) {
    std::vector<json::Value> events;
    for (const auto& call : calls) {
        json::Value added = call;
        added["arguments"] = "";
        events.push_back({{"type", "response.output_item.added"}, {"item", added}});
        const std::string args = call["arguments"].get<std::string>();
        for (std::size_t at = 0; at < args.size(); at += 24)
            events.push_back({{"type", "response.function_call_arguments.delta"},
                              {"item_id", call["id"]},
                              {"delta", args.substr(at, 24)}});
        if (hold) *hold = events.size();
        events.push_back({{"type", "response.output_item.done"}, {"item", call}});
    }
    events.push_back({{"type", "response.completed"}, {"response", {{"output", calls}}}});
    return fakes::sse_reply(events);
}

// The research model of the "research" command.
fakes::ScriptedReply research_round(const json::Value& config, const fakes::RecordedRequest& request,
                                    const std::shared_ptr<Gates>& gates) {
    const bool hold = config.value("hold", false);
    auto body = json::parse_value(request.body);
    if (!body) return fakes::json_reply(json::Value{{"error", "not JSON"}}, 400);
    const std::string path = config.value("readPath", "");
    const auto [shown, outputs] = seen(*body);
    if (outputs == 0) {
        auto reply =
            responses_calls({call_item("report_progress", {{"percent", 30}, {"message", "Reading the store"}}, 1),
                             call_item("read_sources",
                                       {{"files", {{{"path", path}, {"startLine", 1}, {"endLine", 8}}}}}, 2)},
                            nullptr);
        if (hold) hold_before(reply, 0, gates);
        return reply;
    }
    const auto file = shown.find(path);
    if (file == shown.end() || file->second.empty())
        return responses_calls({call_item("finish_research", {{"completedLeaves", json::Value::array()}}, 9)}, nullptr);
    const std::uint64_t start = file->second.begin()->first;
    json::Value card = {{"id", config.value("cardId", "")},
                        {"title", config.value("title", "")},
                        {"body", config.value("body", "")},
                        {"layerTitle", "Answer"},
                        {"sources", {{{"path", path}, {"startLine", start + 3}, {"endLine", start + 5}}}},
                        {"parentId", config.contains("parentId") ? config["parentId"] : json::Value(nullptr)}};
    std::size_t at = 0;
    auto reply = responses_calls({call_item("finish_research", {{"completedLeaves", json::Value::array()}}, 4),
                                  call_item("save_cards", {{"cards", {card}}}, 3)},
                                 &at);
    if (hold) hold_before(reply, at, gates);
    return reply;
}

}  // namespace

int main() {
    Hold hold;  // outlives the servers, whose threads may wait in it
    fakes::FakeProvider provider;
    fakes::FakeOAuth oauth;
    auto gates = std::make_shared<Gates>();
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
        if (command == "held") {
            std::cout << gates->waiting() << std::endl;
            continue;
        }
        if (command == "hold") {
            std::lock_guard lock(hold.mutex);
            hold.holding = true;
            std::cout << "ok" << std::endl;
            continue;
        }
        if (command == "release" && !rest.empty()) {
            auto parsed = json::parse_value(rest);
            if (!parsed) {
                std::cout << "bad JSON" << std::endl;
                continue;
            }
            std::lock_guard lock(hold.mutex);
            hold.holding = false;
            hold.released = *parsed;
            ++hold.generation;
            hold.changed.notify_all();
            std::cout << "ok" << std::endl;
            continue;
        }
        if (command == "release") {
            gates->release();
            std::cout << "ok" << std::endl;
            continue;
        }
        if (command == "sse" || command == "sse-held" || command == "research") {
            // "sse GAP EVENTS": a number before the events spaces them out.
            std::chrono::milliseconds gap{0};
            std::string events = rest;
            if (command == "sse" && !rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) {
                const auto after = rest.find(' ');
                gap = std::chrono::milliseconds(std::stoi(rest.substr(0, after)));
                events = after == std::string::npos ? "" : rest.substr(after + 1);
            }
            auto parsed = json::parse_value(events);
            if (!parsed) {
                std::cout << "bad JSON" << std::endl;
                continue;
            }
            if (command == "research") {
                provider.respond([config = *parsed, gates](const fakes::RecordedRequest& request) {
                    return research_round(config, request, gates);
                });
            } else {
                auto reply = sse_events(*parsed);
                reply.gap = gap;
                if (command == "sse-held" && !reply.chunks.empty()) hold_before(reply, reply.chunks.size() - 1, gates);
                provider.reply(std::move(reply));
            }
            std::cout << "ok" << std::endl;
            continue;
        }
        int status = 200;
        std::string body = rest;
        if (command == "fail") {
            const auto gap = rest.find(' ');
            status = std::stoi(rest.substr(0, gap));
            body = gap == std::string::npos ? "null" : rest.substr(gap + 1);
        } else if (command != "reply") {
            std::cout << "unknown command" << std::endl;
            continue;
        }
        auto parsed = json::parse_value(body);
        if (!parsed) {
            std::cout << "bad JSON" << std::endl;
            continue;
        }
        provider.reply(fakes::json_reply(*parsed, status));
        std::cout << "ok" << std::endl;
    }
    gates->open();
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
