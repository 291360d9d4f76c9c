// A signed-in start of the headless program (set-up reads the session token from the keyring
// and builds the session with it) against a signed-out start (nothing stored for the account),
// each to the answer of its first command, in turns on the same machine. Runs inside a keyring
// session (tests/secrets/run.sh); the ratio of the medians is held to 1.2.
//
//   tests/secrets/run.sh build/ci/bench/account_start build/ci/app/mirrowlane [--rounds N]

#include <httplib.h>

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
using namespace std::chrono_literals;

constexpr std::string_view kCredentialService = "app.fernhold.reader.account";
// Nothing listens there: neither start may reach the account service.
constexpr std::string_view kApi = "http://127.0.0.1:9/api/";
constexpr std::string_view kToken = "5e1f0c2d3b4a59687786a5b4c3d2e1f05e1f0c2d3b4a59687786a5b4c3d2e1f0";

// Starts the program on `data`, waits for its bridge and its answer to list_projects, ends it.
void start_to_first_answer(const std::string& program, const fs::path& data) {
    std::error_code ignored;
    fs::remove(data / "bridge.json", ignored);
    mirrowlane::secrets_testing::Child child({program}, {{"MIRROWLANE_HEADLESS", "1"},
                                                         {"MIRROWLANE_DATA_DIR", data.native()},
                                                         {"MIRROWLANE_BRIDGE_PORT", std::nullopt},
                                                         {"MIRROWLANE_API_URL", std::string(kApi)}});
    nlohmann::json bridge;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        bridge = nlohmann::json::parse(mirrowlane::secrets_testing::read_file(data / "bridge.json"), nullptr, false);
        if (bridge.is_object() && bridge.contains("port")) break;
        std::this_thread::sleep_for(1ms);
    }
    if (!bridge.is_object() || !bridge.contains("port")) {
        std::fprintf(stderr, "account_start: no bridge.json from %s\n%s", program.c_str(), child.err().c_str());
        std::exit(2);
    }
    httplib::Client client("127.0.0.1", bridge["port"].get<int>());
    auto reply = client.Post("/ipc/list_projects", {{"Authorization", "Bearer " + bridge["token"].get<std::string>()}},
                             "{}", "application/json");
    if (!reply || reply->status != 200) {
        std::fprintf(stderr, "account_start: list_projects was not answered\n");
        std::exit(2);
    }
    child.terminate();
    (void)child.wait();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = bench::rounds_argument(argc, argv, 15);
    if (argc != 2) {
        std::fprintf(stderr, "usage: account_start PROGRAM [--rounds N] (inside tests/secrets/run.sh)\n");
        return 2;
    }
    const std::string program = argv[1];
    mirrowlane::TempDir root;
    const fs::path signed_in = root.path() / "signed-in";
    const fs::path signed_out = root.path() / "signed-out";
    fs::create_directories(signed_in);
    fs::create_directories(signed_out);
    const std::string key =
        mirrowlane::model::content_digest(std::vector<std::string>{std::string(kApi), signed_in.native()});
    if (auto stored = mirrowlane::platform::secrets::write(kCredentialService, key, kToken); !stored) {
        std::fprintf(stderr, "account_start: no keyring: %s\n", stored.error().joined().c_str());
        return 2;
    }

    std::printf("account_start: %d rounds, each start to its first answered command\n", rounds);
    bench::Rounds contenders;
    contenders.add("signed-in start", [&] { start_to_first_answer(program, signed_in); });
    contenders.add("signed-out start", [&] { start_to_first_answer(program, signed_out); });
    contenders.run(rounds);
    const bool met = contenders.ratio("account_start signed-in/signed-out", "signed-in start", "signed-out start", 1.2);
    (void)mirrowlane::platform::secrets::remove(kCredentialService, key);
    return met ? 0 : 1;
}
