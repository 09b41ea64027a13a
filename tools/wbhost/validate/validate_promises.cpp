// The checks of what the interface promises a host: statuses that tell the
// truth, sleep that loses nothing, outputs that do not depend on the block
// size, the instance, the rate, the thread or the clock, and process
// functions that never allocate, lock or call the system.  Each compares
// scripts (validate_script.h) played two ways; every play that must be
// fresh runs in a new child process.  A failing script is shrunk and
// written out.
#include "validate/validate.h"

#include "common/rt_watch.h"
#include "validate/validate_script.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace wb::cli {

namespace {

wb::host::ModuleInfo Describe(const Context &c) {
    std::string error;
    auto lib = wb::host::Library::Load(c.path, &error);
    wb::host::ModuleInfo info;
    if (!lib || !Describe(*lib, &info, &error)) throw std::runtime_error(error);
    return info;
}

// Levels: more scripts (growing with the cube) and longer ones (faster
// from level 7 on), so that level 10 runs minutes per plug-in.
int ScriptCount(const Context &c) { return c.level * c.level * c.level / 2 + 1; }
int64_t FramesFor(const Context &c) { return 2048 * (1 + c.level) * std::max(1, c.level - 6); }

std::vector<json> Scripts(const Context &c, uint32_t salt, int count, int64_t frames,
                          bool quiet = false) {
    const auto info = Describe(c);
    std::vector<json> out;
    std::mt19937 rng(c.seed * 2654435761u + salt);
    const int32_t blocks[] = {64, 256, 1024};
    for (int i = 0; i < count; ++i) {
        ScriptPlan plan;
        plan.plugin = std::filesystem::absolute(c.path).string(); // scripts resolve paths from /
        plan.wav = c.wav;
        plan.seed = static_cast<uint32_t>(rng());
        plan.frames = frames;
        plan.rate = i % 3 == 2 ? 48000.0f : 44100.0f;
        plan.block = blocks[rng() % 3];
        plan.quiet = quiet;
        plan.control = c.control;
        out.push_back(MakeScript(info, plan));
    }
    return out;
}

// Shrinks the script while `test` still finds a failure, writes it and
// answers the failure found on the smallest script.
Result Failing(const Context &c, const char *check, const json &script, const std::string &message,
               const std::function<std::string(const json &)> &test, const std::string &replay) {
    std::string last = message;
    const json small = test ? Shrink(
                                  script,
                                  [&](const json &s) {
                                      try {
                                          const std::string m = test(s);
                                          if (!m.empty()) last = m;
                                          return !m.empty();
                                      } catch (const std::exception &) {
                                          return false;
                                      }
                                  },
                                  16 + 4 * c.level)
                            : script;
    const std::string note =
        std::string(check) + ": " + last + (replay.empty() ? "" : "; " + replay);
    const std::string path = WriteScript(small, c.repro_dir, c.name + "." + check, note);
    return Result{Outcome::Failed, last, path};
}

// Keeps the plug-in loaded in this process while instances come and go,
// as a host does (each script's patch loads it again and lets go of it).
std::unique_ptr<wb::host::Library> KeepLoaded(const json &s) {
    std::string error;
    auto lib = wb::host::Library::Load(s["instances"]["m"]["plugin"].get<std::string>(), &error);
    if (!lib) throw std::runtime_error(error);
    return lib;
}

// ------------------------------------------------- status truthfulness

// After a static report at t, the output holds one value up to the pin's
// next report.
std::string Untruthful(const Recording &r) {
    for (size_t i = 0; i < r.statuses.size(); ++i) {
        const auto &s = r.statuses[i];
        if (s.status == PS_STREAMING) continue;
        const auto it = std::find(r.pins.begin(), r.pins.end(), s.pin);
        if (it == r.pins.end()) continue;
        const size_t o = static_cast<size_t>(it - r.pins.begin());
        if (r.types[o] != DT_FSAMPLE) continue;
        const auto &out = r.outputs[o];
        uint64_t end = out.size();
        for (size_t j = i + 1; j < r.statuses.size(); ++j)
            if (r.statuses[j].pin == s.pin) {
                end = std::min<uint64_t>(end, std::max(r.statuses[j].clock, s.clock));
                break;
            }
        if (s.clock >= out.size()) continue;
        const float v = out[s.clock];
        for (uint64_t k = s.clock + 1; k < end; ++k) {
            if (out[k] == v || (std::isnan(out[k]) && std::isnan(v))) continue;
            char b[64];
            std::snprintf(b, sizeof b, "%.9g to %.9g", static_cast<double>(v),
                          static_cast<double>(out[k]));
            return "output \"" + r.names[o] + "\" reported static (" +
                   (s.status == PS_CHANGED ? "PS_CHANGED" : "PS_STATIC") + ") at sample " +
                   std::to_string(s.clock) + " changes at sample " + std::to_string(k) + " (" + b +
                   ")";
        }
    }
    return "";
}

Result CheckStatusTruth(Context &c) {
    auto test = [](const json &s) { return Untruthful(Fresh(s, {})); };
    for (const json &s : Scripts(c, 1, ScriptCount(c), FramesFor(c))) {
        const std::string m = test(s);
        if (!m.empty())
            return Failing(c, "status-truthfulness", s, m, test,
                           "replay with wbhost render --allow-plugin-paths");
    }
    return {};
}

// ---------------------------------------------------------- sleep

Result CheckSleep(Context &c) {
    auto test = [](const json &s) {
        PlayOptions awake;
        awake.honour_sleep = false;
        const std::string d =
            Difference(Fresh(s, {}), Fresh(s, awake), Compare::OutputsAndStatusChanges);
        return d.empty() ? d : "sleep honoured against ignored: " + d;
    };
    int64_t sleeps = 0;
    for (const json &s : Scripts(c, 2, ScriptCount(c), FramesFor(c))) {
        const std::string m = test(s);
        if (!m.empty())
            return Failing(
                c, "sleep-lossless", s, m, test,
                "compare wbhost render --allow-plugin-paths with and without --no-sleep");
        sleeps += Fresh(s, {}).sleeps;
    }
    return Result{Outcome::Passed, sleeps ? "" : "never asked to sleep", ""};
}

// ------------------------------------------------------ block sizes

Result CheckBlockSize(Context &c) {
    auto test = [](const json &s) -> std::string {
        PlayOptions o;
        o.honour_sleep = false; // sleep has a check of its own
        o.block = 64;
        const Recording ref = Fresh(s, o);
        for (int32_t block : {1, 7, 256, 4096, 1024}) {
            PlayOptions b = o;
            b.block = block;
            if (block == 1024) b.cut_seed = 7; // and process calls cut at random offsets
            const std::string d = Difference(ref, Fresh(s, b), Compare::Outputs);
            if (!d.empty())
                return "block size " + std::to_string(block) +
                       (b.cut_seed ? " cut into random pieces" : "") + " against 64: " + d;
        }
        return "";
    };
    for (json s : Scripts(c, 3, ScriptCount(c), FramesFor(c))) {
        // The host gives the transport once per block: only a stopped one
        // is the same input at every block size.
        s["transport"]["playing"] = false;
        const std::string m = test(s);
        if (!m.empty())
            return Failing(c, "block-size", s, m, test,
                           "compare wbhost render --allow-plugin-paths --no-sleep at --block 64 "
                           "and the block named");
    }
    return {};
}

// ------------------------------------------------------ determinism

std::string Determinism(const json &s) {
    const int64_t mid = ScriptFrames(s) / s["block"].get<int64_t>() / 2;
    auto resume_at = [](int64_t at) {
        PlayOptions o;
        o.before_block = [at](wb::host::Instance &inst, int64_t block) {
            if (block == at) inst.Dispatch(MD_RESUME);
        };
        return o;
    };
    const auto r = InChild([&] {
        const auto keep = KeepLoaded(s);
        std::vector<Recording> out;
        {
            Player a(s, {}), b(s, {});
            while (!a.done()) {
                a.Step();
                b.Step();
            }
            out.push_back(a.Finish());
            out.push_back(b.Finish());
        }
        out.push_back(Play(s, {}));
        out.push_back(Play(s, resume_at(0)));
        out.push_back(Play(s, resume_at(mid)));
        out.push_back(Play(s, resume_at(mid)));
        return out;
    });
    const char *what[] = {"",
                          "two instances fed alike",
                          "an instance made after the first two closed",
                          "MD_RESUME before the first block",
                          "",
                          "MD_RESUME in mid-run, twice alike"};
    const int against[] = {0, 0, 0, 0, 0, 4};
    for (int i : {1, 2, 3, 5}) {
        const std::string d = Difference(r[static_cast<size_t>(against[i])],
                                         r[static_cast<size_t>(i)], Compare::OutputsAndStatuses);
        if (!d.empty()) return std::string(what[i]) + ": " + d;
    }
    return "";
}

Result CheckDeterminism(Context &c) {
    for (const json &s : Scripts(c, 4, std::max(1, ScriptCount(c) / 2), FramesFor(c))) {
        const std::string m = Determinism(s);
        if (!m.empty()) return Failing(c, "determinism", s, m, Determinism, "");
    }
    return {};
}

// ------------------------------------------------------ sample rates

const float kRates[] = {8000,  11025, 16000, 22050,  32000,  44100,
                        48000, 88200, 96000, 176400, 192000, 384000};

std::string RateChange(const json &s) {
    // One process, one rate after another, each instance closed before the
    // next opens; each against a fresh process at that rate.
    const auto seq = InChild([&] {
        const auto keep = KeepLoaded(s);
        std::vector<Recording> out;
        for (float rate : kRates) out.push_back(Play(WithRate(s, rate), {}));
        return out;
    });
    for (size_t i = 0; i < std::size(kRates); ++i) {
        const std::string d =
            Difference(Fresh(WithRate(s, kRates[i]), {}), seq[i], Compare::OutputsAndStatuses);
        if (!d.empty())
            return "at " + std::to_string(static_cast<int>(kRates[i])) + " Hz" +
                   (i ? " after " + std::to_string(static_cast<int>(kRates[i - 1])) + " Hz" : "") +
                   ", against a fresh process: " + d;
    }
    return "";
}

Result CheckSampleRate(Context &c) {
    for (const json &s : Scripts(c, 5, std::max(1, ScriptCount(c) / 3), 4096)) {
        const std::string m = RateChange(s);
        if (!m.empty()) return Failing(c, "sample-rate", s, m, RateChange, "");
    }
    return {};
}

// ------------------------------------------------------ real-time safety

// More of the heap in use after a long run than after its first quarter,
// by more than this, is memory that grows with the run (a module that keeps
// what it is given, or leaks a little at every block).
constexpr int64_t kGrowthSlack = 16 * 1024;

// "" when the heap held steady over a long run; the host keeps nothing
// that grows with the run meanwhile, so what grows is the module's.
std::string HeapGrowth(const json &s) {
    PlayOptions o;
    o.heap = true;
    const Recording r = Fresh(s, o);
    if (r.heap_blocks == 0 || r.heap_growth <= kGrowthSlack) return "";
    return "the heap in use grew by " + std::to_string(r.heap_growth) + " bytes over the last " +
           std::to_string(r.heap_blocks) + " blocks of " + std::to_string(ScriptFrames(s)) +
           " samples (about " + std::to_string(r.heap_growth / r.heap_blocks) +
           " a block): memory that grows with the run";
}

Result CheckRealTime(Context &c) {
    const json long_run = Scripts(c, 11, 1, 48000 * (1 + c.level)).at(0);
    if (const std::string m = HeapGrowth(long_run); !m.empty())
        return Failing(c, "real-time", long_run, m, nullptr, "");
#ifdef _WIN32
    if (!rtwatch::Available())
        return Result{Outcome::Skipped,
                      "calls not counted on Windows, whose C runtime wbhost cannot stand in for "
                      "(the heap held steady)",
                      ""};
#else
    if (!rtwatch::Available())
        return Result{Outcome::Skipped,
                      "calls not counted in a sanitizer build (the heap held steady)", ""};
#endif
    auto test = [](const json &s) -> std::string {
        PlayOptions o;
        o.watch = true;
        const Recording r = Fresh(s, o);
        return r.watch.empty() ? ""
                               : "process functions called " + r.watch + " after the first block";
    };
    for (const json &s : Scripts(c, 6, ScriptCount(c), FramesFor(c))) {
        const std::string m = test(s);
        if (!m.empty()) return Failing(c, "real-time", s, m, test, "");
    }
    return {};
}

// ------------------------------------------------------------ threads

Result CheckThreads(Context &c) {
    const int threads = 4 + c.level / 3;
    for (int round = 0; round < 2 + c.level / 4; ++round) {
        const auto scripts =
            Scripts(c, 7 + static_cast<uint32_t>(round), threads, 16384 * (1 + c.level / 3));
        std::vector<Recording> alone;
        for (const json &s : scripts) alone.push_back(Fresh(s, {}));
        const auto together = InChild([&] {
            const auto keep = KeepLoaded(scripts[0]);
            std::vector<std::unique_ptr<Player>> players;
            for (const json &s : scripts)
                players.push_back(std::make_unique<Player>(s, PlayOptions{}));
            // Every thread starts once all are there: a spin, which needs
            // nothing of the threads library's waits (under Wine one run of
            // this check once never finished; the barrier it used then is
            // the one wait it had).
            std::atomic<size_t> waiting{players.size()};
            std::vector<std::thread> pool;
            for (auto &p : players)
                pool.emplace_back([&waiting, &p] {
                    waiting.fetch_sub(1);
                    while (waiting.load() > 0) std::this_thread::yield();
                    while (!p->done()) p->Step();
                });
            for (auto &t : pool) t.join();
            std::vector<Recording> out;
            for (auto &p : players) out.push_back(p->Finish());
            return out;
        });
        for (size_t i = 0; i < scripts.size(); ++i) {
            const std::string d = Difference(alone[i], together[i], Compare::OutputsAndStatuses);
            if (!d.empty())
                return Failing(c, "threads", scripts[i],
                               "instance " + std::to_string(i + 1) + " of " +
                                   std::to_string(threads) +
                                   " on threads of their own, against alone: " + d,
                               nullptr, "");
        }
    }
    return {};
}

// ------------------------------------------------------ clock wrap

Result CheckClockWrap(Context &c) {
    std::mt19937 rng(c.seed);
    for (const json &s : Scripts(c, 8, ScriptCount(c), FramesFor(c))) {
        const auto frames = static_cast<uint32_t>(ScriptFrames(s));
        const auto back = [&] { return static_cast<uint32_t>(rng() % frames); };
        const uint32_t starts[] = {0xFFFFFFFFu - back(), 0x7FFFFFFFu - back()};
        for (uint32_t start : starts) {
            auto test = [start](const json &t) {
                PlayOptions o;
                o.start_clock = start;
                const std::string d =
                    Difference(Fresh(t, {}), Fresh(t, o), Compare::OutputsAndStatuses);
                return d.empty() ? d
                                 : "from clock " + std::to_string(start) + " against from 0: " + d;
            };
            const std::string m = test(s);
            if (!m.empty())
                return Failing(
                    c, "clock-wrap", s, m, test,
                    "compare wbhost render --allow-plugin-paths with and without --start-clock " +
                        std::to_string(start));
        }
    }
    return {};
}

// ------------------------------------------------------------ cost

Result CheckCost(Context &c) {
    const int64_t frames = 48000 * (1 + c.level / 2);
    const json busy = Scripts(c, 9, 1, frames).at(0), quiet = Scripts(c, 10, 1, frames, true).at(0);
    PlayOptions o;
    o.block = 256;
    const Recording b = Fresh(busy, o), q = Fresh(quiet, o);
    const double busy_ns = b.seconds / static_cast<double>(frames) * 1e9;
    const double quiet_ns = q.seconds / static_cast<double>(frames) * 1e9;
    const double asleep =
        q.run_blocks ? static_cast<double>(q.slept_blocks) / static_cast<double>(q.run_blocks)
                     : 0.0;
    char m[160];
    std::snprintf(
        m, sizeof m,
        "%.2f ns per sample running; quiet: %.2f ns per sample, asleep in %.0f %% of blocks",
        busy_ns, quiet_ns, asleep * 100.0);
    if (c.max_ns > 0 && busy_ns > c.max_ns)
        return Result{Outcome::Failed,
                      std::string(m) + " (over --max-ns " + std::to_string(c.max_ns) + ")", ""};
    return Result{Outcome::Passed, m, ""};
}

} // namespace

const std::vector<Check> &PromiseChecks() {
    static const std::vector<Check> checks = {
        {"status-truthfulness",
         "after a static report, the output holds one value until the next report",
         CheckStatusTruth},
        {"sleep-lossless",
         "a host that honours sleep and one that ignores it get the same samples and statuses",
         CheckSleep},
        {"block-size",
         "blocks of 1, 7, 64, 256, 1024 cut into random pieces, and 4096 give the same samples "
         "(transport stopped)",
         CheckBlockSize},
        {"determinism",
         "instances fed alike, instances made after others closed and MD_RESUME give the same",
         CheckDeterminism},
        {"sample-rate",
         "8 kHz to 384 kHz one after another in one process, against a fresh process at each",
         CheckSampleRate},
        {"real-time",
         "no allocation, lock or system call in a process function after the first block (file "
         "reads aside), and a heap that does not grow with the run",
         CheckRealTime},
        {"threads", "instances on threads of their own give what each gives alone", CheckThreads},
        {"clock-wrap",
         "a run across the 32-bit clock wrap (and across 2^31) gives what a run from 0 gives",
         CheckClockWrap},
        {"cost",
         "ns per sample running and quiet, and the share of blocks asleep (fails only over "
         "--max-ns)",
         CheckCost},
    };
    return checks;
}

} // namespace wb::cli
