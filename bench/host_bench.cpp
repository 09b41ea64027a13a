// The host's own cost: 1000 sleeping instances of each plug-in through
// Patch::Run (no call log, no per-instance timing: what a host that
// plays pays), against the budget of one 64-sample block at 48 kHz
// (1333 us; the goal is under 1 % of it).  A plug-in that does not fall
// asleep on static inputs is reported with the share of its instances
// asleep.  Every instance's outputs are checked after the run against one
// instance of the plug-in run alone over as many samples.  And what a
// fanned-out wire's copies cost awake instances, and what the host spends
// per instance and block on a chain of awake unit delays beyond the bare
// loop of their process calls.
#include "ratio.h"
#include "patch.h"

#include "../tests/wav_fixture.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

wb::host::Library &Lib(const std::string &name) {
    static std::map<std::string, std::unique_ptr<wb::host::Library>> libs;
    auto &lib = libs[name];
    if (!lib) {
        std::string error;
        lib = wb::host::Library::Load(std::string(WB_PLUGIN_DIR) + "/" + name + ".so", &error);
        if (!lib) std::fprintf(stderr, "%s\n", error.c_str()), std::exit(1);
    }
    return *lib;
}

const std::string &Wav() {
    static wb::test::wav::TempFile file(
        wb::test::wav::Ramp16(2000, 1, 48000, [](int i) { return i; }));
    static const std::string path = file.path();
    return path;
}

void Populate(wb::host::Patch &patch, const std::string &name, int count) {
    // As a render runs them: counters, no log that grows with every block.
    wb::host::InstanceOptions o;
    o.record = false;
    for (int i = 0; i < count; ++i) {
        const int inst = patch.Add(Lib(name), std::to_string(i), o);
        for (const auto &d : patch.instance(inst).declarations())
            if (d.datatype == DT_TEXT) patch.SetFileName(inst, d.index, Wav());
    }
    patch.Open();
}

// Every instance's sample outputs against the same module run alone: the
// check that a benchmark of many did the work of one, many times.
bool EveryInstanceAsAlone(benchmark::State &state, wb::host::Patch &patch, wb::host::Instance &want,
                          const std::string &what) {
    for (int i = 0; i < patch.size(); ++i)
        for (const auto &d : want.declarations())
            if (d.direction == DR_OUT && d.datatype == DT_FSAMPLE &&
                !wb::bench::CheckSame(state, patch.instance(i).buffer(d.index),
                                      want.buffer(d.index), 64,
                                      what + " " + std::to_string(i) + " " + d.name +
                                          " against the same module alone"))
                return false;
    return true;
}

void SleepingInstances(benchmark::State &state, const std::string &name) {
    wb::host::Patch patch(48000.0f, 64);
    Populate(patch, name, 1000);
    patch.Run(64 * 40);
    int asleep = 0;
    for (int i = 0; i < patch.size(); ++i) asleep += patch.instance(i).asleep;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) patch.Run(64);
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    wb::host::Patch alone(48000.0f, 64);
    Populate(alone, name, 1);
    alone.Run(64 * (40 + static_cast<int64_t>(state.iterations())));
    if (!EveryInstanceAsAlone(state, patch, alone.instance(0), "instance")) return;
    state.counters["asleep"] = asleep;
    state.counters["budget_%"] = ns / static_cast<double>(state.iterations()) / 1333333.0 * 100.0;
}

// One unit delay's output read by N unit delays, each input then a copy of
// its own (blocks of 256): with the cheapest module as the readers, the
// share the copies of a fanned-out wire take of a busy patch.
void FanOut(benchmark::State &state) {
    const int readers = static_cast<int>(state.range(0));
    wb::host::Patch patch(48000.0f, 256);
    wb::host::InstanceOptions o;
    o.record = false;
    auto &lib = Lib("unit_delay");
    for (int i = 0; i <= readers; ++i) patch.Add(lib, std::to_string(i), o);
    const auto &pins = patch.instance(0);
    const int in = pins.PinIndex("Signal In"), out = pins.PinIndex("Out"),
              active = pins.PinIndex("Active");
    for (int i = 0; i <= readers; ++i) patch.SetValue(i, active, 1);
    patch.SetSignal(0, in, [](float *b, int32_t n, uint32_t clock) {
        for (int32_t k = 0; k < n; ++k)
            b[k] = static_cast<float>((clock + static_cast<uint32_t>(k)) % 97) * 0.01f;
    });
    for (int i = 1; i <= readers; ++i) patch.Connect(0, out, i, in);
    patch.MarkConnected(readers, out);
    patch.Open();
    for (auto _ : state) patch.Run(256);
    // Every reader holds the first delay's output one sample later.
    const float *first = patch.instance(0).buffer(out), *reader = patch.instance(1).buffer(out);
    std::vector<float> want(first, first + 255);
    if (!wb::bench::CheckSame(state, reader + 1, want.data(), want.size(),
                              "a reader against the first delay one sample later"))
        return;
    for (int i = 2; i <= readers; ++i)
        if (!wb::bench::CheckSame(state, patch.instance(i).buffer(out), reader, 256,
                                  "reader " + std::to_string(i) + " against reader 1"))
            return;
}

// A chain of N streaming unit delays (blocks of 64) fed by a signal that
// depends on the clock only: ChainRun is the host's whole block
// (Patch::Run: the source, each instance's events, clock and bookkeeping,
// the calls), ChainFloor the same instances' process calls in a bare loop
// with the source filled the same way, the least any host pays.  Both
// check the last delay's block: the input N samples late.
float ChainInput(uint32_t clock) { return static_cast<float>(clock % 97) * 0.01f; }

struct Chain {
    wb::host::Patch patch{48000.0f, 64};
    int in = 0, out = 0;
    explicit Chain(int n) {
        wb::host::InstanceOptions o;
        o.record = false;
        auto &lib = Lib("unit_delay");
        for (int i = 0; i < n; ++i) patch.Add(lib, std::to_string(i), o);
        const auto &pins = patch.instance(0);
        in = pins.PinIndex("Signal In"), out = pins.PinIndex("Out");
        for (int i = 0; i < n; ++i) patch.SetValue(i, pins.PinIndex("Active"), 1);
        patch.SetSignal(0, in, [](float *b, int32_t k, uint32_t clock) {
            for (int32_t j = 0; j < k; ++j) b[j] = ChainInput(clock + static_cast<uint32_t>(j));
        });
        for (int i = 1; i < n; ++i) patch.Connect(i - 1, out, i, in);
        patch.MarkConnected(n - 1, out);
        patch.Open();
        patch.Run(64 * 4); // every delay streaming
    }
    // The last delay's block against the input N samples before, ending at `clock`.
    bool Check(benchmark::State &state, uint32_t clock) {
        const int n = patch.size();
        std::vector<float> want(64);
        for (uint32_t k = 0; k < 64; ++k) {
            const uint32_t at = clock - 64 + k; // silence before the input reached the end
            want[k] =
                at < static_cast<uint32_t>(n) ? 0.0f : ChainInput(at - static_cast<uint32_t>(n));
        }
        return wb::bench::CheckSame(state, patch.instance(n - 1).buffer(out), want.data(), 64,
                                    "the last delay against the input " + std::to_string(n) +
                                        " samples late");
    }
};

void ChainRun(benchmark::State &state) {
    Chain c(static_cast<int>(state.range(0)));
    for (auto _ : state) c.patch.Run(64);
    c.Check(state, c.patch.clock());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ChainFloor(benchmark::State &state) {
    Chain c(static_cast<int>(state.range(0)));
    std::vector<WBModuleStruct *> records;
    for (int i = 0; i < c.patch.size(); ++i)
        records.push_back(static_cast<WBModuleStruct *>(c.patch.instance(i).record()));
    float *source = c.patch.instance(0).buffer(c.in);
    uint32_t clock = c.patch.clock();
    for (auto _ : state) {
        for (int32_t j = 0; j < 64; ++j) source[j] = ChainInput(clock + static_cast<uint32_t>(j));
        for (WBModuleStruct *r : records) r->process_function(r->object, 0, 64);
        clock += 64;
        benchmark::ClobberMemory();
    }
    c.Check(state, clock);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Playing file players (gate high, repeating the 2000-frame file): 1000
// of them one block an iteration against 10 of them 100 blocks an
// iteration, the same instance-blocks: their ratio is what an instance's
// block costs among 1000 over what it costs among 10.  Every player's
// outputs are checked against one played alone over as many samples.
void PlayFilePlayers(benchmark::State &state, int count) {
    wb::host::Patch patch(48000.0f, 64);
    Populate(patch, "file_player", count);
    const int gate = patch.instance(0).PinIndex("Gate"),
              repeat = patch.instance(0).PinIndex("Repeat");
    for (int i = 0; i < count; ++i) {
        patch.SetConstant(i, gate, 1.0f);
        patch.ScheduleValue(i, repeat, 1, 0);
    }
    patch.Run(64 * 4);
    const int64_t blocks = 1000 / count;
    int64_t runs = 0;
    for (auto _ : state) {
        for (int64_t b = 0; b < blocks; ++b) patch.Run(64);
        ++runs;
    }
    wb::host::Patch alone(48000.0f, 64);
    Populate(alone, "file_player", 1);
    alone.SetConstant(0, gate, 1.0f);
    alone.ScheduleValue(0, repeat, 1, 0);
    alone.Run(64 * (4 + runs * blocks));
    EveryInstanceAsAlone(state, patch, alone.instance(0), "player");
}

void FilePlayersMany(benchmark::State &state) { PlayFilePlayers(state, 1000); }
void FilePlayersFew(benchmark::State &state) { PlayFilePlayers(state, 10); }

} // namespace

BENCHMARK(FilePlayersMany);
BENCHMARK(FilePlayersFew);
BENCHMARK(FanOut)->Arg(2)->Arg(8)->Arg(32);
BENCHMARK(ChainRun)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(ChainFloor)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK_CAPTURE(SleepingInstances, unit_delay, std::string("unit_delay"));
BENCHMARK_CAPTURE(SleepingInstances, panner, std::string("panner"));
BENCHMARK_CAPTURE(SleepingInstances, pulse_counter, std::string("pulse_counter"));
BENCHMARK_CAPTURE(SleepingInstances, host_position, std::string("host_position"));
BENCHMARK_CAPTURE(SleepingInstances, envelope_hahdsr, std::string("envelope_hahdsr"));
BENCHMARK_CAPTURE(SleepingInstances, file_player, std::string("file_player"));
BENCHMARK_CAPTURE(SleepingInstances, seeded_random, std::string("seeded_random"));
BENCHMARK_CAPTURE(SleepingInstances, clock, std::string("clock"));

int main(int argc, char **argv) {
    return wb::bench::Main(argc, argv,
                           {{"ChainRun", "ChainFloor"}, {"FilePlayersMany", "FilePlayersFew"}},
                           {{"ChainRun", "ChainFloor"}});
}
