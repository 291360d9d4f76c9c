#pragma once

// A console reporter that also keeps each benchmark's time, so a benchmark binary can print
// how two of its runs compare.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

namespace bench {

// Shows the runs as usual and keeps each benchmark's real time per iteration, in seconds.
class TimingReporter : public benchmark::ConsoleReporter {
public:
    // A reporter handed in ignores --benchmark_color, so colour follows the terminal.
    TimingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string& name = run.run_name.function_name;
            // With --benchmark_report_aggregates_only only the aggregates come through.
            if (run.run_type == Run::RT_Iteration) times_[name].push_back(seconds);
            else if (run.aggregate_name == "median") medians_[name] = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median over repetitions; zero when the benchmark did not run.
    double seconds(const std::string& name) const {
        if (auto it = medians_.find(name); it != medians_.end()) return it->second;
        auto it = times_.find(name);
        if (it == times_.end()) return 0;
        std::vector<double> t = it->second;
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, double> medians_;
};

inline void print_ratio(const TimingReporter& reporter, const char* label, const char* ours, const char* theirs,
                        double target) {
    double a = reporter.seconds(ours), b = reporter.seconds(theirs);
    if (a == 0 || b == 0) {
        std::printf("%s ratio: not measured (run both %s and %s)\n", label, ours, theirs);
        return;
    }
    double ratio = a / b;
    std::printf("%s ratio: %.3f (target <= %.1f): %s\n", label, ratio, target,
                ratio <= target ? "meets target" : "MISSES target");
}

// Sets Google Benchmark up to repeat each benchmark five times in random turns and report the
// aggregates, so two contenders meet the same machine; flags on the command line win, as they
// come later. False when a flag was not understood.
inline bool initialize_in_turns(int& argc, char**& argv) {
    static std::vector<char*> args;
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.assign(argv, argv + argc);
    args.insert(args.begin() + 1, {repetitions, interleaving, aggregates});
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

}  // namespace bench
