// One map-assistant batch of 20 reading tool calls (find_cards and read_cards) on a 5,000-card
// map with tool access "builtin", the model being a loopback fake that answers at once, against
// 20 direct calls of the map tool executor on the same staged map right after the batch, in
// the same run. What the batch adds is the MCP link, the tool events and the run's checks.
//
//   bench_map_assist [--rounds N]    (default 15; the figures are medians over the rounds)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/map_assistant/executor.hpp"
#include "app/map_assistant/map_assist.hpp"
#include "core/ai/endpoints.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/store/projects.hpp"
#include "core/store/settings.hpp"
#include "tests/fakes/ai/fake_provider.hpp"

namespace {

using namespace mirrowlane;
using json::Value;

constexpr std::size_t kCards = 5'000;
constexpr std::size_t kCalls = 20;

// Cards are c0 to c4999, with c0 as the root. The bodies go round 37 topics, so card 40 is about
// topic 3.
model::Project big_map() {
    model::Project p;
    p.projectId = "big";
    p.title = "Big";
    p.rootCardId = "c0";
    for (std::size_t i = 0; i < kCards; ++i)
        p.cards.push_back(
            model::Card{.id = "c" + std::to_string(i),
                        .title = "Card " + std::to_string(i),
                        .body = "Body of card " + std::to_string(i) + " about topic " + std::to_string(i % 37) + "."});
    return p;
}

// Ten searches and ten reads of six cards each.
Value batch_reply() {
    Value calls = Value::array();
    for (std::size_t i = 0; i < kCalls; ++i) {
        Value arguments;
        // Even calls search and odd ones read. The search numbers grow by 82: "card 0", "card 82"
        // and so on up to "card 738".
        if (i % 2 == 0) {
            arguments = Value{{"query", "card " + std::to_string(i * 41)}, {"branchId", nullptr}, {"offset", 0}};
        } else {
            Value ids = Value::array();
            // Call 1 reads c97, c110, c123, c136, c149 and c162. The highest number reached is
            // 1,908, so every id exists on the map and none repeats within a call.
            for (std::size_t k = 0; k < 6; ++k) ids.push_back("c" + std::to_string((i * 97 + k * 13) % kCards));
            arguments = Value{{"ids", ids}};
        }
        // The arguments are dumped to text because the Chat Completions format carries them as a
        // JSON string and not as an object.
        calls.push_back(
            Value{{"id", "call" + std::to_string(i)},
                  {"type", "function"},
                  {"function", {{"name", i % 2 == 0 ? "find_cards" : "read_cards"}, {"arguments", arguments.dump()}}}});
    }
    return Value{
        {"choices",
         Value::array({Value{{"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}}}})}};
}

// The third model reply of a round, with a single answer_in_chat call in place of more reading.
Value answer_reply() {
    Value call{{"id", "done"},
               {"type", "function"},
               {"function", {{"name", "answer_in_chat"}, {"arguments", R"({"text":"ok"})"}}}};
    return Value{
        {"choices",
         Value::array({Value{
             {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Value::array({call})}}}}})}};
}

// Takes a copy because it sorts. For an even count it returns the upper of the two middle values,
// and the list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    // Stops one short of the end, so there is always a value after the flag. Text that is not a
    // number becomes 0 in atoi and is raised to 1 round.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

    TempDir dir;
    auto store = store::open_store(dir.path() / "fernhold.db");
    auto http = platform::http::Client::create({});
    if (!store || !http) {
        std::fprintf(stderr, "bench_map_assist: set-up failed\n");
        return 1;
    }
    app::AppState state{.data_directory = dir.path(), .store = std::move(*store), .http = std::move(*http)};
    fakes::FakeProvider fake;
    ai::Endpoints endpoints = ai::default_endpoints();
    // Every origin in the table is pointed at the fake, so the choice of provider below cannot
    // send a request to a real service.
    for (auto& [name, origin] : endpoints.origins) origin = fake.origin();
    ai::install_endpoints(std::move(endpoints));
    // The key is stored under grok because the preferences below name that provider.
    state.ai.credentials.value[ai::ApiProvider::grok] = ai::ApiKeyCredential{"xai-key"};
    store::Preferences preferences;
    preferences.provider = "grok";
    preferences.model = "grok-4.5";
    if (!store::write_preferences(state.store, preferences) ||
        !store::write_tool_access(state.store, store::ToolAccess::builtin) ||
        !store::import_project(state.store, big_map(), {}, {}, nullptr)) {
        std::fprintf(stderr, "bench_map_assist: could not store the map\n");
        return 1;
    }

    // The observer appends to both lists together, so they always have the same length and cover
    // the same batches.
    std::vector<double> batch_ms, direct_ms;
    int batch_in_run = 0;
    // The observer holds main's locals by reference and runs inside map_assist, so the lists and
    // the counter have to live as long as the rounds do.
    app::set_batch_observer_for_tests(
        [&](const app::MapToolServer& server, std::span<const ai::ToolCall> calls, std::chrono::nanoseconds batch) {
            // The first batch of a run warms the staged map's search text; the second is measured.
            if (++batch_in_run < 2) return;
            // The direct calls reuse the server and the calls of the batch just finished, so both
            // figures cover the same work on the same staged map. Parsing the arguments is part of
            // the direct time.
            const auto start = std::chrono::steady_clock::now();
            for (const ai::ToolCall& call : calls) {
                auto arguments = json::parse_value(call.arguments);
                auto out =
                    app::call_map_tool(server, call.name, arguments ? std::optional<Value>(*arguments) : std::nullopt);
                // A failed call is reported, but the timing goes on and its sample is kept.
                if (!out)
                    std::fprintf(stderr, "bench_map_assist: %s failed: %s\n", std::string(call.name).c_str(),
                                 out.error().joined().c_str());
            }
            direct_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            batch_ms.push_back(std::chrono::duration<double, std::milli>(batch).count());
        });
    auto channel = std::make_shared<platform::Outlet>();
    // Events sent to the channels are dropped. All six channel ids in map_assist's arguments share
    // this one outlet.
    channel->channel = [](std::uint64_t, std::string_view) {};
    for (int r = 0; r < rounds; ++r) {
        // The counter belongs to one run. Without the reset, the first batch of every later round
        // would be measured without its warm-up.
        batch_in_run = 0;
        // The two batches are identical, so the first one prepares exactly the searches and reads
        // that the second repeats.
        fake.reply(fakes::json_reply(batch_reply()));
        fake.reply(fakes::json_reply(batch_reply()));
        fake.reply(fakes::json_reply(answer_reply()));
        app::MapAssistRequest request{.projectId = "big",
                                      .messages = {app::Message{app::MessageRole::user, "Look around"}},
                                      .language = app::Language::en};
        auto c = [&](std::uint64_t id) { return platform::Channel{id, channel}; };
        auto result = app::map_assist(state, app::AppHandle{}, request, "bench", {c(1), c(2), c(4), c(5), c(6)}, c(3));
        // One failed round ends the program without figures, so the printed medians always cover
        // all the rounds asked for.
        if (!result) {
            std::fprintf(stderr, "bench_map_assist: %s\n", result.error().joined().c_str());
            return 1;
        }
    }
    // The ratio divides one median by the other and is not a median of each round's ratio: 3.0 ms
    // against 2.0 ms prints 1.50x. The target is only printed, and the exit code does not depend
    // on it.
    const double batch = median(batch_ms), direct = median(direct_ms);
    std::printf("map assistant batch of %zu reading calls on %zu cards (tool access builtin), median of %d rounds\n",
                kCalls, kCards, rounds);
    std::printf(
        "  batch over the MCP link: %8.3f ms\n  direct executor calls:   %8.3f ms\n  ratio: %.2fx (target at most "
        "2x)\n",
        batch, direct, batch / direct);
    return 0;
}
