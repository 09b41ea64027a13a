// Panner, pulse counter and host position per block through the plug-in
// record, against plain loops of the same memory traffic.  Each subject's
// outputs are checked once per run against a twin run one sample per call.
#include "instance.h"
#include "ratio.h"
#include "twin.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

wb::host::Library &Lib(const char *name) {
    static std::vector<std::unique_ptr<wb::host::Library>> libs;
    for (auto &l : libs)
        if (l->path().find(name) != std::string::npos) return *l;
    std::string error;
    auto lib = wb::host::Library::Load(std::string(WB_PLUGIN_DIR) + "/" + name + ".so", &error);
    if (!lib) std::fprintf(stderr, "%s\n", error.c_str()), std::exit(1);
    libs.push_back(std::move(lib));
    return *libs.back();
}

std::unique_ptr<wb::host::Instance> Make(const char *name, int32_t block) {
    wb::host::InstanceOptions o;
    o.block_size = block;
    o.record = false;
    return wb::host::Instance::Create(Lib(name), o, nullptr);
}

// `make` builds the subject (and, unless `check` is given, its twin) ready
// to run; `check(inst)` instead checks the outputs of one call.
template <class Make>
void RunRecord(benchmark::State &state, const Make &make, int32_t n,
               const std::function<void(wb::host::Instance &)> &check = {}) {
    auto subject = make();
    wb::host::Instance &inst = *subject;
    auto *rec = static_cast<WBModuleStruct *>(inst.record());
    if (check) {
        rec->process_function(rec->object, 0, n);
        check(inst);
    } else {
        wb::bench::CheckAgainstTwin(state, inst, *make(), n,
                                    [&] { rec->process_function(rec->object, 0, n); });
    }
    for (auto _ : state) {
        rec->process_function(rec->object, 0, n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// range(1): 0 block variant (static pan and volume), 1 per-sample variant.
void Panner(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    RunRecord(
        state,
        [&] {
            auto inst = Make("panner", n);
            for (int32_t k = 0; k < n; ++k) {
                inst->buffer(0)[k] = static_cast<float>(k % 100) * 0.01f;
                inst->buffer(1)[k] = 0.8f;
                inst->buffer(2)[k] = 0.1f;
            }
            inst->Open();
            inst->QueueStatus(0, PS_STREAMING, 0);
            inst->QueueStatus(1, PS_CHANGED, 0);
            inst->QueueStatus(2, state.range(1) ? PS_STREAMING : PS_CHANGED, 0);
            inst->QueueValue(5, 1, 0);
            inst->Run(n);
            return inst;
        },
        n);
}

// The panner's floor: two gains applied in double precision, as its laws
// are computed, rounded to float on the way out.
void PlainTwoGains(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<float> in(n, 0.3f), l(n), r(n);
    const double gl = 0.7, gr = 0.3;
    for (auto _ : state) {
        for (size_t k = 0; k < n; ++k) {
            l[k] = static_cast<float>(in[k] * gl);
            r[k] = static_cast<float>(in[k] * gr);
        }
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(r.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// A square wave with an edge every 64 samples.
void PulseCounter(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    RunRecord(
        state,
        [&] {
            auto inst = Make("pulse_counter", n);
            for (int32_t k = 0; k < n; ++k) inst->buffer(0)[k] = (k & 32) ? 1.0f : -1.0f;
            inst->Open();
            inst->QueueStatus(0, PS_STREAMING, 0);
            inst->QueueValue(6, 1, 0);
            inst->QueueValue(2, 16, 0);
            inst->Run(n);
            return inst;
        },
        n);
}

void PlainRead(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<float> in(n, 0.3f);
    for (size_t k = 0; k < n; ++k) in[k] = (k & 32) ? 1.0f : -1.0f;
    for (auto _ : state) {
        int edges = 0;
        float prev = in[n - 1];
        for (size_t k = 0; k < n; ++k) {
            edges += (in[k] > 0.0f) & !(prev > 0.0f);
            prev = in[k];
        }
        benchmark::DoNotOptimize(edges);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void HostPosition(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    static WBTimeInfo t{};
    t.ppqPos = 10.3;
    t.tempo = 128.0;
    t.timeSigNumerator = 4;
    t.timeSigDenominator = 4;
    t.flags = WB_TIME_PLAYING;
    RunRecord(
        state,
        [&] {
            auto inst = Make("host_position", n);
            inst->SetConnected(5, true);
            inst->SetConnected(6, true);
            inst->SetTimeInfo(&t);
            inst->Open();
            inst->Run(n);
            inst->Run(n);
            return inst;
        },
        n,
        // The transport read once per call: each block ramps on from the
        // same position (beat 10.3 at 128 per minute, song time 0), in
        // volts / 10.  A one-sample call would start its ramp again.
        [&](wb::host::Instance &inst) {
            for (int32_t k = 0; k < n; ++k) {
                const double beat = 10.3 + k * 128.0 / (60.0 * 44100.0);
                const double fraction = (beat - std::floor(beat)) * 0.1, time = k / 44100.0 * 0.1;
                if (!wb::bench::Check(state,
                                      std::fabs(inst.buffer(5)[k] - fraction) < 1e-6 &&
                                          std::fabs(inst.buffer(6)[k] - time) < 1e-6,
                                      "beat fraction and time at sample " + std::to_string(k) +
                                          ": " + std::to_string(inst.buffer(5)[k]) + ", " +
                                          std::to_string(inst.buffer(6)[k])))
                    return;
            }
        });
}

void PlainTwoRamps(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<float> a(n), b(n);
    for (auto _ : state) {
        double x = 0.3, t = 1000.0;
        for (size_t k = 0; k < n; ++k, x += 1e-5, t += 1.0) {
            a[k] = static_cast<float>(x * 0.1);
            b[k] = static_cast<float>(t * 2.2e-6);
        }
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

} // namespace

BENCHMARK(Panner)->Args({64, 0})->Args({1024, 0})->Args({64, 1})->Args({1024, 1});
BENCHMARK(PlainTwoGains)->Args({64, 0})->Args({1024, 0})->Args({64, 1})->Args({1024, 1});
BENCHMARK(PulseCounter)->Arg(64)->Arg(1024);
BENCHMARK(PlainRead)->Arg(64)->Arg(1024);
BENCHMARK(HostPosition)->Arg(64)->Arg(1024);
BENCHMARK(PlainTwoRamps)->Arg(64)->Arg(1024);

int main(int argc, char **argv) {
    return wb::bench::Main(argc, argv,
                           {{"Panner", "PlainTwoGains"},
                            {"PulseCounter", "PlainRead"},
                            {"HostPosition", "PlainTwoRamps"}});
}
