// The bridge's own cost: each module run 256 frames at a time through its
// LV2 plug-in (CV variant, dlopen'ed from its bundle as a host does) and
// through the host library, with the same streaming signal on every
// sample input and every other input at its default.  Bridge/<module> is
// reported against Host/<module>: the ratio less 1 is what the bridge adds.
#include "ratio.h"

#include "instance.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int32_t kBlock = 256;
const char *kModules[] = {"unit_delay",      "panner",      "pulse_counter", "host_position",
                          "envelope_hahdsr", "file_player", "seeded_random", "clock"};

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

void Host(benchmark::State &state) {
    const std::string name = kModules[state.range(0)];
    std::string error;
    auto lib = wb::host::Library::Load(std::string(WB_PLUGIN_DIR) + "/" + name + ".so", &error);
    wb::host::InstanceOptions o;
    o.block_size = kBlock;
    o.sample_rate = 48000;
    o.record = false;
    auto inst = wb::host::Instance::Create(*lib, o, &error);
    WBTimeInfo ti{};
    ti.sampleRate = 48000, ti.tempo = 120, ti.timeSigNumerator = ti.timeSigDenominator = 4;
    ti.flags = WB_TIME_PPQ_VALID | WB_TIME_TEMPO_VALID | WB_TIME_SIG_VALID;
    inst->SetTimeInfo(&ti);
    for (int i = 0; i < inst->pin_count(); ++i) inst->SetConnected(i, true);
    inst->Open();
    for (const auto &d : inst->declarations()) {
        if (d.direction != DR_IN) continue;
        if (d.datatype == DT_FSAMPLE) {
            const auto s = Signal(static_cast<size_t>(d.index));
            std::copy(s.begin(), s.end(), inst->buffer(d.index));
            inst->QueueStatus(d.index, PS_STREAMING, 0);
        } else {
            inst->QueueValue(d.index, inst->Value(d.index), 0);
        }
    }
    for (auto _ : state) inst->Run(kBlock);
    state.SetLabel(name);
}

struct UridMap {
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map map{
        this, [](LV2_URID_Map_Handle h, const char *uri) -> LV2_URID {
            auto &table = static_cast<UridMap *>(h)->ids;
            return table.emplace(uri, static_cast<LV2_URID>(table.size() + 1)).first->second;
        }};
};

void Bridge(benchmark::State &state) {
    const std::string name = kModules[state.range(0)];
    const std::string dir = std::string(WB_LV2_DIR) + "/wbpack-" + name + ".lv2/";
    void *handle = dlopen((dir + "wbpack_lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto fn = reinterpret_cast<LV2_Descriptor_Function>(dlsym(handle, "lv2_descriptor"));
    const LV2_Descriptor *d = nullptr;
    for (uint32_t i = 0; fn && fn(i); ++i)
        if (std::string(fn(i)->URI).ends_with(":cv")) d = fn(i);
    std::ifstream in(dir + "bridge.json");
    const auto bridge = nlohmann::json::parse(in);
    nlohmann::json ports;
    for (const auto &p : bridge["plugins"])
        if (p["variant"] == "cv") ports = p["ports"];
    UridMap urids;
    int32_t block = kBlock;
    const LV2_URID int_type = urids.map.map(&urids, LV2_ATOM__Int);
    LV2_Options_Option options[] = {{LV2_OPTIONS_INSTANCE, 0,
                                     urids.map.map(&urids, LV2_BUF_SIZE__nominalBlockLength),
                                     sizeof(int32_t), int_type, &block},
                                    {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
    LV2_Feature map_f{LV2_URID__map, &urids.map}, options_f{LV2_OPTIONS__options, options};
    const LV2_Feature *features[] = {&map_f, &options_f, nullptr};
    LV2_Handle h = d->instantiate(d, 48000.0, dir.c_str(), features);
    std::vector<std::vector<float>> buffers(ports.size());
    std::vector<float> controls(ports.size());
    std::vector<std::vector<uint64_t>> atoms(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        const std::string kind = ports[i]["kind"];
        void *data = &controls[i];
        if (kind == "cv_in") {
            buffers[i] = Signal(static_cast<size_t>(ports[i]["pin"].get<int>()));
            data = buffers[i].data();
        } else if (kind == "cv_out") {
            buffers[i].assign(kBlock, 0.0f);
            data = buffers[i].data();
        } else if (kind.starts_with("atom")) {
            atoms[i].assign(64, 0);
            auto *seq = reinterpret_cast<LV2_Atom_Sequence *>(atoms[i].data());
            seq->atom.size = kind == "atom_in" ? sizeof(LV2_Atom_Sequence_Body) : 64 * 8 - 8;
            data = atoms[i].data();
        } else {
            // volts_in added to the CV signal: 0, so the module sees the
            // same samples as through the host library.
            controls[i] = kind == "value_in" ? ports[i].value("control_default", 0.0f) : 0.0f;
        }
        d->connect_port(h, static_cast<uint32_t>(i), data);
    }
    std::vector<LV2_Atom_Sequence *> notify; // a host gives their capacity before each run
    for (size_t i = 0; i < ports.size(); ++i)
        if (ports[i]["kind"] == "atom_out")
            notify.push_back(reinterpret_cast<LV2_Atom_Sequence *>(atoms[i].data()));
    d->activate(h);
    for (auto _ : state) {
        for (LV2_Atom_Sequence *seq : notify) seq->atom.size = 64 * 8 - 8;
        d->run(h, kBlock);
    }
    d->cleanup(h);
    dlclose(handle);
    state.SetLabel(name);
}

BENCHMARK(Host)->DenseRange(0, 7);
BENCHMARK(Bridge)->DenseRange(0, 7);

} // namespace

int main(int argc, char **argv) { return wb::bench::Main(argc, argv, {{"Bridge", "Host"}}); }
