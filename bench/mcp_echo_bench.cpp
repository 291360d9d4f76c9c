// Round trips of tools/call echo against the reference MCP server, our client against the npm
// SDK's client in the same run: over stdio (each client with a server child of its own) and
// over streamable HTTP (both clients on one server on loopback). Rounds alternate between the
// two clients; each round's figure is the median of its calls, and the result is the median of
// the rounds. It fails when ours is more than 1.1 times the SDK's.
//
//   bench_mcp_echo [--rounds R] [--calls N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/mcp/client.hpp"
#include "platform/http/client.hpp"
#include "platform/http/mcp_http.hpp"
#include "platform/process/mcp_child.hpp"

extern char** environ;

namespace {

using namespace mirrowlane;

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

// Microseconds of the median echo round trip over `calls` calls.
double our_round(mcp::Client& client, int calls) {
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto r = client.call_tool("echo", json::Value{{"message", "ping"}});
        if (!r) {
            std::fprintf(stderr, "echo failed: %s\n", r.error().joined().c_str());
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return median(std::move(times));
}

double sdk_round(mcp::Transport& sdk, int calls) {
    if (!sdk.send(std::to_string(calls))) std::exit(1);
    auto line = sdk.receive();
    if (!line || !*line) {
        std::fprintf(stderr, "the SDK client ended\n");
        std::exit(1);
    }
    return std::stod(**line);
}

std::vector<std::string> our_environment() {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) out.emplace_back(*e);
    return out;
}

// True when our client is within the target.
bool compare(const char* label, mcp::Client& ours, mcp::Transport& sdk, int rounds, int calls) {
    our_round(ours, calls / 4 + 1);
    sdk_round(sdk, calls / 4 + 1);
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            a.push_back(our_round(ours, calls));
            b.push_back(sdk_round(sdk, calls));
        } else {
            b.push_back(sdk_round(sdk, calls));
            a.push_back(our_round(ours, calls));
        }
    }
    const double mine = median(a), theirs = median(b);
    std::printf("tools/call echo over %-15s p50: ours %8.1f us, npm SDK client %8.1f us, ratio %.3f (target <= 1.1)\n",
                label, mine, theirs, mine / theirs);
    return mine / theirs <= 1.1;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9, calls = 400;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--calls") calls = std::atoi(argv[i + 1]);
    }
    const std::filesystem::path root = MIRROWLANE_SOURCE_DIR;
    const std::string everything =
        (root / "tests/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js").native();
    const std::string sdk_script = (root / "bench/mcp_sdk_echo.mjs").native();
    if (!std::filesystem::exists(everything)) {
        std::printf("bench_mcp_echo: the MCP peers are not installed (scripts/setup)\n");
        return 0;
    }

    bool ok = true;
    {
        platform::ChildCommand server{"node", {everything, "stdio"}, {}, {}, true};
        auto ours = mcp::Client::connect(std::move(*platform::spawn_mcp_child(server)));
        auto sdk = platform::spawn_mcp_child({"node", {sdk_script, "stdio"}, {}, {}, true});
        if (!ours || !sdk) return 1;
        ok = compare("stdio", **ours, **sdk, rounds, calls) && ok;
    }
    {
        auto http_server = platform::spawn_mcp_child(
            {"node", {(root / "tests/mcp/http_everything.mjs").native()}, root / "tests/mcp", our_environment(), true});
        if (!http_server) return 1;
        auto port = (*http_server)->receive();
        if (!port || !*port) return 1;
        const std::string url = "http://127.0.0.1:" + (*port)->substr(5) + "/mcp";
        auto client = platform::http::Client::create(
            {.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::milliseconds(0)});
        if (!client) return 1;
        auto ours = mcp::Client::connect(platform::http::mcp_http_transport(*client, {url}));
        auto sdk = platform::spawn_mcp_child({"node", {sdk_script, url}, {}, {}, true});
        if (!ours || !sdk) return 1;
        ok = compare("streamable HTTP", **ours, **sdk, rounds, calls) && ok;
    }
    return ok ? 0 : 1;
}
