// The floor under a render of a chain of N streaming unit delays: the same
// instances (48 kHz, blocks of 64, as scripts/bench.sh renders them), run
// for as many blocks by the bare loop of their process calls, each call
// timed as a render with --timing times it.  Prints the wall time and the
// calls' time in ms, as JSON; what is left of the wall time is all a host
// with nothing else to do spends.
//
//     chain_floor N SECONDS
#include "patch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3) return std::fprintf(stderr, "usage: chain_floor N SECONDS\n"), 2;
    const int n = std::atoi(argv[1]);
    const double seconds = std::atof(argv[2]);
    if (n < 1 || seconds <= 0) return std::fprintf(stderr, "chain_floor: bad arguments\n"), 2;
    std::string error;
    auto lib = wb::host::Library::Load(std::string(WB_PLUGIN_DIR) + "/unit_delay.so", &error);
    if (!lib) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    wb::host::Patch patch(48000.0f, 64);
    wb::host::InstanceOptions o;
    o.record = false;
    for (int i = 0; i < n; ++i) patch.Add(*lib, std::to_string(i), o);
    const int in = patch.instance(0).PinIndex("Signal In"), out = patch.instance(0).PinIndex("Out");
    for (int i = 0; i < n; ++i) patch.SetValue(i, patch.instance(0).PinIndex("Active"), 1);
    patch.SetSignal(0, in, [](float *b, int32_t k, uint32_t clock) {
        for (int32_t j = 0; j < k; ++j)
            b[j] = static_cast<float>((clock + static_cast<uint32_t>(j)) % 97) * 0.01f;
    });
    for (int i = 1; i < n; ++i) patch.Connect(i - 1, out, i, in);
    patch.MarkConnected(n - 1, out);
    patch.Open();
    patch.Run(64 * 4); // every delay streaming
    std::vector<WBModuleStruct *> records;
    for (int i = 0; i < n; ++i)
        records.push_back(static_cast<WBModuleStruct *>(patch.instance(i).record()));
    const auto blocks = static_cast<int64_t>(seconds * 48000.0 / 64.0);
    std::vector<double> calls(records.size(), 0.0);
    const double tick = wb::host::TickSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t b = 0; b < blocks; ++b)
        for (size_t i = 0; i < records.size(); ++i) {
            const uint64_t c0 = wb::host::TickNow();
            records[i]->process_function(records[i]->object, 0, 64);
            calls[i] += static_cast<double>(wb::host::TickNow() - c0) * tick;
        }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double modules = 0.0;
    for (double c : calls) modules += c;
    std::printf("{\"wall_ms\": %.6f, \"modules_ms\": %.6f}\n", wall * 1000.0, modules * 1000.0);
    return 0;
}
