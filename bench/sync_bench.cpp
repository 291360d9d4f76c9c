// One sync of a 5,000-card project in which 50 cards changed, against a plain save of the same
// project (the edit that changes those 50 cards), in the same run: the real headless program on
// the loopback account fake (tests/fakes/account_sync_service.py). Held to: the bytes sent at
// most 1.2 times the 50 changed cards, their 50 before-hashes and the pending history entry that
// records them; the whole exchange at most twice the save, by median wall time. Runs inside a
// keyring session (tests/secrets/run.sh), where the session token is kept.
//
//   tests/secrets/run.sh build/ci/bench/sync_bench build/ci/app/mirrowlane tests/fakes/account_sync_service.py
//       [--rounds N]

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/rounds.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/model/digests.hpp"
#include "platform/secrets/store.hpp"
#include "tests/secrets/child.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using mirrowlane::secrets_testing::Child;
using namespace std::chrono_literals;

constexpr std::string_view kCredentialService = "app.fernhold.reader.account";
// The fake account service and the keyring are both given this same token, so the program's
// session is one the fake knows.
constexpr std::string_view kToken = "0d1e2f3a4b5c6d7e8f900d1e2f3a4b5c6d7e8f900d1e2f3a4b5c6d7e8f900d1e";
constexpr int kCards = 5000;
// Each round sends these in a single edit, so the number has to stay within the 60 cards that one
// edit takes.
constexpr int kChanged = 50;

// Exit status 2 marks a run that could not be measured, apart from status 1 for a missed target.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
    std::exit(2);
}

// Polls every 5 ms and asks once more after the deadline, so a condition that came true during the
// last sleep still counts. The predicate runs many times and must bear repeating.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

class Bridge {
public:
    Bridge(int port, std::string token) : client_("127.0.0.1", port), token_(std::move(token)) {
        client_.set_read_timeout(120s);
        // Keeps one connection open between calls, so that the timed edits and syncs need not each
        // pay for a new one.
        client_.set_keep_alive(true);
    }
    Json call(const std::string& command, const Json& args = Json::object()) {
        auto reply =
            client_.Post("/ipc/" + command, {{"Authorization", "Bearer " + token_}}, args.dump(), "application/json");
        // A failed connection leaves no reply to read a body from, hence the separate text. Either
        // failure ends the whole benchmark, so callers use the result unchecked.
        if (!reply || reply->status != 200)
            fail(command + " failed: " + (reply ? reply->body : std::string("no answer")));
        return Json::parse(reply->body);
    }

private:
    httplib::Client client_;
    std::string token_;
};

// Reads two digits per byte: "7b7d" becomes "{}". An odd digit at the end is dropped.
std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Sorts its own copy, so the caller's order stays. The list must not be empty. Nine values give
// the fifth smallest, v[4]; an even count gives the upper of the middle two, with no averaging.
double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the argument count is checked, because that check leaves room for just the
    // program and the fake.
    const int rounds = bench::rounds_argument(argc, argv, 9);
    if (argc != 3) {
        std::fprintf(stderr, "usage: sync_bench PROGRAM FAKE [--rounds N] (inside tests/secrets/run.sh)\n");
        return 2;
    }
    mirrowlane::TempDir root;
    const fs::path data = root.path() / "data";
    fs::create_directories(data);

    Child fake({"python3", argv[2], "--db", (root.path() / "service.db").native()}, {});
    // Waits for the line's end as well as its start; otherwise a port still being written, "port
    // 41" of "port 41233", could be taken for the whole number.
    if (!eventually([&] { return fake.out().starts_with("port ") && fake.out().ends_with("\n"); }))
        fail("the fake did not start");
    const int fake_port = std::stoi(fake.out().substr(5));
    const std::string api = "http://127.0.0.1:" + std::to_string(fake_port) + "/api/";
    httplib::Client control("127.0.0.1", fake_port);
    control.Post("/__fake/session", Json{{"token", kToken}}.dump(), "application/json");
    // The key is made from the very API address and data folder handed to the program below. A
    // change to either string, even to the closing slash, has to be made for both.
    const std::string key = mirrowlane::model::content_digest(std::vector<std::string>{api, data.native()});
    if (auto stored = mirrowlane::platform::secrets::write(kCredentialService, key, kToken); !stored)
        fail("no keyring: " + stored.error().joined());

    // The token is already in the keyring when the program starts. The bridge port is given no
    // value here; the one in use is read from bridge.json.
    Child program({argv[1]}, {{"MIRROWLANE_HEADLESS", "1"},
                              {"MIRROWLANE_DATA_DIR", data.native()},
                              {"MIRROWLANE_BRIDGE_PORT", std::nullopt},
                              {"MIRROWLANE_API_URL", api},
                              {"MIRROWLANE_WEB_URL", "http://127.0.0.1:" + std::to_string(fake_port) + "/"}});
    Json bridge_file;
    if (!eventually([&] {
            // With exceptions off, text that is not yet complete JSON parses to a discarded value,
            // which is no object, so the polling goes on.
            bridge_file = Json::parse(mirrowlane::secrets_testing::read_file(data / "bridge.json"), nullptr, false);
            return bridge_file.is_object() && bridge_file.contains("port");
        }))
        fail("no bridge.json\n" + program.err());
    Bridge bridge(bridge_file["port"].get<int>(), bridge_file["token"].get<std::string>());
    if (bridge.call("account_profile").is_null()) fail("not signed in");

    // The project: a root and 5,000 cards with a little text each, synced once whole.
    const std::string id =
        bridge.call("create_project", {{"title", "Bench"}, {"language", "en"}})["project"]["projectId"];
    // An edit takes at most 60 cards at a time.
    for (int first = 0; first < kCards; first += 50) {
        Json cards = Json::array();
        // The 5,000 cards go in as 100 edits of 50; the minimum keeps a last, shorter batch within
        // range if the count changes.
        for (int i = first; i < std::min(kCards, first + 50); ++i)
            cards.push_back({{"id", "card-" + std::to_string(i)},
                             {"title", "Card " + std::to_string(i)},
                             {"body", "Some notes about card " + std::to_string(i) + ", kept short."}});
        bridge.call("edit_diagram",
                    {{"id", id},
                     {"edit", {{"cards", cards}, {"relations", Json::array()}, {"removeIds", Json::array()}}}});
    }
    // Sends the whole project outside the timing, so that each later sync has just its round's
    // edit to push.
    bridge.call("sync_now");

    std::vector<double> saves, syncs, byte_ratios;
    bool header_sent = false;
    // Counts from 0 to rounds inclusive: round 0 warms up, which leaves exactly the requested
    // number of samples.
    for (int r = 0; r <= rounds; ++r) {
        Json changed = Json::array();
        for (int i = 0; i < kChanged; ++i) {
            // Within a round the steps of 89 span 49 * 89 = 4,361, less than 5,000, so the 50
            // cards are distinct, as the count check below needs. Round 1 starts at card 97. The
            // round number in the title makes a card picked again in a later round differ from
            // before.
            const int n = (r * 97 + i * 89) % kCards;
            changed.push_back({{"id", "card-" + std::to_string(n)},
                               {"title", "Card " + std::to_string(n) + " r" + std::to_string(r)}});
        }
        const Json edit = {{"id", id},
                           {"edit", {{"cards", changed}, {"relations", Json::array()}, {"removeIds", Json::array()}}}};
        const auto save = bench::time_once([&] { bridge.call("edit_diagram", edit); });
        // Clears the log after the edit and before the sync, outside both timings, so that the
        // push read below belongs to this round.
        control.Post("/__fake/reset-log", "{}", "application/json");
        const auto sync = bench::time_once([&] { bridge.call("sync_now"); });

        auto log = Json::parse(control.Get("/__fake/log")->body);
        std::string body;
        // Bodies are logged as hex. If several pushes were logged, the last one is measured.
        for (const auto& entry : log)
            if (entry["path"] == "/api/v1/sync") body = unhex(entry["body"]);
        const Json push = Json::parse(body);
        if (push["patches"].size() != 1) fail("expected one patch: " + body.substr(0, 200));
        const Json& patch = push["patches"][0];
        // Stays true once any round, the warm-up included, has sent a header.
        header_sent = header_sent || patch["delta"].contains("header");
        std::size_t essential = 0;
        for (const auto& [card_id, card] : patch["delta"]["cards"].items()) essential += card.dump().size();
        // Counts 64 bytes for each before-hash, so 50 cards add 3,200. Card ids, field names and
        // the other JSON around the content are left out and must fit in the allowed fifth on top.
        essential += 64 * patch["beforeCards"].size();
        for (const auto& entry : patch.value("history", Json::array())) essential += entry.dump().size();
        if (patch["delta"]["cards"].size() != kChanged) fail("the patch does not carry the 50 cards");
        if (r == 0) continue;  // warm-up
        saves.push_back(save.wall);
        syncs.push_back(sync.wall);
        byte_ratios.push_back(static_cast<double>(body.size()) / static_cast<double>(essential));
        if (r == rounds)
            std::printf("sync_bench: last push %zu bytes, of which cards, hashes and history %zu\n", body.size(),
                        essential);
    }

    const double save_ms = median(saves) * 1e3, sync_ms = median(syncs) * 1e3;
    // Bytes are judged by the worst round, time by the medians: a 20 ms save and a 30 ms sync give
    // 1.5.
    const double bytes = *std::ranges::max_element(byte_ratios), time = sync_ms / save_ms;
    std::printf("sync_bench: %d rounds, %d cards, %d changed; medians: save %.2f ms, sync %.2f ms\n", rounds, kCards,
                kChanged, save_ms, sync_ms);
    // The limits 1.2 and 2.0 are written again in the exit status at the end, so change them
    // together.
    std::printf("sync_bench bytes sent/changed content ratio: %.3f (target <= 1.20): %s\n", bytes,
                bytes <= 1.2 ? "meets target" : "MISSES target");
    std::printf("sync_bench header sent without a header change: %s\n", header_sent ? "yes (MISSES target)" : "no");
    std::printf("sync_bench sync/save ratio: %.3f (target <= 2.00): %s\n", time,
                time <= 2.0 ? "meets target" : "MISSES target");
    (void)mirrowlane::platform::secrets::remove(kCredentialService, key);
    // The program stops before the fake, so it does not lose its service while still running.
    program.terminate();
    (void)program.wait();
    fake.terminate();
    (void)fake.wait();
    return bytes <= 1.2 && time <= 2.0 && !header_sent ? 0 : 1;
}
