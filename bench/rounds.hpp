#pragma once

// Contenders measured in rounds: each round runs every contender once, in an order that turns
// from round to round, and a contender's figure is its median over the rounds. Two contenders
// thus meet the same machine, so their ratio holds on a busy one where figures taken seconds
// apart drift. Wall time and the process's CPU time are both kept: work spread over threads
// shows in the second.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <time.h>

namespace bench {

struct Timing {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds of CPU time over all the process's threads
};

inline double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Times one call of `work`.
inline Timing time_once(const std::function<void()>& work) {
    const double cpu = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(end - start).count(), process_cpu_seconds() - cpu};
}

class Rounds {
public:
    // `bytes`, when given, adds a throughput column.
    void add(std::string name, std::function<void()> work, double bytes = 0) {
        contenders_.push_back({std::move(name), std::move(work), bytes, {}});
    }

    // One untimed warm-up call of each, then `rounds` timed rounds; prints each contender's medians.
    void run(int rounds) {
        for (Contender& c : contenders_) c.work();
        const std::size_t n = contenders_.size();
        for (int r = 0; r < rounds; ++r)
            for (std::size_t k = 0; k < n; ++k) {
                Contender& c = contenders_[(k + static_cast<std::size_t>(r)) % n];
                c.timings.push_back(time_once(c.work));
            }
        std::printf("%d rounds, contenders in turns; medians:\n", rounds);
        for (const Contender& c : contenders_) {
            const Timing m = median(c);
            std::printf("  %-34s wall %9.3f ms   cpu %9.3f ms", c.name.c_str(), m.wall * 1e3, m.cpu * 1e3);
            if (c.bytes > 0) std::printf("   %7.0f MB/s", c.bytes / m.wall / 1e6);
            std::printf("\n");
        }
    }

    Timing median(const std::string& name) const {
        for (const Contender& c : contenders_)
            if (c.name == name) return median(c);
        return {};
    }

    // Prints ours / theirs by median wall time against `target`; answers whether it was met.
    bool ratio(const char* label, const std::string& ours, const std::string& theirs, double target,
               const char* relation = "<=") const {
        const double a = median(ours).wall, b = median(theirs).wall;
        if (a == 0 || b == 0) {
            std::printf("%s ratio: not measured\n", label);
            return false;
        }
        const double r = a / b;
        const bool met = std::string_view(relation) == "<" ? r < target : r <= target;
        std::printf("%s ratio: %.3f (target %s %.2f): %s\n", label, r, relation, target,
                    met ? "meets target" : "MISSES target");
        return met;
    }

private:
    struct Contender {
        std::string name;
        std::function<void()> work;
        double bytes;
        std::vector<Timing> timings;
    };

    static Timing median(const Contender& c) {
        if (c.timings.empty()) return {};
        std::vector<double> wall, cpu;
        for (const Timing& t : c.timings) {
            wall.push_back(t.wall);
            cpu.push_back(t.cpu);
        }
        std::ranges::sort(wall);
        std::ranges::sort(cpu);
        return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
    }

    std::vector<Contender> contenders_;
};

// The number of rounds: `--rounds N` among the arguments (taken out of them), else `fallback`.
inline int rounds_argument(int& argc, char** argv, int fallback) {
    int rounds = fallback;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--rounds" || i + 1 >= argc) continue;
        rounds = std::max(1, std::atoi(argv[i + 1]));
        for (int j = i; j + 2 < argc + 1; ++j) argv[j] = argv[j + 2];
        argc -= 2;
        break;
    }
    return rounds;
}

}  // namespace bench
