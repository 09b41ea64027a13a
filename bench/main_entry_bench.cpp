// Seeded random and clock while running, per block through the record's
// process entry, against plain loops of the same memory traffic.  Each
// subject's outputs are checked once per run against a twin: run one
// sample per call, or (event delivery) run without the events.
#include "instance.h"
#include "ratio.h"
#include "twin.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<wb::host::Library> LoadOrDie(const char *name, const char *dir = WB_PLUGIN_DIR) {
    std::string error;
    auto lib = wb::host::Library::Load(std::string(dir) + "/" + name + ".so", &error);
    if (!lib) std::fprintf(stderr, "%s\n", error.c_str()), std::exit(1);
    return lib;
}

std::unique_ptr<wb::host::Instance> Running(wb::host::Library &lib, int32_t block,
                                            std::initializer_list<std::pair<int, float>> constants,
                                            int streaming_pin) {
    wb::host::InstanceOptions o;
    o.block_size = block;
    o.record = false;
    auto inst = wb::host::Instance::Create(lib, o, nullptr);
    for (auto [pin, v] : constants) std::fill(inst->buffer(pin), inst->buffer(pin) + block, v);
    inst->Open();
    inst->QueueStatus(streaming_pin, PS_STREAMING, 0);
    inst->Run(block);
    return inst;
}

void SeededRandom(benchmark::State &state) {
    static auto lib = LoadOrDie("seeded_random");
    const auto n = static_cast<int32_t>(state.range(0));
    const auto period = static_cast<int32_t>(state.range(1));
    // Gate: a square wave; every period draws once.
    const auto make = [&] {
        auto inst = Running(*lib, n, {{1, 1.0f}, {3, 0.1f}, {4, 0.0f}}, 0);
        for (int32_t k = 0; k < n; ++k)
            inst->buffer(0)[k] = (k % period) >= period / 2 ? 1.0f : 0.0f;
        return inst;
    };
    auto inst = make();
    auto *rec = static_cast<WBModuleStructV1 *>(inst->record());
    wb::bench::CheckAgainstTwin(state, *inst, *make(), n, [&] { rec->process(rec, 0, n); });
    for (auto _ : state) {
        rec->process(rec, 0, n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void Clock(benchmark::State &state) {
    static auto lib = LoadOrDie("clock");
    const auto n = static_cast<int32_t>(state.range(0));
    const auto make = [&] { return Running(*lib, n, {{0, 4.41f}, {1, 0.0f}, {2, 0.1f}}, 0); };
    auto inst = make();
    auto *rec = static_cast<WBModuleStructV1 *>(inst->record());
    wb::bench::CheckAgainstTwin(state, *inst, *make(), n, [&] { rec->process(rec, 0, n); });
    for (auto _ : state) {
        rec->process(rec, 0, n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The seeded random's traffic: gate and plant read (rising edges), the held
// value written, a 32-bit generator stepped at each gate rise.
void HoldLoop(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    const auto period = static_cast<size_t>(state.range(1));
    std::vector<float> gate(n), plant(n, 0.0f), out(n);
    for (size_t k = 0; k < n; ++k) gate[k] = (k % period) >= period / 2 ? 1.0f : 0.0f;
    uint32_t s = 1;
    float held = 0.0f, prev_gate = 0.0f, prev_plant = 0.0f;
    for (auto _ : state) {
        for (size_t k = 0; k < n; ++k) {
            if (plant[k] > 0.0f && !(prev_plant > 0.0f)) s = 1;
            if (gate[k] > 0.0f && !(prev_gate > 0.0f)) {
                s = s * 1664525u + 1013904223u;
                held = static_cast<float>(static_cast<int32_t>(s)) * (1.0f / 2147483648.0f);
            }
            prev_gate = gate[k];
            prev_plant = plant[k];
            out[k] = held;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The clock's traffic: a double phase advanced each sample, the square and
// the impulse written.
void PhaseLoop(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<float> clock(n), impulse(n);
    double phase = 0.0;
    const double inc = 44.1 / 44100.0;
    for (auto _ : state) {
        for (size_t k = 0; k < n; ++k) {
            phase += inc;
            const bool wrap = phase >= 1.0;
            if (wrap) phase -= 1.0;
            clock[k] = phase < 0.5 ? 0.5f : -0.5f;
            impulse[k] = wrap ? 0.5f : 0.0f;
        }
        benchmark::DoNotOptimize(clock.data());
        benchmark::DoNotOptimize(impulse.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// One input read, one output written.
void PlainLoop1(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<float> in(n, 0.25f), out(n);
    float g = 0.5f;
    for (auto _ : state) {
        for (size_t k = 0; k < n; ++k) out[k] = g * in[k];
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// One input read, two outputs written.
void PlainLoop2(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<float> in(n, 0.25f), a(n), b(n);
    for (auto _ : state) {
        for (size_t k = 0; k < n; ++k) {
            a[k] = 0.5f * in[k];
            b[k] = -0.5f * in[k];
        }
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Status events handed to a main-entry instance: `range(0)` of them spread
// over a block of 64 (the framework queues and applies each at its sample).
void EventsInto(benchmark::State &state, wb::host::Library &lib,
                std::initializer_list<std::pair<int, float>> constants) {
    const auto events = static_cast<int32_t>(state.range(0));
    auto inst = Running(lib, 64, constants, 0);
    const auto block = [&] {
        for (int32_t e = 0; e < events; ++e)
            inst->QueueStatus(0, PS_STREAMING,
                              inst->clock() + static_cast<uint32_t>(e * 64 / std::max(events, 1)));
        inst->Run(64);
    };
    // A streaming input said to stream again changes no sample: the block
    // equals a twin's without the events.
    auto twin = Running(lib, 64, constants, 0);
    wb::bench::CheckAgainstTwin(state, *inst, *twin, 64, block);
    for (auto _ : state) block();
}

// Delivery alone: a module that takes its events and does nothing with them.
void MainEventDelivery(benchmark::State &state) {
    static auto lib = LoadOrDie("event_sink", WB_BENCH_PLUGIN_DIR);
    EventsInto(state, *lib, {{0, 0.4f}});
}

// Delivery and the clock's answer to each (it reads its inputs and reports
// on both outputs).
void ClockEventDelivery(benchmark::State &state) {
    static auto lib = LoadOrDie("clock");
    EventsInto(state, *lib, {{0, 0.4f}, {2, 0.4f}});
}

} // namespace

BENCHMARK(MainEventDelivery)->Arg(0)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(ClockEventDelivery)->Arg(0)->Arg(1)->Arg(8)->Arg(32);
// Gate periods of 1024 samples (43 Hz) and 16 samples (2.8 kHz, audio-rate).
BENCHMARK(SeededRandom)->Args({64, 1024})->Args({1024, 1024})->Args({1024, 16});
BENCHMARK(Clock)->Arg(64)->Arg(1024);
BENCHMARK(PlainLoop1)->Args({64, 1024})->Args({1024, 1024})->Args({1024, 16});
BENCHMARK(PlainLoop2)->Arg(64)->Arg(1024);
BENCHMARK(HoldLoop)->Args({64, 1024})->Args({1024, 1024})->Args({1024, 16});
BENCHMARK(PhaseLoop)->Arg(64)->Arg(1024);

int main(int argc, char **argv) {
    return wb::bench::Main(argc, argv, {{"SeededRandom", "HoldLoop"}, {"Clock", "PhaseLoop"}},
                           {{"MainEventDelivery", "MainEventDelivery/0"},
                            {"ClockEventDelivery", "ClockEventDelivery/0"}});
}
