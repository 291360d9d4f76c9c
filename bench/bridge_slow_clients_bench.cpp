// A good client's calls through the headless bridge while 1,000 slow or idle connections are
// open, against the same calls with none open, in one run.
//
// Half of the crowd connects and sends nothing; the other half begins a request head and adds
// one header line a second, as a slow-loris client does. Whatever the bridge closes is opened
// again at once, so 1,000 stay open from the crowd's side the whole time. The good client calls
// a command that answers at once, over one kept connection or a new connection per call.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/base/unique_fd.hpp"
#include "platform/bridge/headless.hpp"
#include "platform/process/descriptor_limit.hpp"

namespace {

using namespace mirrowlane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCrowd = 1000;
constexpr auto kCallingTime = 5s;
constexpr double kTargetMs = 100;

// Gives back an empty UniqueFd when the connection fails. A failed socket() takes the same way
// out, since connect() on an invalid descriptor fails too. TCP_NODELAY is set so that small writes
// go out at once and Nagle's delay does not end up in the latencies.
UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    int yes = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

// send() may accept only part of the bytes, so the sent prefix is dropped and the rest is tried
// again. MSG_NOSIGNAL turns a write to a closed connection into a false return, where SIGPIPE
// would by default end the whole benchmark.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Holds the bridge, its temporary data directory and the token the good client sends. A failed
// start aborts the program, as there is nothing to measure without it.
struct Bridge {
    std::filesystem::path dir;
    std::unique_ptr<platform::HeadlessBridge> bridge;
    std::string token;

    Bridge() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirrowlane-bench-XXXXXX").string();
        // mkdtemp replaces the X characters inside pattern itself, so dir may be taken from
        // pattern only after this call.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        auto started =
            platform::HeadlessBridge::start({.data_directory = dir, .deliver = [](platform::Invocation call) {
                                                 // Echoes the payload back at once, so the measured
                                                 // time belongs to the bridge and not to a command.
                                                 call.resolver.resolve(std::get<json::Value>(call.payload));
                                             }});
        if (!started) {
            std::fprintf(stderr, "%s\n", started.error().joined().c_str());
            std::abort();
        }
        bridge = std::move(*started);
        const std::string address = bridge->address();
        // The token is everything after "#token=", which is seven characters long.
        token = address.substr(address.find("#token=") + 7);
    }
    ~Bridge() {
        // The bridge goes first, so that it is no longer using the directory when that is removed.
        bridge.reset();
        std::filesystem::remove_all(dir);
    }
};

// The slow and idle crowd, kept at full strength on a thread of its own.
class Crowd {
public:
    Crowd(std::uint16_t port, int size) : port_(port) {
        // The head has no blank line at its end, so the request stays incomplete however many
        // header lines follow.
        head_ = "POST /ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        // Odd places are slow and even ones idle: a size of 1,000 gives 500 of each. All are
        // opened on the calling thread before keep() starts, and from then on only keep() touches
        // members_, which is why it needs no lock.
        for (int i = 0; i < size; ++i) members_.push_back(open(i % 2 == 1));
        thread_ = std::thread([this] { keep(); });
    }
    ~Crowd() {
        // keep() looks at the flag once per round, and its poll waits at most 50 ms. The join has
        // to come before the members are destroyed, because the thread uses them until it returns.
        stop_ = true;
        thread_.join();
    }
    int reopened() const { return reopened_; }

private:
    struct Member {
        UniqueFd fd;
        bool slow = false;
    };

    Member open(bool slow) {
        // A failed connection still yields a member, with an empty fd. keep() finds it in its next
        // round and tries again.
        Member m{connect_to(port_), slow};
        if (slow && m.fd) send_all(m.fd.get(), head_);
        return m;
    }

    void keep() {
        auto next_line = Clock::now() + 1s;
        std::vector<pollfd> polls(members_.size());
        while (!stop_) {
            // Filled anew each round, because a reopened member usually has another descriptor.
            for (std::size_t i = 0; i < members_.size(); ++i) polls[i] = {members_[i].fd.get(), POLLIN, 0};
            ::poll(polls.data(), polls.size(), 50);
            for (std::size_t i = 0; i < members_.size(); ++i) {
                // Passes over members that are open and have nothing to report. One without a
                // descriptor falls through to be opened.
                if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR)) && members_[i].fd) continue;
                char scrap[4096];
                // Bytes from the bridge are read and thrown away, and the connection stays. Zero
                // (closed) or an error leads to the reopening below. MSG_DONTWAIT keeps one member
                // from holding up the rest.
                if (members_[i].fd && ::recv(members_[i].fd.get(), scrap, sizeof scrap, MSG_DONTWAIT) > 0) continue;
                // The new member keeps the old one's kind, so the split between slow and idle does
                // not shift.
                members_[i] = open(members_[i].slow);
                ++reopened_;
            }
            if (Clock::now() >= next_line) {
                for (auto& m : members_)
                    if (m.slow && m.fd) send_all(m.fd.get(), "X-Slow: 1\r\n");
                // Steps from the planned time and not from now, so a late round does not push back
                // all later lines.
                next_line += 1s;
            }
        }
    }

    std::uint16_t port_;
    std::string head_;
    std::vector<Member> members_;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> reopened_ = 0;
};

// One call and its answer over `fd`; false when the connection failed.
bool call(int fd, const std::string& request) {
    if (!send_all(fd, request)) return false;
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(n));
        const auto end = received.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const auto at = received.find("Content-Length: ");
        // A match beyond the end of the head lies in the body and does not count as a header.
        // Without a length the end of the answer cannot be known, so the call fails.
        if (at == std::string::npos || at > end) return false;
        const std::size_t length = std::stoul(received.substr(at + 16));
        // The answer is complete at head, four bytes of blank line and body: with end at 80 and a
        // length of 14, that is 98 bytes. The status code starts at index 9, right after "HTTP/1.1
        // ".
        if (received.size() >= end + 4 + length) return received.compare(9, 3, "200") == 0;
    }
}

struct Figures {
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    std::size_t calls = 0, failures = 0;
};
// Filled by run_calls under the name it is given and read by print_figure after the runs, so the
// names in both places must agree.
std::map<std::string, Figures> g_figures;

void run_calls(benchmark::State& state, const char* name, bool crowded, bool fresh_connections) {
    // The crowd alone takes 1,000 descriptors in this process, so the limit is raised before
    // anything is opened.
    platform::raise_descriptor_limit();
    Bridge bridge;
    // Declared after the bridge and so destroyed before it: the crowd's thread has stopped by the
    // time the bridge goes away.
    std::unique_ptr<Crowd> crowd;
    if (crowded) crowd = std::make_unique<Crowd>(bridge.bridge->port(), kCrowd);
    std::this_thread::sleep_for(200ms);

    const std::string body = R"({"probe":true})";
    // Built once, outside the loop, so putting the text together adds nothing to a call's latency.
    const std::string request = "POST /ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.bridge->port()) +
                                "\r\nAuthorization: Bearer " + bridge.token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    for (auto _ : state) {
        std::vector<double> latencies;
        std::size_t failures = 0;
        UniqueFd kept;
        const auto stop_at = Clock::now() + kCallingTime;
        double total = 0;
        while (Clock::now() < stop_at) {
            const auto began = Clock::now();
            // The clock is already running, so a new connection's set-up counts in its call.
            if (fresh_connections || !kept) kept = connect_to(bridge.bridge->port());
            const bool ok = kept && call(kept.get(), request);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
            if (!ok) {
                ++failures;
                // Dropping the connection makes the next call open another, even in the kept mode.
                // The failed call's time still enters the latencies.
                kept.reset();
            }
            latencies.push_back(ms);
            // Adds up the calls alone. The 1 ms pauses between them are left out of the reported
            // time.
            total += ms;
            std::this_thread::sleep_for(1ms);
        }
        std::sort(latencies.begin(), latencies.end());
        // The loop runs at least once, so there is a sample to index. With 4,000 calls p50 is
        // element 2,000 and p99 element 3,960 of the sorted list.
        Figures f{.p50_ms = latencies[latencies.size() / 2],
                  .p99_ms = latencies[latencies.size() * 99 / 100],
                  .max_ms = latencies.back(),
                  .calls = latencies.size(),
                  .failures = failures};
        // SetIterationTime expects seconds, hence the division of the milliseconds.
        state.SetIterationTime(total / 1000);
        state.counters["p50_ms"] = f.p50_ms;
        state.counters["p99_ms"] = f.p99_ms;
        state.counters["max_ms"] = f.max_ms;
        state.counters["calls"] = static_cast<double>(f.calls);
        state.counters["failed"] = static_cast<double>(f.failures);
        if (crowd) state.counters["crowd_reopened"] = crowd->reopened();
        g_figures[name] = f;
    }
}

void BM_CallQuiet(benchmark::State& state) { run_calls(state, "kept quiet", false, false); }
void BM_CallAmongSlowClients(benchmark::State& state) { run_calls(state, "kept crowded", true, false); }
void BM_NewConnectionQuiet(benchmark::State& state) { run_calls(state, "new quiet", false, true); }
void BM_NewConnectionAmongSlowClients(benchmark::State& state) { run_calls(state, "new crowded", true, true); }

// One iteration is enough, as it already calls for five seconds. UseManualTime takes the time from
// SetIterationTime.
BENCHMARK(BM_CallQuiet)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallAmongSlowClients)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewConnectionQuiet)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewConnectionAmongSlowClients)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_figure(const char* label, const char* crowded, const char* quiet) {
    auto a = g_figures.find(crowded), b = g_figures.find(quiet);
    // A command-line filter may have left the crowded run out, and then nothing is printed. The
    // quiet figure is optional in the same way.
    if (a == g_figures.end()) return;
    std::printf("%s p99 with %d slow/idle connections open: %.2f ms (p50 %.2f ms, %zu calls, %zu failed)", label,
                kCrowd, a->second.p99_ms, a->second.p50_ms, a->second.calls, a->second.failures);
    if (b != g_figures.end()) std::printf("; with none open: %.2f ms", b->second.p99_ms);
    // Speed alone is not enough: a p99 of 40 ms with a single failed call still misses the target.
    const bool met = a->second.p99_ms < kTargetMs && a->second.failures == 0;
    std::printf(" (target < %.0f ms): %s\n", kTargetMs, met ? "meets target" : "MISSES target");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    print_figure("bridge call over a kept connection", "kept crowded", "kept quiet");
    print_figure("bridge call on a new connection", "new crowded", "new quiet");
    benchmark::Shutdown();
    return 0;
}
