// Benchmarks report against baselines measured in the same run: a
// reporter that keeps every result and prints subject / baseline ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wbbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Pairs "Subject" with "Baseline": every "Subject/<args>" is divided by
    // "Baseline/<args>" (or by "Baseline" alone when it has no args).
    void Compare(std::string subject, std::string baseline) {
        m_pairs.emplace_back(std::move(subject), std::move(baseline));
    }

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                m_times[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nratios (cpu time, subject / baseline):\n");
        for (const auto &[subject, baseline] : m_pairs) {
            for (const auto &[name, t] : m_times) {
                if (name.rfind(subject, 0) != 0) continue;
                const std::string args = name.substr(subject.size());
                if (!args.empty() && args[0] != '/') continue;
                auto it = m_times.find(baseline + args);
                if (it == m_times.end()) it = m_times.find(baseline);
                if (it == m_times.end() || it->second <= 0) continue;
                std::printf("  %-44s / %-28s = %6.3f\n", name.c_str(), it->first.c_str(), t / it->second);
            }
        }
        std::fflush(stdout);
    }

private:
    std::vector<std::pair<std::string, std::string>> m_pairs;
    std::map<std::string, double> m_times;
};

// Runs the registered benchmarks with the given comparisons.
inline int Main(int argc, char **argv, const std::vector<std::pair<std::string, std::string>> &pairs) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    for (const auto &[s, b] : pairs) reporter.Compare(s, b);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace wbbench
