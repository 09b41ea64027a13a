// Benchmarks report against baselines measured in the same run: a
// reporter that keeps every repetition's time and prints, for each pair,
// the minimum and the median of subject / baseline (with
// --benchmark_repetitions=N; one run gives one ratio).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wb::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Pairs "Subject" with "Baseline": every "Subject/<args>" is divided by
    // "Baseline/<args>", or by the baseline with its leading args only.
    void Compare(std::string subject, std::string baseline) {
        m_pairs.emplace_back(std::move(subject), std::move(baseline));
    }

    // Pairs "Subject/N" with "Baseline" as a cost per item: (subject -
    // baseline) / N, in ns (the N events of a block less the block alone).
    void ComparePerItem(std::string subject, std::string baseline) {
        m_per_item.emplace_back(std::move(subject), std::move(baseline));
    }

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                m_times[r.benchmark_name()].push_back(r.GetAdjustedCPUTime());
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nratios (cpu time, subject / baseline; min and median over repetitions):\n");
        for (const auto &[subject, baseline] : m_pairs) {
            for (const auto &[name, times] : m_times) {
                if (name.rfind(subject, 0) != 0) continue;
                const std::string args = name.substr(subject.size());
                if (!args.empty() && args[0] != '/') continue;
                // The baseline with the same arguments, or with fewer (its
                // leading ones): Subject/64/20 against Baseline/64.
                auto it = m_times.end();
                for (std::string a = args;; a = a.substr(0, a.rfind('/'))) {
                    it = m_times.find(baseline + a);
                    if (it != m_times.end() || a.empty()) break;
                }
                if (it == m_times.end()) continue;
                const double base = Median(it->second);
                if (base <= 0) continue;
                // Each repetition against the baseline's median: the spread is the subject's.
                std::vector<double> ratios;
                for (double t : times) ratios.push_back(t / base);
                std::printf("  %-52s / %-30s min %6.3f  median %6.3f\n", name.c_str(),
                            it->first.c_str(), *std::min_element(ratios.begin(), ratios.end()),
                            Median(ratios));
            }
        }
        if (!m_per_item.empty())
            std::printf("\nper item (cpu ns, (subject - baseline) / N; min and median over "
                        "repetitions):\n");
        for (const auto &[subject, baseline] : m_per_item) {
            const auto base = m_times.find(baseline);
            if (base == m_times.end()) continue;
            const double b = Median(base->second);
            for (const auto &[name, times] : m_times) {
                if (name.rfind(subject + "/", 0) != 0 || name == baseline) continue;
                const double n = std::atof(name.c_str() + subject.size() + 1);
                if (n <= 0) continue;
                std::vector<double> each;
                for (double t : times) each.push_back((t - b) / n);
                std::printf("  %-52s - %-30s min %7.2f  median %7.2f ns\n", name.c_str(),
                            baseline.c_str(), *std::min_element(each.begin(), each.end()),
                            Median(each));
            }
        }
        std::fflush(stdout);
    }

    static double Median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
    }

private:
    std::vector<std::pair<std::string, std::string>> m_pairs, m_per_item;
    std::map<std::string, std::vector<double>> m_times;
};

// Runs the registered benchmarks with the given comparisons.
inline int Main(int argc, char **argv,
                const std::vector<std::pair<std::string, std::string>> &pairs,
                const std::vector<std::pair<std::string, std::string>> &per_item = {}) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    for (const auto &[s, b] : pairs) reporter.Compare(s, b);
    for (const auto &[s, b] : per_item) reporter.ComparePerItem(s, b);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace wb::bench
