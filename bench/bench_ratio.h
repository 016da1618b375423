// A benchmark main that, after the usual report, prints each benchmark's
// time as a ratio of a named baseline measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime() * 1e9 /
                                                      benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints "name / baseline = ratio (target at most T)" for each pair; a
    // target of 0 marks a ratio shown for comparison only.
    void PrintRatios(
        const std::vector<std::pair<std::string, std::pair<std::string, double>>>& pairs) {
        for (const auto& [name, base] : pairs) {
            if (times_.count(name) == 0 || times_.count(base.first) == 0) continue;
            const double ratio = times_[name] / times_[base.first];
            if (base.second > 0) {
                std::printf("ratio %s / %s = %.3f (target at most %.2f: %s)\n", name.c_str(),
                            base.first.c_str(), ratio, base.second,
                            ratio <= base.second ? "met" : "missed");
            } else {
                std::printf("ratio %s / %s = %.3f (for comparison)\n", name.c_str(),
                            base.first.c_str(), ratio);
            }
        }
    }
    // Prints "time name = T ns (target under L ns)" for each pair; a limit
    // of 0 marks a time shown for comparison only.
    void PrintTimes(const std::vector<std::pair<std::string, double>>& limits) {
        for (const auto& [name, limitNs] : limits) {
            if (times_.count(name) == 0) continue;
            if (limitNs == 0) {
                std::printf("time %s = %.1f ns (for comparison)\n", name.c_str(), times_[name]);
                continue;
            }
            std::printf("time %s = %.1f ns (target under %.0f ns: %s)\n", name.c_str(),
                        times_[name], limitNs, times_[name] < limitNs ? "met" : "missed");
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace bench

// Defines main: runs every benchmark, then prints the ratios listed.
#define BENCH_MAIN_WITH_RATIOS(...)                                       \
    int main(int argc, char** argv) {                                     \
        benchmark::Initialize(&argc, argv);                               \
        bench::RatioReporter reporter;                                    \
        benchmark::RunSpecifiedBenchmarks(&reporter);                     \
        reporter.PrintRatios({__VA_ARGS__});                              \
        benchmark::Shutdown();                                            \
        return 0;                                                         \
    }

// The same, then each listed benchmark's time against its limit in ns:
// BENCH_MAIN_WITH_RATIOS_AND_TIMES(({ratio pairs...}), ({{name, ns}...})).
#define BENCH_MAIN_WITH_RATIOS_AND_TIMES(ratios, times)                   \
    int main(int argc, char** argv) {                                     \
        benchmark::Initialize(&argc, argv);                               \
        bench::RatioReporter reporter;                                    \
        benchmark::RunSpecifiedBenchmarks(&reporter);                     \
        reporter.PrintRatios ratios;                                      \
        reporter.PrintTimes times;                                        \
        benchmark::Shutdown();                                            \
        return 0;                                                         \
    }
