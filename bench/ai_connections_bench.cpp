// The AI connection commands over the real program's headless bridge, each against a peer
// measured in the same run:
//   - get_settings with all six providers connected (keys from the environment) against
//     list_projects on an empty store;
//   - ai_models for Claude, whose loopback fake lists 500 models over 5 pages, against a bare
//     libcurl loop fetching the same 5 pages from the same fake, and then in paired turns against
//     the loop on one kept connection, whose median ratio is the figure that holds still under load.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/ratio_reporter.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kPages = 5;
constexpr int kModelsPerPage = 100;

// Claude's model list: pages of 100, each pointing at the next by its last id.
std::string page_body(int page) {
    Json data = Json::array();
    for (int i = 0; i < kModelsPerPage; ++i) {
        const std::string id = "claude-bench-" + std::to_string(page * kModelsPerPage + i);
        data.push_back({{"type", "model"},
                        {"id", id},
                        {"display_name", "Claude Bench " + std::to_string(page * kModelsPerPage + i)},
                        {"created_at", "2026-01-01T00:00:00Z"}});
    }
    const bool more = page + 1 < kPages;
    return Json{{"data", data}, {"has_more", more}, {"first_id", data.front()["id"]}, {"last_id", data.back()["id"]}}
        .dump();
}

class FakeClaude {
public:
    FakeClaude() {
        for (int page = 0; page < kPages; ++page) pages_.push_back(page_body(page));
        server_.Get("/v1/models", [this](const httplib::Request& request, httplib::Response& response) {
            int page = 0;
            if (request.has_param("after_id")) {
                const std::string after = request.get_param_value("after_id");
                page = std::stoi(after.substr(after.rfind('-') + 1)) / kModelsPerPage + 1;
            }
            if (page >= kPages) page = kPages - 1;
            response.set_content(pages_[static_cast<std::size_t>(page)], "application/json");
        });
        server_.set_tcp_nodelay(true);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~FakeClaude() {
        server_.stop();
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::vector<std::string> pages_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program, headless, on a fresh data directory, with every provider's key in its environment.
class Program {
public:
    explicit Program(const std::string& claude_origin) {
        char pattern[] = "/tmp/mirrowlane-bench-ai-XXXXXX";
        root_ = ::mkdtemp(pattern);
        const fs::path data = root_ / "data";
        fs::create_directories(data);
        std::ofstream(root_ / "endpoints.json") << Json{{"claude", claude_origin}}.dump();
        std::vector<std::string> env = {
            "MIRROWLANE_HEADLESS=1",
            "MIRROWLANE_DATA_DIR=" + data.native(),
            "MIRROWLANE_ENDPOINTS=" + (root_ / "endpoints.json").native(),
            "OPENAI_API_KEY=sk-bench-openai",
            "ANTHROPIC_API_KEY=sk-bench-claude",
            "MOONSHOT_API_KEY=sk-bench-kimi",
            "XAI_API_KEY=xai-bench",
            "GEMINI_API_KEY=AIza-bench",
            "OPENROUTER_API_KEY=sk-or-bench",
        };
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            bool ours = name == "MIRROWLANE_BRIDGE_PORT";
            for (const auto& mine : env) ours = ours || mine.starts_with(name + "=");
            if (!ours) env.push_back(entry);
        }
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = MIRROWLANE_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            auto bridge = Json::parse(read_text(data / "bridge.json"), nullptr, false);
            if (!bridge.is_discarded() && bridge.contains("port")) {
                port_ = bridge["port"].get<int>();
                token_ = bridge["token"].get<std::string>();
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_keep_alive(true);
        client_->set_tcp_nodelay(true);
        client_->set_read_timeout(60, 0);
    }
    ~Program() {
        client_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    bool ready() const { return port_ != 0; }

    // The CPU time the program has used so far, in seconds (user and system).
    double cpu_seconds() const {
        std::istringstream stat(read_text("/proc/" + std::to_string(pid_) + "/stat"));
        std::string field;
        // The command name in parentheses holds no spaces here; fields 14 and 15 are the times.
        for (int i = 1; i < 14 && stat >> field; ++i) {
        }
        long long user = 0, system = 0;
        stat >> user >> system;
        return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    // The answer's body, or none when the call failed.
    std::optional<std::string> call(const std::string& command, const std::string& args = "{}") {
        auto result =
            client_->Post("/ipc/" + command, {{"Authorization", "Bearer " + token_}}, args, "application/json");
        if (!result || result->status != 200) return std::nullopt;
        return std::move(result->body);
    }

private:
    fs::path root_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string token_;
    std::unique_ptr<httplib::Client> client_;
};

FakeClaude* fake = nullptr;
Program* program = nullptr;

// The program's own CPU time per call, which the benchmark's CPU column (this process) leaves out.
template <class F>
void calls_with_program_cpu(benchmark::State& state, F&& call) {
    const double before = program->cpu_seconds();
    for (auto _ : state)
        if (!call()) return;
    state.counters["program_cpu"] =
        benchmark::Counter((program->cpu_seconds() - before), benchmark::Counter::kAvgIterations);
}

void BM_GetSettingsSixProviders(benchmark::State& state) {
    for (auto _ : state) {
        auto body = program->call("get_settings");
        if (!body) {
            state.SkipWithError("get_settings failed");
            return;
        }
        benchmark::DoNotOptimize(body);
    }
}

void BM_ListProjectsEmptyStore(benchmark::State& state) {
    for (auto _ : state) {
        auto body = program->call("list_projects");
        if (!body) {
            state.SkipWithError("list_projects failed");
            return;
        }
        benchmark::DoNotOptimize(body);
    }
}

void BM_AiModels500In5Pages(benchmark::State& state) {
    calls_with_program_cpu(state, [&] {
        auto body = program->call("ai_models", R"({"provider":"claude"})");
        if (!body) state.SkipWithError("ai_models failed");
        benchmark::DoNotOptimize(body);
        return body.has_value();
    });
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The same five pages with libcurl alone, one after another, each body read whole and parsed as
// any client of the list must. With a kept handle, its connection serves every page; without,
// every page gets a handle (and so a connection) of its own.
class BareCurl {
public:
    explicit BareCurl(bool reuse) : kept_(reuse ? curl_easy_init() : nullptr) {
        headers_ = curl_slist_append(nullptr, "x-api-key: sk-bench-claude");
        headers_ = curl_slist_append(headers_, "anthropic-version: 2023-06-01");
    }
    ~BareCurl() {
        if (kept_) curl_easy_cleanup(kept_);
        curl_slist_free_all(headers_);
    }
    BareCurl(const BareCurl&) = delete;
    BareCurl& operator=(const BareCurl&) = delete;

    // The models of the five pages; none when a transfer failed.
    std::optional<std::size_t> pages() {
        const std::string base = fake->origin() + "/v1/models";
        std::string url = base;
        std::size_t models = 0;
        for (int page = 0; page < kPages; ++page) {
            CURL* curl = kept_ ? kept_ : curl_easy_init();
            body_.clear();
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body_);
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_);
            curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            const CURLcode code = curl_easy_perform(curl);
            if (!kept_) curl_easy_cleanup(curl);
            if (code != CURLE_OK) return std::nullopt;
            Json list = Json::parse(body_);
            models += list["data"].size();
            url = base + "?after_id=" + list["last_id"].get<std::string>();
        }
        return models;
    }

private:
    CURL* kept_;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

void bare_curl_pages(benchmark::State& state, bool reuse) {
    BareCurl curl(reuse);
    for (auto _ : state) {
        auto models = curl.pages();
        if (!models) {
            state.SkipWithError("curl failed");
            break;
        }
        benchmark::DoNotOptimize(models);
    }
}

void BM_BareCurlFivePages(benchmark::State& state) { bare_curl_pages(state, false); }
void BM_BareCurlFivePagesOneConnection(benchmark::State& state) { bare_curl_pages(state, true); }

BENCHMARK(BM_GetSettingsSixProviders)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListProjectsEmptyStore)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AiModels500In5Pages)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareCurlFivePages)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareCurlFivePagesOneConnection)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

// ai_models against bare libcurl on one connection in paired turns: each turn times a batch of
// each, the one that goes first alternating from turn to turn, so both meet the same load; the
// figure is the median of the turns' ratios, which a burst of load on one turn cannot move.
bool paired_turns(double target) {
    constexpr int kTurns = 61;
    constexpr int kCallsPerBatch = 10;
    BareCurl curl(true);
    auto batch = [&](bool ours) -> std::optional<double> {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCallsPerBatch; ++i) {
            const bool done =
                ours ? program->call("ai_models", R"({"provider":"claude"})").has_value() : curl.pages().has_value();
            if (!done) return std::nullopt;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kCallsPerBatch;
    };
    // One batch each first, so neither side pays for warming up in a counted turn.
    if (!batch(true) || !batch(false)) return false;
    std::vector<double> ratios, ours_times, theirs_times;
    for (int turn = 0; turn < kTurns; ++turn) {
        std::optional<double> ours, theirs;
        if (turn % 2 == 0) {
            ours = batch(true);
            theirs = batch(false);
        } else {
            theirs = batch(false);
            ours = batch(true);
        }
        if (!ours || !theirs) return false;
        ours_times.push_back(*ours);
        theirs_times.push_back(*theirs);
        ratios.push_back(*ours / *theirs);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double ratio = median(ratios);
    std::sort(ratios.begin(), ratios.end());
    std::printf("ai_models %.3f ms, bare libcurl on one connection %.3f ms (medians of %d turns of %d calls)\n",
                median(ours_times) * 1e3, median(theirs_times) * 1e3, kTurns, kCallsPerBatch);
    std::printf(
        "ai_models (500 in 5 pages)/bare libcurl on one connection, paired turns: median ratio %.3f "
        "(turns from %.3f to %.3f) (target <= %.1f): %s\n",
        ratio, ratios.front(), ratios.back(), target, ratio <= target ? "meets target" : "MISSES target");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    FakeClaude claude;
    fake = &claude;
    Program running(claude.origin());
    if (!running.ready()) {
        std::fprintf(stderr, "bench_ai_connections: the program did not start\n");
        return 1;
    }
    program = &running;
    auto models = running.call("ai_models", R"({"provider":"claude"})");
    const std::size_t listed = models ? Json::parse(*models).size() : 0;
    if (listed != kPages * kModelsPerPage) {
        std::fprintf(stderr, "bench_ai_connections: ai_models listed %zu models\n", listed);
        return 1;
    }
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::print_ratio(reporter, "get_settings (six providers)/list_projects", "BM_GetSettingsSixProviders",
                       "BM_ListProjectsEmptyStore", 3.0);
    bench::print_ratio(reporter, "ai_models (500 in 5 pages)/bare libcurl", "BM_AiModels500In5Pages",
                       "BM_BareCurlFivePages", 1.5);
    bench::print_ratio(reporter, "ai_models (500 in 5 pages)/bare libcurl on one connection", "BM_AiModels500In5Pages",
                       "BM_BareCurlFivePagesOneConnection", 1.5);
    if (!paired_turns(1.3)) {
        std::fprintf(stderr, "bench_ai_connections: a paired turn failed\n");
        return 1;
    }
    program = nullptr;
    fake = nullptr;
    curl_global_cleanup();
    return 0;
}
