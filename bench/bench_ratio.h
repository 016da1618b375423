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
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints "name / baseline = ratio (target)" for each pair.
    void PrintRatios(
        const std::vector<std::pair<std::string, std::pair<std::string, double>>>& pairs) {
        for (const auto& [name, base] : pairs) {
            if (times_.count(name) == 0 || times_.count(base.first) == 0) continue;
            std::printf("ratio %s / %s = %.3f (target %.2f)\n", name.c_str(),
                        base.first.c_str(), times_[name] / times_[base.first],
                        base.second);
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
