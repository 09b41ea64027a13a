// The baseline of scripts/lv2bench.sh: one module run through the host
// library as lv2bench runs its bridge plug-in (every input at its default,
// one instance, fixed blocks), timed the same way: the run loop alone.
//   wb_lv2_host_run PLUGIN BLOCK FRAMES RATE   -> seconds on standard output
#include "patch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: wb_lv2_host_run PLUGIN BLOCK FRAMES RATE\n");
        return 2;
    }
    const int32_t block = std::atoi(argv[2]);
    const int64_t frames = std::atoll(argv[3]);
    const float rate = static_cast<float>(std::atof(argv[4]));
    std::string error;
    auto lib = wb::host::Library::Load(argv[1], &error);
    if (!lib) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    wb::host::Patch patch(rate, block);
    wb::host::InstanceOptions options;
    options.record = false;
    if (patch.Add(*lib, "m", options, &error) < 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    patch.Open();
    // One block first: the host library's one-time work (its clock's
    // calibration) stays out of the timed run, as lv2bench's start does.
    patch.Run(block);
    const auto start = std::chrono::steady_clock::now();
    patch.Run(frames);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    return 0;
}
