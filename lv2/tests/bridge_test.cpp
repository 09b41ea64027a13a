// The bridge as an LV2 host drives it: every bundle's plug-ins loaded from
// their bundle, run with the features, buffers and run sizes hosts really
// pass (none at all, null entries, null CV buffers, 1 to 8192 frames), with
// every allocation in run() counted: malloc is provided here, as in the
// suite's allocation test, so the bridge's and the module's allocations
// resolve to it (under ASan its allocator's hook counts them; under the
// realtime sanitizer run() is nonblocking and the sanitizer itself ends
// the test at any allocation in it).
#include <gtest/gtest.h>
#include "patch.h"
#include "wav_fixture.h"
#include "wb_realtime.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
} // namespace

#if defined(WB_LV2_TEST_ASAN)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
namespace {
[[maybe_unused]] const int g_hooked = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void *, size_t) {
        if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    },
    [](const volatile void *) {});
} // namespace
#elif !defined(WB_LV2_TEST_RTSAN)
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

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
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char *kModules[] = {"unit_delay",      "panner",      "pulse_counter", "host_position",
                          "envelope_hahdsr", "file_player", "seeded_random", "clock"};

struct UridMap {
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map map{this, [](LV2_URID_Map_Handle h, const char *uri) -> LV2_URID {
                         auto &table = static_cast<UridMap *>(h)->ids;
                         auto [it, added] =
                             table.emplace(uri, static_cast<LV2_URID>(table.size() + 1));
                         return it->second;
                     }};
};

// One bundle's bridge, dlopen'ed as a host does.
struct BundleLib {
    fs::path dir;
    void *handle = nullptr;
    json bridge;
    explicit BundleLib(const fs::path &d) : dir(d) {
        handle = dlopen((dir / "wbpack_lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        std::ifstream in(dir / "bridge.json");
        bridge = json::parse(in);
    }
    ~BundleLib() {
        if (handle) dlclose(handle);
    }
    const LV2_Descriptor *Descriptor(const std::string &variant) const {
        auto fn = reinterpret_cast<LV2_Descriptor_Function>(dlsym(handle, "lv2_descriptor"));
        if (!fn) return nullptr;
        for (uint32_t i = 0; const LV2_Descriptor *d = fn(i); ++i)
            if (std::string(d->URI).ends_with(":" + variant)) return d;
        return nullptr;
    }
    const json &Ports(const std::string &variant) const {
        for (const auto &p : bridge["plugins"])
            if (p["variant"] == variant) return p["ports"];
        throw std::runtime_error("no variant " + variant);
    }
};

fs::path BundleDir(const std::string &module) {
    return fs::path(WB_LV2_DIR) / ("wbpack-" + module + ".lv2");
}

// Buffers for every port: signals get a square wave with held stretches,
// controls their defaults.
struct Ports {
    std::vector<std::vector<float>> signal;
    std::vector<float> control;
    std::vector<std::vector<uint64_t>> atoms;
    std::vector<bool> input;
    explicit Ports(const json &ports, size_t frames) {
        signal.resize(ports.size());
        input.resize(ports.size());
        control.resize(ports.size());
        atoms.resize(ports.size());
        for (size_t i = 0; i < ports.size(); ++i) {
            const std::string kind = ports[i]["kind"];
            if (kind == "cv_in" || kind == "audio_in") {
                input[i] = true;
                signal[i].resize(frames);
                for (size_t k = 0; k < frames; ++k)
                    signal[i][k] = (k / 37) % 3 == 0 ? 0.5f : (k % 2 ? 0.25f : -0.25f);
            } else if (kind == "cv_out" || kind == "audio_out") {
                signal[i].assign(frames, NAN);
            } else if (kind == "atom_in" || kind == "atom_out") {
                atoms[i].assign(512, 0);
                auto *seq = reinterpret_cast<LV2_Atom_Sequence *>(atoms[i].data());
                seq->atom.size = kind == "atom_in"
                                     ? sizeof(LV2_Atom_Sequence_Body)
                                     : static_cast<uint32_t>(512 * 8 - sizeof(LV2_Atom));
            } else {
                control[i] = ports[i].value("control_default", 0.0f);
            }
        }
    }
    void Connect(const LV2_Descriptor *d, LV2_Handle h, size_t offset, bool null_signals) {
        for (size_t i = 0; i < signal.size(); ++i) {
            void *data = &control[i];
            if (!signal[i].empty())
                data = null_signals && input[i] ? nullptr : signal[i].data() + offset;
            if (!atoms[i].empty()) data = atoms[i].data();
            d->connect_port(h, static_cast<uint32_t>(i), data);
        }
    }
};

// in_place: the k-th signal output shares the k-th signal input's buffer,
// as hosts that run in place connect them (Ardour), the input copied there
// before each run.
std::vector<std::vector<float>> Render(const BundleLib &lib, const std::string &variant,
                                       const LV2_Feature *const *features,
                                       const std::vector<size_t> &runs, bool null_signals = false,
                                       bool in_place = false) {
    const LV2_Descriptor *d = lib.Descriptor(variant);
    EXPECT_TRUE(d);
    if (!d) return {};
    LV2_Handle h = d->instantiate(d, 44100.0, (lib.dir.string() + "/").c_str(), features);
    EXPECT_TRUE(h);
    if (!h) return {};
    size_t total = 0;
    for (size_t r : runs) total += r;
    Ports ports(lib.Ports(variant), total);
    std::vector<std::pair<size_t, size_t>> shared; // (input port, output port)
    if (in_place) {
        std::vector<size_t> ins, outs;
        for (size_t i = 0; i < ports.signal.size(); ++i)
            if (!ports.signal[i].empty()) (ports.input[i] ? ins : outs).push_back(i);
        for (size_t k = 0; k < ins.size() && k < outs.size(); ++k)
            shared.emplace_back(ins[k], outs[k]);
    }
    d->activate(h);
    size_t at = 0;
    for (size_t r : runs) {
        ports.Connect(d, h, at, null_signals);
        for (const auto &[in, out] : shared) {
            std::copy(ports.signal[in].begin() + at, ports.signal[in].begin() + at + r,
                      ports.signal[out].begin() + at);
            d->connect_port(h, static_cast<uint32_t>(in), ports.signal[out].data() + at);
        }
        d->run(h, static_cast<uint32_t>(r));
        at += r;
    }
    d->deactivate(h);
    d->cleanup(h);
    std::vector<std::vector<float>> outs;
    const json &layout = lib.Ports(variant);
    for (size_t i = 0; i < layout.size(); ++i)
        if (layout[i]["kind"] == "cv_out" || layout[i]["kind"] == "audio_out")
            outs.push_back(ports.signal[i]);
    return outs;
}

struct Features {
    UridMap urids;
    int32_t block;
    LV2_Options_Option options[3];
    LV2_Feature map_feature{LV2_URID__map, &urids.map};
    LV2_Feature options_feature{LV2_OPTIONS__options, options};
    const LV2_Feature *list[3] = {&map_feature, &options_feature, nullptr};
    explicit Features(int32_t block_size) : block(block_size) {
        const LV2_URID int_type = urids.map.map(&urids, LV2_ATOM__Int);
        options[0] = {
            LV2_OPTIONS_INSTANCE, 0,        urids.map.map(&urids, LV2_BUF_SIZE__maxBlockLength),
            sizeof(int32_t),      int_type, &block};
        options[1] = {
            LV2_OPTIONS_INSTANCE, 0,        urids.map.map(&urids, LV2_BUF_SIZE__nominalBlockLength),
            sizeof(int32_t),      int_type, &block};
        options[2] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    }
};

class EveryBundle : public ::testing::TestWithParam<const char *> {};

// Hosts pass no features, features with null URIs or data, and null CV
// buffers: every plug-in still instantiates and runs, outputs finite.
TEST_P(EveryBundle, ToleratesWhatHostsPass) {
    BundleLib lib(BundleDir(GetParam()));
    ASSERT_TRUE(lib.handle) << dlerror();
    const LV2_Feature null_uri{nullptr, &lib};
    const LV2_Feature null_data{LV2_URID__map, nullptr};
    const LV2_Feature *odd[] = {&null_uri, &null_data, nullptr};
    for (const char *variant : {"cv", "audio"}) {
        for (const LV2_Feature *const *features : {static_cast<const LV2_Feature *const *>(nullptr),
                                                   static_cast<const LV2_Feature *const *>(odd)}) {
            for (bool null_signals : {false, true}) {
                const auto outs = Render(lib, variant, features, {1, 8192, 3, 700}, null_signals);
                for (const auto &o : outs)
                    for (size_t k = 0; k < o.size(); ++k)
                        ASSERT_TRUE(std::isfinite(o[k]))
                            << variant << " features " << (features ? "odd" : "none") << " null CV "
                            << null_signals << " frame " << k;
            }
        }
    }
}

// However a host cuts its runs, and whatever block size it announces, the
// module sees the same samples and produces the same outputs.
TEST_P(EveryBundle, OutputsDoNotDependOnRunSizes) {
    const std::string name = GetParam();
    if (name == "seeded_random") GTEST_SKIP() << "Seed 0 draws its own seed";
    if (name == "clock") GTEST_SKIP() << "reads Freq and Cycles once per call";
    if (name == "host_position") GTEST_SKIP() << "reads the transport once per call";
    BundleLib lib(BundleDir(GetParam()));
    ASSERT_TRUE(lib.handle) << dlerror();
    Features f64(64), f4096(4096);
    const auto whole = Render(lib, "cv", f4096.list, {4096});
    const std::vector<std::vector<size_t>> cuts = {
        {4096}, {1024, 1024, 1024, 1024}, {100, 1, 2000, 1995}, {37, 59, 4000}};
    for (const auto &runs : cuts) {
        const auto cut = Render(lib, "cv", f64.list, runs);
        ASSERT_EQ(cut.size(), whole.size());
        for (size_t o = 0; o < cut.size(); ++o)
            for (size_t k = 0; k < cut[o].size(); ++k)
                ASSERT_EQ(cut[o][k], whole[o][k]) << "output " << o << " frame " << k;
    }
}

// A host that runs in place (an output on an input's buffer) gets what one
// with buffers of their own gets: inputs are read before outputs are
// written, the last sample of a run included, and hosts split runs anywhere.
TEST_P(EveryBundle, InPlaceRunsGiveTheSameOutputs) {
    if (std::string(GetParam()) == "seeded_random") GTEST_SKIP() << "Seed 0 draws its own seed";
    BundleLib lib(BundleDir(GetParam()));
    ASSERT_TRUE(lib.handle) << dlerror();
    Features f256(256);
    const std::vector<size_t> runs = {256, 100, 1, 37, 256, 256, 2000, 1190};
    for (const char *variant : {"cv", "audio"}) {
        const auto apart = Render(lib, variant, f256.list, runs);
        const auto shared = Render(lib, variant, f256.list, runs, false, true);
        ASSERT_EQ(shared.size(), apart.size());
        for (size_t o = 0; o < apart.size(); ++o)
            for (size_t k = 0; k < apart[o].size(); ++k)
                ASSERT_EQ(std::bit_cast<uint32_t>(shared[o][k]),
                          std::bit_cast<uint32_t>(apart[o][k]))
                    << variant << " output " << o << " frame " << k;
    }
}

// run() allocates nothing once running: inputs streaming and held, every
// run size from 1 to 4096 frames, on the thread that made the instance and
// ran it first, and on one that never touched the plug-in (a host's audio
// thread).
TEST_P(EveryBundle, RunAllocatesNothing) {
    BundleLib lib(BundleDir(GetParam()));
    ASSERT_TRUE(lib.handle) << dlerror();
    Features f(256);
    for (const char *variant : {"cv", "audio"}) {
        for (bool audio_thread : {false, true}) {
            const LV2_Descriptor *d = lib.Descriptor(variant);
            ASSERT_TRUE(d);
            LV2_Handle h = d->instantiate(d, 48000.0, (lib.dir.string() + "/").c_str(), f.list);
            ASSERT_TRUE(h);
            Ports ports(lib.Ports(variant), 4096);
            ports.Connect(d, h, 0, false);
            d->activate(h);
            d->run(h, 256);
            auto runs = [&] {
                g_allocations = 0;
                g_counting = true;
                for (uint32_t n : {1u, 7u, 256u, 1000u, 4096u, 64u}) d->run(h, n);
                g_counting = false;
            };
            if (audio_thread)
                std::thread(runs).join();
            else
                runs();
            EXPECT_EQ(g_allocations.load(), 0)
                << GetParam() << " " << variant << (audio_thread ? " on a new thread" : "");
            d->cleanup(h);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lv2, EveryBundle, ::testing::ValuesIn(kModules),
                         [](const auto &test) { return std::string(test.param); });

// A bundle whose module library is missing still gives the host an
// instance (lv2apply and others crash on NULL): its outputs are silent.
TEST(Lv2Bridge, MissingModuleStillInstantiates) {
    const fs::path dir =
        fs::temp_directory_path() / ("wbpack-lv2-test-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char *f : {"wbpack_lv2.so", "bridge.json", "manifest.ttl", "unit_delay.ttl"})
        fs::copy_file(BundleDir("unit_delay") / f, dir / f);
    {
        BundleLib lib(dir);
        ASSERT_TRUE(lib.handle) << dlerror();
        const auto outs = Render(lib, "audio", nullptr, {64, 64});
        ASSERT_EQ(outs.size(), 1u);
        for (float v : outs[0]) EXPECT_EQ(v, 0.0f);
    }
    fs::remove_all(dir);
}

// Control values a host sends between items or out of range are rounded
// and clamped: the panner at Pan_Mode 2.4 and 1.6 plays as at 2, at 99 as
// at 4 (the last item), at -3 as at 0.
TEST(Lv2Bridge, EnumControlsRoundAndClamp) {
    BundleLib lib(BundleDir("panner"));
    ASSERT_TRUE(lib.handle) << dlerror();
    const json &layout = lib.Ports("cv");
    size_t mode = 0;
    for (size_t i = 0; i < layout.size(); ++i)
        if (layout[i]["kind"] == "value_in" && layout[i]["pin"] == 5) mode = i;
    ASSERT_NE(mode, 0u);
    const LV2_Descriptor *d = lib.Descriptor("cv");
    auto render = [&](float value) {
        LV2_Handle h = d->instantiate(d, 44100.0, (lib.dir.string() + "/").c_str(), nullptr);
        Ports ports(layout, 512);
        ports.control[mode] = value;
        ports.Connect(d, h, 0, false);
        d->activate(h);
        d->run(h, 512);
        d->cleanup(h);
        std::vector<float> all;
        for (const auto &s : ports.signal)
            if (!s.empty()) all.insert(all.end(), s.begin(), s.end());
        return all;
    };
    const struct {
        float sent, as;
    } cases[] = {{2.4f, 2}, {1.6f, 2}, {99, 4}, {-3, 0}, {NAN, 0}, {INFINITY, 4}};
    for (const auto &c : cases) EXPECT_EQ(render(c.sent), render(c.as)) << c.sent;
    EXPECT_NE(render(1), render(4));
}

// ------------------------------------------------------- the file player

// A mono 16-bit file: a ramp, long enough for several blocks.
wb::test::wav::Bytes RampWav() {
    std::vector<int16_t> samples(6000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<int>(i * 37 % 20000) - 10000);
    return wb::test::wav::Riff(
        {{"fmt ", wb::test::wav::Fmt(1, 1, 44100, 16)}, {"data", wb::test::wav::Pcm16(samples)}});
}

// The file player through the host library: the file set before the
// start, the gate at 10 V, blocks of 256; Output L and R.
std::vector<std::vector<float>> Reference(const std::string &file, int64_t frames) {
    std::string error;
    auto lib = wb::host::Library::Load(std::string(WB_PLUGIN_DIR) + "/file_player.so", &error);
    EXPECT_TRUE(lib) << error;
    wb::host::Patch patch(44100.0f, 256);
    const int m = patch.Add(*lib, "tape");
    auto &inst = patch.instance(m);
    const int left = inst.PinIndex("Output L"), right = inst.PinIndex("Output R");
    patch.SetFileName(m, inst.PinIndex("Wave File in"), file);
    patch.SetConstant(m, inst.PinIndex("Gate"), 1.0f);
    patch.Open();
    std::vector<std::vector<float>> out(2);
    patch.Run(frames, [&](int32_t n) {
        out[0].insert(out[0].end(), inst.buffer(left), inst.buffer(left) + n);
        out[1].insert(out[1].end(), inst.buffer(right), inst.buffer(right) + n);
    });
    return out;
}

// One file player plug-in with its ports, driven 256 frames at a time.
struct Tape {
    BundleLib lib{BundleDir("file_player")};
    Features features{256};
    LV2_Worker_Schedule schedule{this, &Tape::Schedule};
    LV2_Feature schedule_feature{LV2_WORKER__schedule, &schedule};
    const LV2_Feature *list[4] = {&features.map_feature, &features.options_feature, nullptr,
                                  nullptr};
    const LV2_Descriptor *d = nullptr;
    LV2_Handle h = nullptr;
    json layout;
    std::unique_ptr<Ports> ports;
    size_t atom_in = 0, atom_out = 0, gate = 0, left = 0, right = 0;
    std::vector<std::vector<uint8_t>> work, responses;
    LV2_URID param = 0;

    static LV2_Worker_Status Schedule(LV2_Worker_Schedule_Handle t, uint32_t size,
                                      const void *data) {
        // This host keeps its work in a list: its own doing, not the
        // plug-in's, so the realtime sanitizer looks away.
        const wb::rt::AllowBlockingIf host_side(true);
        auto *b = static_cast<const uint8_t *>(data);
        static_cast<Tape *>(t)->work.emplace_back(b, b + size);
        return LV2_WORKER_SUCCESS;
    }
    explicit Tape(bool worker) {
        if (worker) list[2] = &schedule_feature;
        d = lib.Descriptor("cv");
        layout = lib.Ports("cv");
        h = d->instantiate(d, 44100.0, (lib.dir.string() + "/").c_str(), list);
        ports = std::make_unique<Ports>(layout, 256);
        for (size_t i = 0; i < layout.size(); ++i) {
            const std::string kind = layout[i]["kind"];
            const int pin = layout[i]["pin"];
            if (kind == "atom_in") atom_in = i;
            if (kind == "atom_out") atom_out = i;
            if (kind == "volts_in" && pin == 0) gate = i;
            if (kind == "cv_out" && pin == 12) left = i;
            if (kind == "cv_out" && pin == 13) right = i;
        }
        ports->control[gate] = 10.0f;
        param = features.urids.map.map(&features.urids,
                                       lib.bridge["file_parameter"].get<std::string>().c_str());
        d->activate(h);
    }
    ~Tape() { d->cleanup(h); }
    // A patch:Set of the file parameter in the next run's control sequence.
    void SetFile(const std::string &path) {
        LV2_URID_Map *map = &features.urids.map;
        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, map);
        lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t *>(ports->atoms[atom_in].data()),
                                  ports->atoms[atom_in].size() * 8);
        LV2_Atom_Forge_Frame seq, obj;
        lv2_atom_forge_sequence_head(&forge, &seq, 0);
        lv2_atom_forge_frame_time(&forge, 0);
        lv2_atom_forge_object(&forge, &obj, 0, map->map(map->handle, LV2_PATCH__Set));
        lv2_atom_forge_key(&forge, map->map(map->handle, LV2_PATCH__property));
        lv2_atom_forge_urid(&forge, param);
        lv2_atom_forge_key(&forge, map->map(map->handle, LV2_PATCH__value));
        lv2_atom_forge_path(&forge, path.c_str(), static_cast<uint32_t>(path.size() + 1));
        lv2_atom_forge_pop(&forge, &obj);
        lv2_atom_forge_pop(&forge, &seq);
    }
    // One run; then the worker's jobs and their answers, as a host's
    // worker thread and its audio thread would handle them.
    std::vector<std::vector<float>> Run() {
        auto *notify = reinterpret_cast<LV2_Atom_Sequence *>(ports->atoms[atom_out].data());
        notify->atom.size =
            static_cast<uint32_t>(ports->atoms[atom_out].size() * 8 - sizeof(LV2_Atom));
        ports->Connect(d, h, 0, true);
        d->run(h, 256);
        auto *in = reinterpret_cast<LV2_Atom_Sequence *>(ports->atoms[atom_in].data());
        in->atom.size = sizeof(LV2_Atom_Sequence_Body);
        const auto *iface =
            static_cast<const LV2_Worker_Interface *>(d->extension_data(LV2_WORKER__interface));
        for (const auto &w : work)
            iface->work(h, &Tape::Respond, this, static_cast<uint32_t>(w.size()), w.data());
        work.clear();
        for (const auto &r : responses)
            iface->work_response(h, static_cast<uint32_t>(r.size()), r.data());
        responses.clear();
        return {ports->signal[left], ports->signal[right]};
    }
    static LV2_Worker_Status Respond(LV2_Worker_Respond_Handle t, uint32_t size, const void *data) {
        auto *b = static_cast<const uint8_t *>(data);
        static_cast<Tape *>(t)->responses.emplace_back(b, b + size);
        return LV2_WORKER_SUCCESS;
    }
    // The path in the notify port's patch:Set, if the last run sent one.
    std::string Notified() {
        auto *seq = reinterpret_cast<const LV2_Atom_Sequence *>(ports->atoms[atom_out].data());
        LV2_ATOM_SEQUENCE_FOREACH(seq, ev) {
            const auto *obj = reinterpret_cast<const LV2_Atom_Object *>(&ev->body);
            const LV2_Atom *value = nullptr;
            lv2_atom_object_get(obj, features.urids.map.map(&features.urids, LV2_PATCH__value),
                                &value, 0);
            if (value) return static_cast<const char *>(LV2_ATOM_BODY_CONST(value));
        }
        return "";
    }
};

// A restored state's file plays from the first sample exactly as the host
// library plays it; saving gives the name back.
TEST(Lv2FilePlayer, StateRestoresTheFile) {
    wb::test::wav::TempFile wav(RampWav());
    const auto want = Reference(wav.path(), 256 * 12);
    Tape tape(true);
    const auto *state =
        static_cast<const LV2_State_Interface *>(tape.d->extension_data(LV2_STATE__interface));
    ASSERT_TRUE(state);
    struct Stored {
        LV2_URID key = 0, type = 0;
        std::string value;
        Tape *tape;
    } stored{0, 0, wav.path(), &tape};
    const LV2_URID path_type = tape.features.urids.map.map(&tape.features.urids, LV2_ATOM__Path);
    stored.type = path_type;
    auto retrieve = [](LV2_State_Handle h, uint32_t key, size_t *size, uint32_t *type,
                       uint32_t *flags) -> const void * {
        auto *s = static_cast<Stored *>(h);
        if (key != s->tape->param) return nullptr;
        *size = s->value.size() + 1;
        *type = s->type;
        *flags = LV2_STATE_IS_POD;
        return s->value.c_str();
    };
    ASSERT_EQ(state->restore(tape.h, retrieve, &stored, 0, nullptr), LV2_STATE_SUCCESS);
    for (int b = 0; b < 12; ++b) {
        const auto got = tape.Run();
        for (size_t c = 0; c < 2; ++c)
            for (size_t k = 0; k < 256; ++k)
                ASSERT_EQ(got[c][k], want[c][static_cast<size_t>(b) * 256 + k])
                    << "channel " << c << " frame " << static_cast<size_t>(b) * 256 + k;
    }
    Stored saved{0, 0, "", &tape};
    auto store = [](LV2_State_Handle h, uint32_t key, const void *value, size_t size, uint32_t type,
                    uint32_t) -> LV2_State_Status {
        auto *s = static_cast<Stored *>(h);
        s->key = key;
        s->type = type;
        s->value.assign(static_cast<const char *>(value), size ? size - 1 : 0);
        return LV2_STATE_SUCCESS;
    };
    ASSERT_EQ(state->save(tape.h, store, &saved, 0, nullptr), LV2_STATE_SUCCESS);
    EXPECT_EQ(saved.key, tape.param);
    EXPECT_EQ(saved.type, path_type);
    EXPECT_EQ(saved.value, wav.path());
}

// A patch:Set names the file: through the worker where the host has one,
// at once where it has none; the notify port confirms the name and the
// file plays from the run after.
TEST(Lv2FilePlayer, PatchSetLoadsTheFile) {
    wb::test::wav::TempFile wav(RampWav());
    for (bool worker : {true, false}) {
        Tape tape(worker);
        auto silent = tape.Run();
        for (float v : silent[0]) ASSERT_EQ(v, 0.0f);
        tape.SetFile(wav.path());
        tape.Run();
        if (worker) tape.Run(); // the answer reaches it after its run
        EXPECT_EQ(tape.Notified(), wav.path()) << "worker " << worker;
        bool sound = false;
        for (int b = 0; b < 8 && !sound; ++b) {
            const auto out = tape.Run();
            for (float v : out[0]) sound |= v != 0.0f;
        }
        EXPECT_TRUE(sound) << "worker " << worker;
    }
}

} // namespace
