// A 16-round deep-research stage over the checked-in fixture folder and a 2,000-card map,
// against a loopback fake of the Responses service that answers at once, compared with the
// same 16 request bodies posted by a bare libcurl loop to the same fake: what is left is the
// program's own work per round (building the request, reading the stream, running the tools,
// checking and applying the draft). The ratio is taken from rounds with the two in turns
// (`--rounds N`, 41 by default), wall and CPU time both shown.

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/ai_connections/ai_http.hpp"
#include "app/research/stage.hpp"
#include "app/research/tools.hpp"
#include "bench/rounds.hpp"
#include "core/ai/endpoints.hpp"
#include "core/json/writer.hpp"
#include "core/model/hierarchy.hpp"
#include "core/research/folder_index.hpp"
#include "core/research/tool_catalog.hpp"
#include "platform/http/client.hpp"
#include "tests/fakes/ai/fake_provider.hpp"

namespace {

using namespace mirrowlane;
using Json = nlohmann::json;

constexpr const char* kFixture = MIRROWLANE_RESEARCH_FIXTURE;
constexpr std::uint64_t kRounds = 16;
constexpr std::size_t kCards = 2000;
constexpr const char* kLeaf = "c1999";
constexpr int kTurns = 41;
constexpr double kTarget = 1.5;

Json call(std::string_view name, const Json& arguments, std::size_t n) {
    return {{"type", "function_call"},
            {"id", "fc_" + std::to_string(n)},
            {"call_id", "call_" + std::to_string(n)},
            {"name", name},
            {"arguments", arguments.dump()}};
}

// The model's answer to a round, told by how many tool outputs the conversation already holds.
fakes::ScriptedReply model_reply(const fakes::RecordedRequest& request, const research::RepositorySources& sources) {
    const Json body = Json::parse(request.body);
    std::size_t round = 0;
    for (const Json& item : body["input"]) round += item.value("type", "") == "function_call_output";
    std::vector<Json> calls;
    const std::string& first = sources.order.front();
    if (round + 1 < kRounds) {
        const std::string& path = sources.order[round % sources.order.size()];
        if (round % 2) calls.push_back(call("search_sources", {{"query", "order"}, {"pathPrefix", nullptr}}, round));
        else
            calls.push_back(
                call("read_sources", {{"files", {{{"path", path}, {"startLine", 1}, {"endLine", 5}}}}}, round));
    } else {
        Json cards = Json::array();
        for (int i = 0; i < 2; ++i)
            cards.push_back({{"id", "new-" + std::to_string(i)},
                             {"title", "Part " + std::to_string(i)},
                             {"body", "What lines " + std::to_string(i * 2 + 1) + " say."},
                             {"layerTitle", "Detail"},
                             {"sources", {{{"path", first}, {"startLine", i * 2 + 1}, {"endLine", i * 2 + 2}}}},
                             {"parentId", kLeaf}});
        calls.push_back(call("save_cards", {{"cards", cards}}, round));
        calls.push_back(call("finish_research", {{"completedLeaves", Json::array()}}, round + 100));
    }
    std::vector<json::Value> events;
    events.reserve(calls.size());
    for (const Json& c : calls) events.push_back({{"type", "response.output_item.done"}, {"item", c}});
    events.push_back({{"type", "response.completed"}, {"response", {{"output", calls}}}});
    return fakes::sse_reply(events);
}

struct Setup {
    fakes::FakeProvider fake;
    std::shared_ptr<research::RepositorySources> sources = std::make_shared<research::RepositorySources>();
    model::Project project;
    research::ResearchPlan plan{{kLeaf}, 1, false, false, false};
    std::uint64_t levels = 0;
    platform::http::Client client;
    ai::HttpTransport transport;
    ai::UsageTables usage;
    std::vector<json::Value> tools;
    std::vector<fakes::RecordedRequest> bodies;  // of one stage, for the libcurl loop
    research::IdSet existing_ids;                // made by the run before its stage
    model::CardTree tree;                        // the same: the map's tree with its question cards

    Setup() {
        ai::install_endpoints(*ai::parse_endpoint_overrides(Json{{"openai", fake.origin()}}.dump()));
        *sources = *research::collect_repository_sources(kFixture);
        project.projectId = "bench";
        project.title = "Bench";
        project.rootCardId = "c0";
        // Eight branches under each card, as a map grows: five levels.
        for (std::size_t i = 0; i < kCards; ++i) {
            model::Card card;
            card.id = "c" + std::to_string(i);
            card.title = "Card " + std::to_string(i);
            card.body = "Body of card " + std::to_string(i) + ".";
            card.children.emplace();
            project.cards.push_back(std::move(card));
            // NOLINTNEXTLINE(bugprone-unchecked-optional-access): every card is made with a list of children
            if (i) project.cards[(i - 1) / 8].children->push_back("c" + std::to_string(i));
        }
        tree = model::card_tree(project, true);
        levels = model::card_tree_depth(tree);
        for (const model::Card& card : project.cards) existing_ids.insert(card.id);
        client = *platform::http::Client::create({});
        transport = app::ai_http_transport(client);
        tools = *research::research_tools(true, false);
        fake.respond([sources = sources](const fakes::RecordedRequest& r) { return model_reply(r, *sources); });
    }

    // One stage; false when it did not end with the two new cards. Without `given_tree` the stage
    // builds the map's tree itself, as for a caller that has none.
    bool run_stage(research::ProgressReporter& progress, bool given_tree = true) {
        research::ResearchWorkspace workspace{{}, sources, {}, 0};
        std::vector<json::Value> conversation{{{"content", "{\"files\":[]}"}, {"role", "user"}}};
        std::optional<research::FallbackDraft> fallback;
        research::ResearchStage stage;
        stage.rounds = kRounds;
        stage.deepResearch = true;
        stage.progress = &progress;
        stage.fallbackDraft = &fallback;
        stage.conversation = &conversation;
        stage.transport = &transport;
        stage.usage = &usage;
        stage.connection = {"sk-bench", ai::ConnectionKind::openai_key};
        stage.model = "gpt-bench";
        stage.instructions = "Research the folder.";
        stage.finalTools = research::final_phase_tools(tools);
        stage.tools = tools;
        stage.workspace = &workspace;
        stage.repositoryFolder = kFixture;
        stage.plan = &plan;
        stage.existingIds = existing_ids;
        stage.project = &project;
        stage.projectTree = given_tree ? &tree : nullptr;
        stage.existingLevels = levels;
        stage.levelLimit = levels + 1;
        auto outcome = research::run_research_stage(stage);
        return outcome && outcome->cards == 2 && outcome->project.cards.size() == kCards + 2;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_ResearchStage(benchmark::State& state) {
    Setup& s = setup();
    research::ProgressReporter progress(platform::Channel{});
    for (auto _ : state)
        if (!s.run_stage(progress)) state.SkipWithError("the stage did not apply its draft");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRounds));
}
BENCHMARK(BM_ResearchStage)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The bodies of one stage, recorded by the fake, for the libcurl loop.
void record_bodies(Setup& s) {
    if (!s.bodies.empty()) return;
    const std::size_t before = s.fake.requests().size();
    research::ProgressReporter progress(platform::Channel{});
    if (!s.run_stage(progress)) std::abort();
    auto all = s.fake.requests();
    s.bodies.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
}

// The 16 bodies posted in turn; false when a request failed.
bool replay(const Setup& s) {
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Authorization: Bearer sk-bench");
    headers = curl_slist_append(headers, "Accept: text/event-stream");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // As the program does: the body goes at once, without waiting for a "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    const std::string url = s.fake.origin() + "/v1/responses";
    bool ok = true;
    for (const fakes::RecordedRequest& r : s.bodies) {
        // A handle per request, as the program's client makes one per exchange.
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        ok = curl_easy_perform(curl) == CURLE_OK && ok;
        curl_easy_cleanup(curl);
    }
    curl_slist_free_all(headers);
    return ok;
}

void BM_CurlReplay(benchmark::State& state) {
    Setup& s = setup();
    record_bodies(s);
    for (auto _ : state)
        if (!replay(s)) state.SkipWithError("the replay failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.bodies.size()));
}
BENCHMARK(BM_CurlReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const int round_count = bench::rounds_argument(argc, argv, kTurns);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();

    // The ratio is taken with the two in turns, so that both meet the same machine.
    Setup& s = setup();
    record_bodies(s);
    research::ProgressReporter progress(platform::Channel{});
    bench::Rounds rounds;
    rounds.add("research stage", [&] {
        if (!s.run_stage(progress)) std::abort();
    });
    rounds.add("research stage, tree built in it", [&] {
        if (!s.run_stage(progress, false)) std::abort();
    });
    rounds.add("libcurl replay", [&] {
        if (!replay(s)) std::abort();
    });
    rounds.run(round_count);
    rounds.ratio("research stage/libcurl replay", "research stage", "libcurl replay", kTarget);
    rounds.ratio("(tree built in the stage)/libcurl replay", "research stage, tree built in it", "libcurl replay",
                 kTarget);
    benchmark::Shutdown();
    return 0;
}
