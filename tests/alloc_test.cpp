// No plug-in allocates on its process path once its first block has run.
// This test program counts every allocation while a flag is set.  On Linux
// it provides malloc itself (the plug-ins' allocations resolve to it); on
// Windows this program and each plug-in DLL call the C library and the
// system's heap through their import tables, whose allocating entries are
// pointed at counting versions.  It is built only without the sanitizers,
// which bring their own allocator.
#include "script.h"
#include "support.h"
#include "wav_fixture.h"
#if WB_HAVE_PATCH_FILES
#include "patch/patch_file.h"

#include <filesystem>
#endif

#include <atomic>
#include <set>
#include <cmath>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void Count() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
}
} // namespace

#ifdef _WIN32

namespace {

// The functions counted, each with the address its imports had before.
enum Allocator {
    kMalloc,
    kCalloc,
    kRealloc,
    kAlignedMalloc,
    kAlignedRealloc,
    kStrdup,
    kHeapAlloc,
    kHeapReAlloc,
    kVirtualAlloc,
    kAllocators
};
void *g_original[kAllocators];

template <typename F>
F Original(Allocator a) {
    return reinterpret_cast<F>(g_original[a]);
}

void *CountingMalloc(size_t n) { return Count(), Original<void *(*)(size_t)>(kMalloc)(n); }
void *CountingCalloc(size_t n, size_t size) {
    return Count(), Original<void *(*)(size_t, size_t)>(kCalloc)(n, size);
}
void *CountingRealloc(void *p, size_t n) {
    return Count(), Original<void *(*)(void *, size_t)>(kRealloc)(p, n);
}
void *CountingAlignedMalloc(size_t n, size_t a) {
    return Count(), Original<void *(*)(size_t, size_t)>(kAlignedMalloc)(n, a);
}
void *CountingAlignedRealloc(void *p, size_t n, size_t a) {
    return Count(), Original<void *(*)(void *, size_t, size_t)>(kAlignedRealloc)(p, n, a);
}
char *CountingStrdup(const char *s) {
    return Count(), Original<char *(*)(const char *)>(kStrdup)(s);
}
LPVOID WINAPI CountingHeapAlloc(HANDLE h, DWORD flags, SIZE_T n) {
    return Count(), Original<LPVOID(WINAPI *)(HANDLE, DWORD, SIZE_T)>(kHeapAlloc)(h, flags, n);
}
LPVOID WINAPI CountingHeapReAlloc(HANDLE h, DWORD flags, LPVOID p, SIZE_T n) {
    return Count(),
           Original<LPVOID(WINAPI *)(HANDLE, DWORD, LPVOID, SIZE_T)>(kHeapReAlloc)(h, flags, p, n);
}
LPVOID WINAPI CountingVirtualAlloc(LPVOID p, SIZE_T n, DWORD type, DWORD protect) {
    return Count(), Original<LPVOID(WINAPI *)(LPVOID, SIZE_T, DWORD, DWORD)>(kVirtualAlloc)(
                        p, n, type, protect);
}

const struct {
    const char *name;
    Allocator which;
    void *counting;
} kImports[] = {
    {"malloc", kMalloc, reinterpret_cast<void *>(&CountingMalloc)},
    {"calloc", kCalloc, reinterpret_cast<void *>(&CountingCalloc)},
    {"realloc", kRealloc, reinterpret_cast<void *>(&CountingRealloc)},
    {"_aligned_malloc", kAlignedMalloc, reinterpret_cast<void *>(&CountingAlignedMalloc)},
    {"_aligned_realloc", kAlignedRealloc, reinterpret_cast<void *>(&CountingAlignedRealloc)},
    {"_strdup", kStrdup, reinterpret_cast<void *>(&CountingStrdup)},
    {"strdup", kStrdup, reinterpret_cast<void *>(&CountingStrdup)},
    {"HeapAlloc", kHeapAlloc, reinterpret_cast<void *>(&CountingHeapAlloc)},
    {"HeapReAlloc", kHeapReAlloc, reinterpret_cast<void *>(&CountingHeapReAlloc)},
    {"VirtualAlloc", kVirtualAlloc, reinterpret_cast<void *>(&CountingVirtualAlloc)},
};

// Points the allocating imports of one module at the counting versions.
void RedirectImports(HMODULE module) {
    auto *base = reinterpret_cast<BYTE *>(module);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!imports.VirtualAddress) return;
    for (auto *dll =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         dll->Name; ++dll) {
        const auto *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(
            base + (dll->OriginalFirstThunk ? dll->OriginalFirstThunk : dll->FirstThunk));
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + dll->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const char *name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData)
                    ->Name;
            for (const auto &imp : kImports) {
                if (std::strcmp(name, imp.name) != 0) continue;
                void *now = reinterpret_cast<void *>(slots->u1.Function);
                void *&original = g_original[imp.which];
                // (Another library's function of the same name is left alone.)
                if (now == imp.counting || (original && now != original)) continue;
                original = now;
                DWORD protection;
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                               &protection);
                slots->u1.Function = reinterpret_cast<ULONG_PTR>(imp.counting);
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection,
                               &protection);
            }
        }
    }
}

// Every module but the system's: this program (the host) and each plug-in
// loaded so far.  Called again after each load.
void CountAllocations() {
    char windows[MAX_PATH];
    const UINT n = GetWindowsDirectoryA(windows, MAX_PATH);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    MODULEENTRY32 m;
    m.dwSize = sizeof m;
    for (BOOL more = Module32First(snapshot, &m); more; more = Module32Next(snapshot, &m))
        if (n == 0 || _strnicmp(m.szExePath, windows, n) != 0) RedirectImports(m.hModule);
    CloseHandle(snapshot);
}

} // namespace

#else

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

extern "C" void *malloc(size_t n) {
    Count();
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
    Count();
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n) {
    Count();
    return __libc_realloc(p, n);
}

namespace {
// Every allocation resolves to the functions above already.
void CountAllocations() {}
} // namespace

#endif

using namespace wb::test;

namespace {

// Runs a plug-in with every input streaming and changing, first through
// the host for two blocks, then through its record for many blocks with
// allocations counted.
long AllocationsWhileProcessing(const std::string &name, const std::string &wav) {
    auto lib = Load(PluginPath(name));
    CountAllocations();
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
    CountAllocations();
    auto inst = Make(*lib);
    inst->SetFileName(2, file.path());
    inst->Open();
    WBEvent e{0, ET_PIN_STATUS, PS_CHANGED, 0, reinterpret_cast<void *>(intptr_t{2})};
    g_allocations = 0;
    g_counting = true;
    inst->SendEvent(e);
    g_counting = false;
    EXPECT_GT(g_allocations.load(), 0);
    // And the host's own, this program's.
    g_allocations = 0;
    g_counting = true;
    void *volatile block = std::malloc(64);
    g_counting = false;
    std::free(block);
    EXPECT_EQ(g_allocations.load(), 1);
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
        CountAllocations();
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
