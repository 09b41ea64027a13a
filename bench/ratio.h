// Benchmarks report against baselines measured in the same run: a
// reporter that keeps every repetition's time and prints, for each pair,
// the subject's minimum over the baseline's minimum and the subject's
// median over the baseline's median (with --benchmark_repetitions=N; one
// run gives one ratio).  Every benchmark checks its subject's output
// against a reference once per run (Check): a mismatch skips the
// benchmark with the error and the program exits nonzero, so skipped
// work cannot pass for speed.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wb::bench {

inline int &Failures() {
    static int failures = 0;
    return failures;
}

// Fails the benchmark loudly unless `ok`: call before the timed loop (the
// loop then does not run) or after it.
inline bool Check(benchmark::State &state, bool ok, const std::string &what) {
    if (ok) return true;
    ++Failures();
    std::fprintf(stderr, "OUTPUT MISMATCH: %s\n", what.c_str());
    state.SkipWithError(("output mismatch: " + what).c_str());
    return false;
}

// `got` against `want`, n floats, bit for bit (NaN equal to NaN).
inline bool CheckSame(benchmark::State &state, const float *got, const float *want, size_t n,
                      const std::string &what) {
    for (size_t k = 0; k < n; ++k)
        if (std::memcmp(&got[k], &want[k], sizeof(float)) != 0 &&
            !(got[k] != got[k] && want[k] != want[k]))
            return Check(state, false,
                         what + ": sample " + std::to_string(k) + " is " + std::to_string(got[k]) +
                             ", want " + std::to_string(want[k]));
    return true;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Pairs "Subject" with "Baseline": every "Subject/<args>" is divided by
    // "Baseline/<args>", or by the baseline with its leading args only.
    void Compare(std::string subject, std::string baseline) {
        m_pairs.emplace_back(std::move(subject), std::move(baseline));
    }

    // Pairs "Subject/N" with "Baseline" (or "Baseline/N" where there is no
    // plain "Baseline") as a cost per item: (subject - baseline) / N, in ns
    // (the N events of a block less the block alone; N instances' blocks
    // less the same instances' bare calls).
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
        std::printf(
            "\nratios (cpu time; min: subject's min / baseline's min, median: median / median):\n");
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
                const double base_min = Min(it->second), base_median = Median(it->second);
                if (base_min <= 0 || base_median <= 0) continue;
                std::printf("  %-52s / %-30s min %6.3f  median %6.3f\n", name.c_str(),
                            it->first.c_str(), Min(times) / base_min, Median(times) / base_median);
            }
        }
        if (!m_per_item.empty())
            std::printf("\nper item (cpu ns, (subject - baseline) / N; of the minimums and of the "
                        "medians over repetitions):\n");
        for (const auto &[subject, baseline] : m_per_item) {
            for (const auto &[name, times] : m_times) {
                if (name.rfind(subject + "/", 0) != 0 || name == baseline) continue;
                const double n = std::atof(name.c_str() + subject.size() + 1);
                if (n <= 0) continue;
                auto base = m_times.find(baseline);
                if (base == m_times.end())
                    base = m_times.find(baseline + name.substr(subject.size()));
                if (base == m_times.end()) continue;
                std::printf("  %-52s - %-30s min %7.2f  median %7.2f ns\n", name.c_str(),
                            base->first.c_str(), (Min(times) - Min(base->second)) / n,
                            (Median(times) - Median(base->second)) / n);
            }
        }
        std::fflush(stdout);
    }

    static double Min(const std::vector<double> &v) {
        return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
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
    if (Failures()) std::fprintf(stderr, "%d benchmark(s) failed their output check\n", Failures());
    return Failures() ? 1 : 0;
}

} // namespace wb::bench
