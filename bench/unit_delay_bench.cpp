// Unit delay process call through the plug-in record, against memcpy of
// the same bytes; and the host's cost per delivered status event.
#include "ratio.h"
#include "wbhost.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<wbhost::Library> g_lib;

wbhost::Library &Lib() {
    if (!g_lib) {
        std::string error;
        g_lib = wbhost::Library::Load(std::string(WB_PLUGIN_DIR) + "/unit_delay.so", &error);
        if (!g_lib) std::fprintf(stderr, "%s\n", error.c_str()), std::exit(1);
    }
    return *g_lib;
}

std::unique_ptr<wbhost::Instance> Streaming(int32_t block) {
    wbhost::InstanceOptions o;
    o.block_size = block;
    o.record = false;
    auto inst = wbhost::Instance::Create(Lib(), o, nullptr);
    inst->Open();
    inst->QueueStatus(0, PS_STREAMING, 0);
    inst->QueueValue(2, 1, 0);
    inst->Run(1);
    for (int32_t k = 0; k < block; ++k) inst->buffer(0)[k] = static_cast<float>(k);
    return inst;
}

void UnitDelay(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    auto inst = Streaming(n);
    auto *rec = static_cast<WBModuleStruct *>(inst->record());
    for (auto _ : state) {
        rec->process_function(rec->object, 0, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n * 4);
}

void Memcpy(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<float> in(n, 1.0f), out(n);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), n * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 4));
}

// A block of 64 with `range(0)` status events spread over it.
void HostEventDelivery(benchmark::State &state) {
    const auto events = static_cast<int32_t>(state.range(0));
    auto inst = Streaming(64);
    for (auto _ : state) {
        for (int32_t e = 0; e < events; ++e)
            inst->QueueStatus(0, PS_STREAMING, inst->clock() + static_cast<uint32_t>(e * 64 / std::max(events, 1)));
        inst->Run(64);
    }
    state.counters["per_event"] = benchmark::Counter(
        static_cast<double>(state.iterations() * events), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void HostBlockNoEvents(benchmark::State &state) {
    auto inst = Streaming(64);
    for (auto _ : state) inst->Run(64);
}

} // namespace

BENCHMARK(UnitDelay)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);
BENCHMARK(Memcpy)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);
BENCHMARK(HostEventDelivery)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(HostBlockNoEvents);

int main(int argc, char **argv) {
    return wbbench::Main(argc, argv, {{"UnitDelay", "Memcpy"}, {"HostEventDelivery", "HostBlockNoEvents"}});
}
