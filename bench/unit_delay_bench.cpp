// Unit delay process call through the plug-in record, against memcpy of
// the same bytes between aligned buffers that do not alias, and against
// plain shifted copies (memcpy, a 32-byte backward loop, the core's copy
// alone) on the same buffers: the host's own and each layout a host
// produces (the output 0 to 64 bytes above the input modulo 4 KiB, where a
// copy's loads can falsely depend on its stores); and the host's cost per
// delivered status event.  Every output is checked
// after the timed loop: the input is the same each call, so the block
// holds the input one sample later, the last sample's place taken by the
// block's final input.
#include "ratio.h"
#include "instance.h"
#include "wb_simd.h"

#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<wb::host::Library> g_lib;

wb::host::Library &Lib() {
    if (!g_lib) {
        std::string error;
        g_lib = wb::host::Library::Load(std::string(WB_PLUGIN_DIR) + "/unit_delay.so", &error);
        if (!g_lib) std::fprintf(stderr, "%s\n", error.c_str()), std::exit(1);
    }
    return *g_lib;
}

std::unique_ptr<wb::host::Instance> Streaming(int32_t block) {
    wb::host::InstanceOptions o;
    o.block_size = block;
    o.record = false;
    auto inst = wb::host::Instance::Create(Lib(), o, nullptr);
    inst->Open();
    inst->QueueStatus(0, PS_STREAMING, 0);
    inst->QueueValue(2, 1, 0);
    inst->Run(1);
    for (int32_t k = 0; k < block; ++k) inst->buffer(0)[k] = static_cast<float>(k);
    inst->Run(block); // from here every block's output is the input one sample later
    return inst;
}

// The output of a streaming delay (or a shifted copy) after two calls or
// more on the same input.
bool CheckShifted(benchmark::State &state, const float *in, const float *out, size_t n) {
    std::vector<float> want(n);
    want[0] = in[n - 1];
    std::copy(in, in + n - 1, want.begin() + 1);
    return wb::bench::CheckSame(state, out, want.data(), n, "the input one sample later");
}

void UnitDelay(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    auto inst = Streaming(n);
    auto *rec = static_cast<WBModuleStruct *>(inst->record());
    for (auto _ : state) {
        rec->process_function(rec->object, 0, n);
        benchmark::ClobberMemory();
    }
    CheckShifted(state, inst->buffer(0), inst->buffer(1), static_cast<size_t>(n));
    state.SetBytesProcessed(state.iterations() * n * 4);
}

// One arena: the input at a page start, the output `offset` bytes past a
// later page start.
class LayoutBuffers {
public:
    LayoutBuffers(size_t n, size_t offset) : m_arena(2 * Span(n) + 4 * kPage) {
        char *base = m_arena.data() + (kPage - reinterpret_cast<uintptr_t>(m_arena.data()) % kPage);
        in = reinterpret_cast<float *>(base);
        out = reinterpret_cast<float *>(base + Span(n) + kPage + offset);
        for (size_t k = 0; k < n; ++k) in[k] = static_cast<float>(k);
    }
    float *in, *out;

private:
    static constexpr size_t kPage = 4096;
    static size_t Span(size_t n) { return (n * 4 + kPage - 1) / kPage * kPage; }
    std::vector<char> m_arena;
};

// range(0): block; range(1): (output - input) modulo 4096, in bytes.
void UnitDelayLayout(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    auto inst = Streaming(n);
    LayoutBuffers b(static_cast<size_t>(n), static_cast<size_t>(state.range(1)));
    inst->AliasBuffer(0, b.in);
    inst->AliasBuffer(1, b.out);
    auto *rec = static_cast<WBModuleStruct *>(inst->record());
    for (auto _ : state) {
        rec->process_function(rec->object, 0, n);
        benchmark::ClobberMemory();
    }
    CheckShifted(state, b.in, b.out, static_cast<size_t>(n));
    state.SetBytesProcessed(state.iterations() * n * 4);
}

// The floor a process call through the record costs: a settled unit delay
// (static input for a block and more) returns at once.
void UnitDelaySettled(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    wb::host::InstanceOptions o;
    o.block_size = n;
    o.record = false;
    auto inst = wb::host::Instance::Create(Lib(), o, nullptr);
    inst->Open();
    std::fill(inst->buffer(0), inst->buffer(0) + n, 0.75f);
    inst->QueueStatus(0, PS_CHANGED, 0);
    inst->QueueValue(2, 1, 0);
    for (int i = 0; i < 4; ++i) inst->Run(n);
    auto *rec = static_cast<WBModuleStruct *>(inst->record());
    for (auto _ : state) {
        rec->process_function(rec->object, 0, n);
        benchmark::ClobberMemory();
    }
    // Settled: the output holds the input's value (a static output's first sample).
    wb::bench::Check(state, inst->buffer(1)[0] == 0.75f, "the settled output holds the input");
}

// n floats in, n floats out: aligned, and half a page apart modulo 4 KiB
// (a copy's best case).
class ApartBuffers {
public:
    explicit ApartBuffers(size_t n) : m_arena(2 * n * 4 + 3 * 4096) {
        char *base = m_arena.data() + (4096 - reinterpret_cast<uintptr_t>(m_arena.data()) % 4096);
        in = reinterpret_cast<float *>(base);
        out = reinterpret_cast<float *>(base + (n * 4 + 4095) / 4096 * 4096 + 2048);
        std::fill(in, in + n, 1.0f);
    }
    float *in, *out;

private:
    std::vector<char> m_arena;
};

void Memcpy(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    ApartBuffers b(n);
    for (auto _ : state) {
        std::memcpy(b.out, b.in, n * sizeof(float));
        benchmark::DoNotOptimize(b.out);
        benchmark::ClobberMemory();
    }
    wb::bench::CheckSame(state, b.out, b.in, n, "the copy");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 4));
}

// The unit delay's floor in one piece: a plain shifted copy written in a
// few lines, called as the module is (through a pointer, on an object that
// keeps the last sample): n - 1 floats to one float above where they were
// read, the previous block's last sample first.  One side of the copy is
// always misaligned, so its loads or its stores split cache lines.  Two
// such copies: memcpy, and a loop of 32-byte vectors from the end down
// (which no layout of adjacent buffers slows).
struct ShiftedDelay {
    const float *in;
    float *out;
    float last;
};

__attribute__((noinline)) void ShiftedProcess(void *object, int32_t start, int32_t count) {
    auto *d = static_cast<ShiftedDelay *>(object);
    const float next = d->in[start + count - 1];
    std::memcpy(d->out + start + 1, d->in + start, static_cast<size_t>(count - 1) * sizeof(float));
    d->out[start] = d->last;
    d->last = next;
}

#if defined(__x86_64__)
__attribute__((noinline, target("avx"))) void ShiftedBackwardProcess(void *object, int32_t start,
                                                                     int32_t count) {
    auto *d = static_cast<ShiftedDelay *>(object);
    const float next = d->in[start + count - 1];
    const float *in = d->in + start;
    float *out = d->out + start + 1;
    int32_t i = count - 1;
    for (; i >= 8; i -= 8) _mm256_storeu_ps(out + i - 8, _mm256_loadu_ps(in + i - 8));
    for (; i > 0; --i) out[i - 1] = in[i - 1];
    d->out[start] = d->last;
    d->last = next;
}
#else
void ShiftedBackwardProcess(void *object, int32_t start, int32_t count) {
    auto *d = static_cast<ShiftedDelay *>(object);
    const float next = d->in[start + count - 1];
    for (int32_t i = count - 1; i > 0; --i) d->out[start + i] = d->in[start + i - 1];
    d->out[start] = d->last;
    d->last = next;
}
#endif

// The core's copy alone, in the same few lines: what the helper costs
// apart from the module around it.
__attribute__((noinline)) void ShiftedSimdProcess(void *object, int32_t start, int32_t count) {
    auto *d = static_cast<ShiftedDelay *>(object);
    const float next = d->in[start + count - 1];
    wb::simd::CopyFloats(d->out + start + 1, d->in + start, static_cast<size_t>(count - 1));
    d->out[start] = d->last;
    d->last = next;
}
using ProcessFn = void (*)(void *, int32_t, int32_t);

template <ProcessFn kProcess>
void ShiftedCopies(benchmark::State &state, const float *in, float *out, size_t n) {
    ShiftedDelay delay{in, out, in[n - 1]};
    void (*volatile process)(void *, int32_t, int32_t) = kProcess;
    for (auto _ : state) {
        process(&delay, 0, static_cast<int32_t>(n));
        benchmark::ClobberMemory();
    }
    CheckShifted(state, in, out, n);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 4));
}

void ShiftedMemcpy(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    ApartBuffers b(n);
    ShiftedCopies<&ShiftedProcess>(state, b.in, b.out, n);
}

// The same shifted copies at each layout UnitDelayLayout runs, and on the
// buffers the host gives UnitDelay: the floor there, where the output's
// place moves what a copy costs.
template <ProcessFn kProcess>
void ShiftedLayout(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    LayoutBuffers b(n, static_cast<size_t>(state.range(1)));
    ShiftedCopies<kProcess>(state, b.in, b.out, n);
}
void ShiftedMemcpyLayout(benchmark::State &state) { ShiftedLayout<&ShiftedProcess>(state); }
void ShiftedSimdLayout(benchmark::State &state) { ShiftedLayout<&ShiftedSimdProcess>(state); }
void ShiftedBackwardLayout(benchmark::State &state) {
    ShiftedLayout<&ShiftedBackwardProcess>(state);
}

template <ProcessFn kProcess>
void ShiftedHost(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    auto inst = Streaming(n);
    ShiftedCopies<kProcess>(state, inst->buffer(0), inst->buffer(1), static_cast<size_t>(n));
}
void ShiftedMemcpyHost(benchmark::State &state) { ShiftedHost<&ShiftedProcess>(state); }
void ShiftedBackwardHost(benchmark::State &state) { ShiftedHost<&ShiftedBackwardProcess>(state); }

// A block of 64 with `range(0)` status events spread over it.
void HostEventDelivery(benchmark::State &state) {
    const auto events = static_cast<int32_t>(state.range(0));
    auto inst = Streaming(64);
    for (auto _ : state) {
        for (int32_t e = 0; e < events; ++e)
            inst->QueueStatus(0, PS_STREAMING,
                              inst->clock() + static_cast<uint32_t>(e * 64 / std::max(events, 1)));
        inst->Run(64);
    }
    CheckShifted(state, inst->buffer(0), inst->buffer(1), 64);
    state.counters["per_event"] =
        benchmark::Counter(static_cast<double>(state.iterations() * events),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void HostBlockNoEvents(benchmark::State &state) {
    auto inst = Streaming(64);
    for (auto _ : state) inst->Run(64);
    CheckShifted(state, inst->buffer(0), inst->buffer(1), 64);
}

} // namespace

BENCHMARK(UnitDelay)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);
BENCHMARK(Memcpy)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);
BENCHMARK(ShiftedMemcpy)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);
BENCHMARK(UnitDelaySettled)->Arg(64)->Arg(256);
BENCHMARK(UnitDelayLayout)->ArgsProduct({{64, 256, 1024, 4096}, {0, 4, 16, 20, 32, 60, 64, 2048}});
BENCHMARK(ShiftedMemcpyHost)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);
BENCHMARK(ShiftedBackwardHost)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);
BENCHMARK(ShiftedMemcpyLayout)
    ->ArgsProduct({{64, 256, 1024, 4096}, {0, 4, 16, 20, 32, 60, 64, 2048}});
BENCHMARK(ShiftedSimdLayout)
    ->ArgsProduct({{64, 256, 1024, 4096}, {0, 4, 16, 20, 32, 60, 64, 2048}});
BENCHMARK(ShiftedBackwardLayout)
    ->ArgsProduct({{64, 256, 1024, 4096}, {0, 4, 16, 20, 32, 60, 64, 2048}});
BENCHMARK(HostEventDelivery)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(HostBlockNoEvents);

int main(int argc, char **argv) {
    return wb::bench::Main(argc, argv,
                           {{"UnitDelay", "Memcpy"},
                            {"UnitDelayLayout", "Memcpy"},
                            {"ShiftedMemcpy", "Memcpy"},
                            {"UnitDelaySettled", "Memcpy"},
                            {"UnitDelayLayout", "ShiftedMemcpy"},
                            {"UnitDelayLayout", "ShiftedMemcpyLayout"},
                            {"UnitDelayLayout", "ShiftedBackwardLayout"},
                            {"ShiftedSimdLayout", "ShiftedMemcpyLayout"},
                            {"ShiftedSimdLayout", "ShiftedBackwardLayout"},
                            {"UnitDelay", "ShiftedMemcpyHost"},
                            {"UnitDelay", "ShiftedBackwardHost"},
                            {"HostEventDelivery", "HostBlockNoEvents"}},
                           {{"HostEventDelivery", "HostBlockNoEvents"}});
}
