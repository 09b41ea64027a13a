// The bridge's own cost: each module run 256 frames at a time through its
// LV2 plug-in (dlopen'ed from its bundle as a host does), both variants,
// and through the host library with the same inputs: the same streaming
// signal on every input the variant has a signal port for, every other
// input at its default.  Three benchmarks per module and variant, their
// repetitions interleaved (--benchmark_enable_random_interleaving):
//   Host/<m>/<v>    the module through the host library (the baseline);
//   Bridge/<m>/<v>  the module through the bridge: ratio - 1 is what the
//                   bridge adds;
//   Floor/<m>/<v>   a bridge that calls nothing: one copy of each signal
//                   input into a buffer of its own and of each signal
//                   output back, what any bridge to a module that owns its
//                   buffers must do.
// v is 0 for the CV variant, 1 for the audio one.  Before timing, the
// bridge's outputs over a few runs are checked against the host library's,
// bit for bit.
#include "ratio.h"

#include "instance.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t kBlock = 256;
const char *kModules[] = {"unit_delay",      "panner",      "pulse_counter", "host_position",
                          "envelope_hahdsr", "file_player", "seeded_random", "clock"};
const char *kVariants[] = {"cv", "audio"};

// A signal that changes every sample: the module streams, never sleeps.
std::vector<float> Signal(size_t pin) {
    std::vector<float> s(kBlock);
    uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(pin + 1);
    for (float &v : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        v = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
    }
    return s;
}

std::string BundleDir(const std::string &module) {
    return std::string(WB_LV2_DIR) + "/wbpack-" + module + ".lv2/";
}

// The variant's ports, as its bridge.json lists them.
nlohmann::json Ports(const std::string &module, const std::string &variant) {
    std::ifstream in(BundleDir(module) + "bridge.json");
    const auto bridge = nlohmann::json::parse(in);
    for (const auto &p : bridge["plugins"])
        if (p["variant"] == variant) return p["ports"];
    return {};
}

bool IsSignal(const std::string &kind) { return kind == "cv_in" || kind == "audio_in"; }
bool IsSignalOut(const std::string &kind) { return kind == "cv_out" || kind == "audio_out"; }

// The module through the host library, fed as the bridge feeds it.
struct HostRig {
    std::unique_ptr<wb::host::Library> lib;
    std::unique_ptr<wb::host::Instance> inst;
    WBTimeInfo ti{};

    HostRig(const std::string &name, const nlohmann::json &ports) {
        std::string error;
        lib = wb::host::Library::Load(std::string(WB_PLUGIN_DIR) + "/" + name + ".so", &error);
        wb::host::InstanceOptions o;
        o.block_size = kBlock;
        o.sample_rate = 48000;
        o.record = false;
        inst = wb::host::Instance::Create(*lib, o, &error);
        ti.sampleRate = 48000, ti.tempo = 120, ti.timeSigNumerator = ti.timeSigDenominator = 4;
        ti.flags = WB_TIME_PPQ_VALID | WB_TIME_TEMPO_VALID | WB_TIME_SIG_VALID;
        inst->SetTimeInfo(&ti);
        for (int i = 0; i < inst->pin_count(); ++i) inst->SetConnected(i, true);
        inst->Open();
        std::map<int, bool> signal;
        std::map<int, float> def;
        std::map<int, int32_t> value;
        std::map<int, float> offset; // the volts control beside a signal, at 0 V
        for (const auto &p : ports) {
            const std::string kind = p["kind"];
            const int pin = p["pin"];
            if (IsSignal(kind)) signal[pin] = true;
            if (kind == "volts_in" || IsSignal(kind)) def[pin] = p.value("default", 0.0f);
            if (kind == "volts_in" && signal[pin]) {
                double volts = 0.0;
                if (p.value("clamp", false))
                    volts = std::clamp(volts, p.value("min", 0.0), p.value("max", 0.0));
                offset[pin] = static_cast<float>(volts / 10.0);
            }
            if (kind == "value_in")
                value[pin] = static_cast<int32_t>(std::lround(p.value("control_default", 0.0)));
        }
        // In the order the bridge sends them at its first run: values,
        // held sample inputs, streamed ones, text.
        const auto &decls = inst->declarations();
        for (const auto &d : decls)
            if (d.direction == DR_IN && value.count(d.index))
                inst->QueueValue(d.index, value[d.index], 0);
        for (const auto &d : decls)
            if (d.direction == DR_IN && d.datatype == DT_FSAMPLE && !signal[d.index]) {
                float *b = inst->buffer(d.index);
                std::fill(b, b + kBlock, def[d.index]);
                inst->QueueStatus(d.index, PS_CHANGED, 0);
            }
        for (const auto &d : decls)
            if (d.direction == DR_IN && d.datatype == DT_FSAMPLE && signal[d.index]) {
                const auto s = Signal(static_cast<size_t>(d.index));
                float *b = inst->buffer(d.index);
                for (int32_t k = 0; k < kBlock; ++k)
                    b[k] = s[static_cast<size_t>(k)] + offset[d.index];
                inst->QueueStatus(d.index, PS_STREAMING, 0);
            }
        for (const auto &d : decls)
            if (d.direction == DR_IN && d.datatype == DT_TEXT)
                inst->QueueStatus(d.index, PS_CHANGED, 0);
    }
};

struct UridMap {
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map map{
        this, [](LV2_URID_Map_Handle h, const char *uri) -> LV2_URID {
            auto &table = static_cast<UridMap *>(h)->ids;
            return table.emplace(uri, static_cast<LV2_URID>(table.size() + 1)).first->second;
        }};
};

// The module through its LV2 plug-in, as a host with a 256-frame period
// drives it.
struct BridgeRig {
    nlohmann::json ports;
    void *handle = nullptr;
    const LV2_Descriptor *d = nullptr;
    LV2_Handle h = nullptr;
    UridMap urids;
    int32_t block = kBlock;
    std::vector<std::vector<float>> buffers;
    std::vector<float> controls;
    std::vector<std::vector<uint64_t>> atoms;
    std::vector<LV2_Atom_Sequence *> notify; // a host gives their capacity before each run

    BridgeRig(const std::string &name, const std::string &variant) : ports(Ports(name, variant)) {
        const std::string dir = BundleDir(name);
        handle = dlopen((dir + "wbpack_lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        auto fn = handle
                      ? reinterpret_cast<LV2_Descriptor_Function>(dlsym(handle, "lv2_descriptor"))
                      : nullptr;
        for (uint32_t i = 0; fn && fn(i); ++i)
            if (std::string(fn(i)->URI).ends_with(":" + variant)) d = fn(i);
        if (!d) return;
        const LV2_URID int_type = urids.map.map(&urids, LV2_ATOM__Int);
        LV2_Options_Option options[] = {{LV2_OPTIONS_INSTANCE, 0,
                                         urids.map.map(&urids, LV2_BUF_SIZE__nominalBlockLength),
                                         sizeof(int32_t), int_type, &block},
                                        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
        LV2_Feature map_f{LV2_URID__map, &urids.map}, options_f{LV2_OPTIONS__options, options};
        const LV2_Feature *features[] = {&map_f, &options_f, nullptr};
        h = d->instantiate(d, 48000.0, dir.c_str(), features);
        buffers.resize(ports.size());
        controls.resize(ports.size());
        atoms.resize(ports.size());
        for (size_t i = 0; i < ports.size(); ++i) {
            const std::string kind = ports[i]["kind"];
            void *data = &controls[i];
            if (IsSignal(kind)) {
                buffers[i] = Signal(static_cast<size_t>(ports[i]["pin"].get<int>()));
                data = buffers[i].data();
            } else if (IsSignalOut(kind)) {
                buffers[i].assign(kBlock, 0.0f);
                data = buffers[i].data();
            } else if (kind.starts_with("atom")) {
                atoms[i].assign(64, 0);
                auto *seq = reinterpret_cast<LV2_Atom_Sequence *>(atoms[i].data());
                seq->atom.size = kind == "atom_in" ? sizeof(LV2_Atom_Sequence_Body) : 64 * 8 - 8;
                data = atoms[i].data();
                if (kind == "atom_out") notify.push_back(seq);
            } else {
                // A volts control beside a signal port is added to it: 0 V
                // (or the nearest its range allows, which the host library's
                // side adds too); one without gives the pin its default.
                const bool beside = i > 0 && IsSignal(ports[i - 1]["kind"]) &&
                                    ports[i - 1]["pin"] == ports[i]["pin"];
                controls[i] =
                    kind == "volts_in" && beside ? 0.0f : ports[i].value("control_default", 0.0f);
            }
            d->connect_port(h, static_cast<uint32_t>(i), data);
        }
        d->activate(h);
    }
    ~BridgeRig() {
        if (h) d->cleanup(h);
        if (handle) dlclose(handle);
    }
    void Run() {
        for (LV2_Atom_Sequence *seq : notify) seq->atom.size = 64 * 8 - 8;
        d->run(h, kBlock);
    }
};

int32_t OutputValue(const wb::host::Instance &inst, int pin) {
    const auto &d = inst.declarations()[static_cast<size_t>(pin)];
    if (!d.variable) return 0;
    if (d.datatype == DT_ENUM) return *static_cast<const int16_t *>(d.variable);
    if (d.datatype == DT_BOOL) return *static_cast<const uint8_t *>(d.variable);
    return *static_cast<const int32_t *>(d.variable);
}

// Both, run a few periods: every output the same, bit for bit.
bool CheckSame(benchmark::State &state, const std::string &name, const std::string &variant) {
    const auto ports = Ports(name, variant);
    HostRig host(name, ports);
    BridgeRig bridge(name, variant);
    if (!wb::bench::Check(state, bridge.h != nullptr, name + " " + variant + ": no instance"))
        return false;
    for (int run = 0; run < 8; ++run) {
        host.inst->Run(kBlock);
        bridge.Run();
        for (size_t i = 0; i < ports.size(); ++i) {
            const std::string kind = ports[i]["kind"];
            const int pin = ports[i]["pin"];
            const std::string what =
                name + " " + variant + " run " + std::to_string(run) + " port " + std::to_string(i);
            if (IsSignalOut(kind) && !wb::bench::CheckSame(state, bridge.buffers[i].data(),
                                                           host.inst->buffer(pin), kBlock, what))
                return false;
            if (kind == "value_out" &&
                !wb::bench::Check(
                    state, bridge.controls[i] == static_cast<float>(OutputValue(*host.inst, pin)),
                    what))
                return false;
        }
    }
    return true;
}

void Host(benchmark::State &state) {
    const std::string name = kModules[state.range(0)];
    const std::string variant = kVariants[state.range(1)];
    if (!CheckSame(state, name, variant)) return;
    HostRig rig(name, Ports(name, variant));
    for (auto _ : state) rig.inst->Run(kBlock);
    state.SetLabel(name + " " + variant);
}

void Bridge(benchmark::State &state) {
    const std::string name = kModules[state.range(0)];
    const std::string variant = kVariants[state.range(1)];
    BridgeRig rig(name, variant);
    for (auto _ : state) rig.Run();
    state.SetLabel(name + " " + variant);
}

// Copies through a call the compiler cannot see into, as a host's run()
// is.
__attribute__((noinline)) void Copies(float *const *from, float *const *to, size_t n,
                                      uint32_t frames) {
    for (size_t i = 0; i < n; ++i) std::memcpy(to[i], from[i], frames * sizeof(float));
    benchmark::ClobberMemory();
}

void Floor(benchmark::State &state) {
    const std::string name = kModules[state.range(0)];
    const std::string variant = kVariants[state.range(1)];
    const auto ports = Ports(name, variant);
    std::vector<std::vector<float>> host, own;
    std::vector<float *> from, to;
    for (const auto &p : ports) {
        const std::string kind = p["kind"];
        if (!IsSignal(kind) && !IsSignalOut(kind)) continue;
        host.push_back(Signal(static_cast<size_t>(p["pin"].get<int>())));
        own.emplace_back(kBlock, 0.0f);
        from.push_back(IsSignal(kind) ? host.back().data() : own.back().data());
        to.push_back(IsSignal(kind) ? own.back().data() : host.back().data());
    }
    for (auto _ : state) Copies(from.data(), to.data(), from.size(), kBlock);
    state.SetLabel(name + " " + variant);
}

// Each module's three side by side.
void Register() {
    for (int m = 0; m < 8; ++m)
        for (int v = 0; v < 2; ++v) {
            benchmark::RegisterBenchmark("Host", Host)->Args({m, v});
            benchmark::RegisterBenchmark("Bridge", Bridge)->Args({m, v});
            benchmark::RegisterBenchmark("Floor", Floor)->Args({m, v});
        }
}

} // namespace

int main(int argc, char **argv) {
    Register();
    return wb::bench::Main(argc, argv, {{"Bridge", "Host"}, {"Floor", "Host"}});
}
