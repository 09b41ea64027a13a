// No plug-in allocates on its process path once its first block has run.
// This test program counts every malloc while a flag is set, by providing
// malloc itself (the plug-ins' allocations resolve to it); it is built
// only without the sanitizers, which bring their own allocator.
#include "script.h"
#include "support.h"
#include "wav_fixture.h"
#if WB_HAVE_PATCH_FILES
#include "patch_file.h"

#include <filesystem>
#endif

#include <atomic>
#include <set>
#include <cmath>
#include <cstdlib>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
} // namespace

extern "C" void *malloc(size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    return __libc_realloc(p, n);
}

using namespace wb::test;

namespace {

// Runs a plug-in with every input streaming and changing, first through
// the host for two blocks, then through its record for many blocks with
// allocations counted.
long AllocationsWhileProcessing(const std::string &name, const std::string &wav) {
    auto lib = Load(PluginPath(name));
    wb::host::InstanceOptions o;
    o.block_size = 256;
    o.record = false;
    auto inst = Make(*lib, o);
    WBTimeInfo ti = wb::host::PlayingTransport(128);
    inst->SetTimeInfo(&ti);
    wb::host::ConnectAll(*inst, wav);
    inst->Open();
    for (const auto &d : inst->declarations()) {
        if (d.direction != DR_IN) continue;
        if (d.datatype == DT_FSAMPLE) {
            // Signals and gates get a square wave; every other input keeps
            // its default, so each module does its main work.
            static const std::set<std::string> kSignals = {
                "Gate", "Gate/Trigger", "Pulse/Osc In", "Signal In", "Audio_In", "Freq"};
            if (kSignals.count(d.name))
                for (int k = 0; k < 256; ++k)
                    inst->buffer(d.index)[k] = (k % 50) < 25 ? 0.55f : 0.05f;
            inst->QueueStatus(d.index, PS_STREAMING, 0);
        } else if (d.datatype == DT_TEXT) {
            inst->QueueStatus(d.index, PS_CHANGED, 0);
        } else {
            const auto items = wb::host::EnumItems(d.list_text);
            inst->QueueValue(d.index, items.size() > 1 ? items[1].first : 0, 0);
        }
    }
    inst->Run(256);
    inst->Run(256);
    long counted = 0;
    double energy = 0;
    for (int block = 0; block < 400; ++block) {
        g_allocations = 0;
        g_counting = true;
        if (inst->kind() == wb::host::Interface::TwoEntry) {
            auto *rec = static_cast<WBModuleStruct *>(inst->record());
            inst->SetClock(inst->clock());
            rec->process_function(rec->object, 0, 256);
        } else {
            auto *rec = static_cast<WBModuleStructV1 *>(inst->record());
            rec->process(rec, 0, 256);
        }
        g_counting = false;
        counted += g_allocations;
        inst->SetClock(inst->clock() + 256);
        for (const auto &d : inst->declarations())
            if (d.direction == DR_OUT && d.datatype == DT_FSAMPLE)
                for (int k = 0; k < 256; ++k) energy += std::fabs(inst->buffer(d.index)[k]);
    }
    if (name != "pulse_counter") { // its output is an enum
        EXPECT_GT(energy, 0.0) << name << " did its work";
    }
    return counted;
}

} // namespace

TEST(Allocation, NoPluginAllocatesOnItsProcessPath) {
    wb::test::wav::TempFile file(
        wb::test::wav::Ramp16(50000, 2, 44100, [](int i) { return (i * 37) % 20000 - 10000; }));
    for (const char *name : {"unit_delay", "panner", "pulse_counter", "host_position",
                             "envelope_hahdsr", "file_player", "seeded_random", "clock"})
        EXPECT_EQ(AllocationsWhileProcessing(name, file.path()), 0) << name;
}

TEST(Allocation, TheCounterSeesPluginAllocations) {
    // The file change allocates the reader; counting must see it.
    wb::test::wav::TempFile file(wb::test::wav::Ramp16(100, 1, 44100, [](int i) { return i; }));
    auto lib = Load(PluginPath("file_player"));
    auto inst = Make(*lib);
    inst->SetFileName(2, file.path());
    inst->Open();
    WBEvent e{0, ET_PIN_STATUS, PS_CHANGED, 0, reinterpret_cast<void *>(intptr_t{2})};
    g_allocations = 0;
    g_counting = true;
    inst->SendEvent(e);
    g_counting = false;
    EXPECT_GT(g_allocations.load(), 0);
}

#if WB_HAVE_PATCH_FILES
// The host's side too: every example, played as wbhost play plays it (a
// live patch at 48 kHz in blocks of 256), allocates nothing after its
// first block over minutes of audio, a feedback wire's events among them.
TEST(Allocation, APlayedPatchAllocatesNothingAfterItsFirstBlock) {
    const std::string examples = std::string(WB_SOURCE_DIR) + "/examples/patches";
    int patches = 0;
    for (const auto &e : std::filesystem::directory_iterator(examples)) {
        if (e.path().extension() != ".json") continue;
        ++patches;
        wb::cli::LoadOptions lo;
        lo.plugin_dirs = {WB_PLUGIN_DIR};
        lo.rate = 48000;
        lo.block = 256;
        lo.seconds = 3600;
        wb::cli::LoadedPatch lp = wb::cli::LoadPatch(e.path().string(), lo);
        wb::host::Patch &patch = *lp.patch;
        patch.Open();
        patch.PrepareLive();
        patch.Run(256);
        g_allocations = 0;
        g_counting = true;
        const int64_t minutes = 5;
        for (int64_t left = minutes * 60 * 48000; left > 0; left -= 256) patch.Run(256);
        g_counting = false;
        EXPECT_EQ(g_allocations.load(), 0)
            << e.path().filename().string() << " over " << minutes << " minutes";
    }
    EXPECT_GE(patches, 6);
}
#endif
