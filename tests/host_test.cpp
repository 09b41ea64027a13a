// The project's host: wires, status routing, sleep and host operations.
#include "support.h"
#include "host_position/pins.h"
#include "pulse_counter/pins.h"
#include "unit_delay/pins.h"

#include <cmath>

using namespace wb::test;
using wb::host::Patch;
using wb::host::StatusReport;

namespace {
using namespace wb::unit_delay_pins;
}

TEST(Host, ChainedDelaysAcrossBlocks) {
    auto lib = Load(PluginPath("unit_delay"));
    // From the third delay on, an input first hears its source's report for
    // a still static input (changed, one sample later), then the streaming
    // one at the earlier clock: the later word holds.
    for (int length : {2, 3, 10})
        for (int32_t block : {1, 7, 64, 1024}) {
            Patch patch(44100.0f, block);
            for (int i = 0; i < length; ++i) {
                patch.Add(*lib, std::to_string(i));
                patch.SetValue(i, kActive, 1);
                if (i > 0) patch.Connect(i - 1, kOut, i, kSignalIn);
            }
            patch.SetSignal(0, kSignalIn, [](float *buf, int32_t n, uint32_t clock) {
                for (int32_t k = 0; k < n; ++k)
                    buf[k] = static_cast<float>(clock + static_cast<uint32_t>(k) + 1);
            });
            patch.Open();
            const int last = length - 1;
            std::vector<float> out;
            patch.Run(3000, [&](int32_t n) {
                const float *o = patch.instance(last).buffer(kOut);
                out.insert(out.end(), o, o + n);
            });
            ASSERT_EQ(out.size(), 3000u);
            const auto late = static_cast<size_t>(length);
            for (size_t k = 0; k < out.size(); ++k) {
                const float want = k < late ? 0.0f : static_cast<float>(k - late + 1);
                ASSERT_EQ(out[k], want)
                    << "sample " << k << " at block " << block << ", " << length << " delays";
            }
            // Its source's streaming status reached the last input at clock
            // 0 (after the last delay's own first report for its still
            // static input).
            EXPECT_EQ(patch.instance(last).statuses.back(), (StatusReport{0, kOut, PS_STREAMING}))
                << length << " delays";
        }
}

TEST(Host, OutputStatusBecomesAnEventAtTheGivenClock) {
    auto lib = Load(PluginPath("unit_delay"));
    Patch patch(44100.0f, 256);
    const int a = patch.Add(*lib, "a");
    const int b = patch.Add(*lib, "b");
    patch.Connect(a, kOut, b, kSignalIn);
    patch.SetConstant(a, kSignalIn, 0.5f);
    patch.SetValue(a, kActive, 1);
    patch.SetValue(b, kActive, 1);
    patch.Open();
    patch.Run(100);
    // a: static input -> PS_CHANGED from clock 1; b hears it at 1 and
    // reports its own from clock 2.
    for (const auto &r : patch.instance(a).statuses)
        EXPECT_EQ(r, (StatusReport{1, kOut, PS_CHANGED}));
    EXPECT_EQ(patch.instance(b).statuses.back(), (StatusReport{2, kOut, PS_CHANGED}));
    // b's second process piece starts at the event clock.
    bool split_at_one = false;
    for (const auto &c : patch.instance(b).calls)
        if (c.opcode == HC_SET_PIN_STATUS && c.clock == 1 && !c.in_process) split_at_one = true;
    EXPECT_TRUE(split_at_one);
}

TEST(Host, SleepingInstanceGetsNoProcessCallsUntilAnInputChanges) {
    auto lib = Load(PluginPath("unit_delay"));
    Patch patch(44100.0f, 64);
    const int a = patch.Add(*lib, "a");
    patch.SetConstant(a, kSignalIn, 0.0f);
    patch.SetValue(a, kActive, 0);
    patch.Open();
    patch.Run(64 * 10);
    auto &inst = patch.instance(a);
    ASSERT_EQ(inst.sleeps.size(), 1u);
    EXPECT_EQ(inst.sleeps[0], 64u) << "the call that counts past 64 + 2";
    EXPECT_EQ(inst.process_calls, 2);
    EXPECT_EQ(inst.slept_blocks, 8);
    patch.ScheduleValue(a, kActive, 1, patch.clock() + 10);
    patch.Run(64);
    EXPECT_EQ(inst.process_calls, 3) << "woken at the event's clock";
}

TEST(Host, AnswersHostOperations) {
    auto lib = Load(PluginPath("unit_delay"));
    wb::host::InstanceOptions o;
    o.extra_pins = 2;
    auto inst = Make(*lib, o);
    EXPECT_EQ(inst->pin_count(), 5);
    EXPECT_EQ(inst->OnHostCall(HC_GET_PIN_COUNT, 0, 0, nullptr, 0), 5);
    EXPECT_EQ(inst->OnHostCall(HC_GET_PIN_BUFFER, 4, 0, nullptr, 0),
              reinterpret_cast<intptr_t>(inst->buffer(4)));
    EXPECT_EQ(inst->OnHostCall(HC_GET_PIN_BUFFER, 5, 0, nullptr, 0), 0);
    EXPECT_EQ(inst->OnHostCall(HC_GET_TIME_INFO, 0, 0x2600, nullptr, 0), 0);
    EXPECT_EQ(inst->OnHostCall(777, 0, 0, nullptr, 0), 0);
    inst->SetConnected(1, true);
    EXPECT_EQ(inst->OnHostCall(HC_IS_PIN_CONNECTED, 1, 0, nullptr, 0), 1);
    EXPECT_EQ(inst->OnHostCall(HC_IS_PIN_CONNECTED, 0, 0, nullptr, 0), 0);

    inst->SetFileName(2, "/tmp/some file.wav");
    char buf[300];
    std::memset(buf, 'x', sizeof buf);
    inst->OnHostCall(HC_GET_PIN_FILE_NAME, 2, 300, buf, 0);
    EXPECT_STREQ(buf, "/tmp/some file.wav");
    inst->OnHostCall(HC_GET_PIN_FILE_NAME, 2, 5, buf, 0);
    EXPECT_STREQ(buf, "") << "a name that does not fit is refused, not cut";
}

// A host that routes an instance's output status straight back into its own
// input at the same clock: the change is delivered once and the run ends.
TEST(Host, AStatusRoutedBackAtItsOwnClockIsDeliveredOnce) {
    auto lib = Load(PluginPath("unit_delay"));
    wb::host::InstanceOptions o;
    o.block_size = 64;
    auto inst = Make(*lib, o);
    inst->SetValue(kActive, 1);
    inst->Open();
    wb::host::Instance *self = inst.get();
    int routed = 0, streaming_at_0 = 0;
    inst->on_status = [&](const wb::host::StatusReport &r) {
        ++routed;
        if (r.clock == 0 && r.status == PS_STREAMING) ++streaming_at_0;
        self->QueueStatus(kSignalIn, r.status, r.clock);
    };
    inst->QueueValue(kActive, 1, 0);
    inst->QueueStatus(kSignalIn, PS_STREAMING, 0);
    inst->Run(64);
    inst->Run(64);
    EXPECT_EQ(streaming_at_0, 1) << "a report at the clock being delivered comes back once";
    EXPECT_LE(routed, 2 * 128 + 2)
        << "a change the instance dates one sample later comes at most once a sample";
    EXPECT_EQ(inst->clock(), 128u);
}

// A main-entry module that falls asleep in a block wrote that block itself:
// the blocks after it hold its last sample, not a copy of the whole block.
TEST(Host, SleepingMainEntryOutputsHoldTheLastSample) {
    auto lib = Load(PluginPath("clock"));
    Patch patch(44100.0f, 64);
    const int c = patch.Add(*lib, "c");
    patch.SetConstant(c, 0, 0.0f); // Freq 0: one impulse, then settled and asleep
    patch.MarkConnected(c, 4);     // Impulse
    patch.Open();
    std::vector<float> impulse;
    patch.Run(64 * 6, [&](int32_t n) {
        const float *o = patch.instance(c).buffer(4);
        impulse.insert(impulse.end(), o, o + n);
    });
    ASSERT_GT(patch.instance(c).slept_blocks, 0);
    EXPECT_EQ(impulse[0], 0.5f);
    for (size_t k = 1; k < impulse.size(); ++k) ASSERT_EQ(impulse[k], 0.0f) << "sample " << k;
}

// A block cut into pieces gives the transport's outputs of the uncut block:
// each piece's record describes its first sample, so Time(s) is the same
// and Beat: Fraction the same within the record's own rounding (where a
// beat starts inside a block, the uncut ramp runs on past 1 while a later
// piece starts the new beat from 0); every block starts with the same bar
// and beat.
TEST(Host, TransportRampsGoOnAcrossPiecesOfABlock) {
    auto lib = Load(PluginPath("host_position"));
    struct Run {
        std::vector<float> out[7];
    } whole, cut;
    for (uint32_t seed : {0u, 9u}) {
        wb::host::InstanceOptions o;
        o.block_size = 256;
        o.cut_seed = seed;
        Patch patch(44100.0f, 256);
        const int h = patch.Add(*lib, "h", o);
        for (const auto &d : patch.instance(h).declarations())
            if (d.direction == DR_OUT) patch.MarkConnected(h, d.index);
        wb::host::Transport tr;
        tr.tempo = 173.0;
        tr.numerator = 7;
        tr.denominator = 8;
        patch.EnableTransport(tr);
        patch.Open();
        Run &r = seed ? cut : whole;
        patch.Run(256 * 256, [&](int32_t n) {
            for (int pin = 1; pin <= 6; ++pin) {
                const float *b = patch.instance(h).buffer(pin);
                r.out[pin].insert(r.out[pin].end(), b, b + n);
            }
        });
    }
    namespace hp = wb::host_position_pins;
    for (int pin = 1; pin <= 6; ++pin) ASSERT_EQ(whole.out[pin].size(), cut.out[pin].size());
    int new_beats = 0;
    for (size_t k = 0; k < whole.out[1].size(); ++k) {
        for (int pin : {hp::kPlayStatus, hp::kTempo, hp::kTime})
            ASSERT_EQ(whole.out[pin][k], cut.out[pin][k]) << "pin " << pin << " sample " << k;
        const float w = whole.out[hp::kBeatFraction][k], c = cut.out[hp::kBeatFraction][k];
        const bool next_beat = w >= 0.1f && std::fabs(w - 0.1f - c) < 1e-6f;
        new_beats += next_beat;
        ASSERT_TRUE(std::fabs(w - c) < 1e-6f || next_beat)
            << "sample " << k << ": " << w << " " << c;
        if (k % 256 != 0) continue;
        for (int pin : {hp::kBar, hp::kBeat})
            ASSERT_EQ(whole.out[pin][k], cut.out[pin][k]) << "pin " << pin << " sample " << k;
    }
    EXPECT_GT(new_beats, 0) << "some piece started a new beat inside a block";
    EXPECT_GT(whole.out[hp::kTime].back(), whole.out[hp::kTime].front());
    EXPECT_GT(whole.out[hp::kBar].back(), whole.out[hp::kBar].front());
}

// A change due at the first sample of a block is delivered in that block,
// where a module reading the input's value at the event finds its sample
// (here the pulse counter's reseed), not at the end of the block before.
TEST(Host, ChangeAtABlockStartReadsThatBlocksSample) {
    auto lib = Load(PluginPath("pulse_counter"));
    std::vector<std::vector<float>> runs;
    for (int32_t block : {1, 64}) {
        Patch patch(44100.0f, block);
        const int p = patch.Add(*lib, "p");
        namespace pc = wb::pulse_counter_pins;
        patch.SetValue(p, pc::kActive, 1);
        patch.SetValue(p, pc::kMode, 4); // Random
        patch.SetSignal(p, pc::kIn, [](float *b, int32_t n, uint32_t clock) {
            for (int32_t k = 0; k < n; ++k)
                b[k] = ((clock + static_cast<uint32_t>(k)) / 3) % 2 ? 0.5f : 0.0f;
        });
        patch.SetConstant(p, pc::kSeedRatio, 0.3f);
        patch.ScheduleConstant(p, pc::kSeedRatio, 0.9f,
                               130); // a block start at block size 1, inside one at 64
        patch.MarkConnected(p, pc::kIndex);
        patch.Open();
        std::vector<float> index;
        patch.Run(512, [&](int32_t n) {
            const float *o = patch.instance(p).buffer(pc::kIndex);
            index.insert(index.end(), o, o + n);
        });
        runs.push_back(index);
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (size_t k = 0; k < runs[0].size(); ++k) ASSERT_EQ(runs[0][k], runs[1][k]) << "sample " << k;
}

// A sleeping instance's outputs hold the last sample it wrote, whether it
// fell asleep at a block's end or inside a piece of one: every plug-in that
// may sleep, on steady non-zero inputs, gives the same samples as when the
// host keeps calling it.
TEST(Host, SleepingOutputsHoldWhatTheyLastWrote) {
    for (const char *name : {"panner", "envelope_hahdsr", "pulse_counter", "clock", "unit_delay"}) {
        auto lib = Load(PluginPath(name));
        for (uint32_t seed : {0u, 3u}) {
            std::vector<float> got[2];
            int64_t slept = 0;
            for (bool honour : {false, true}) {
                wb::host::InstanceOptions o;
                o.honour_sleep = honour;
                o.cut_seed = seed;
                Patch patch(44100.0f, 64);
                const int i = patch.Add(*lib, "i", o);
                std::vector<int> outs;
                for (const auto &d : patch.instance(i).declarations()) {
                    if (d.datatype != DT_FSAMPLE) continue;
                    if (d.direction == DR_IN) patch.SetConstant(i, d.index, 0.3f);
                    if (d.direction == DR_OUT) {
                        patch.MarkConnected(i, d.index);
                        outs.push_back(d.index);
                    }
                }
                patch.Open();
                patch.Run(64 * 40, [&](int32_t n) {
                    for (int pin : outs) {
                        const float *b = patch.instance(i).buffer(pin);
                        got[honour].insert(got[honour].end(), b, b + n);
                    }
                });
                if (honour) slept = patch.instance(i).slept_blocks;
            }
            ASSERT_EQ(got[0].size(), got[1].size());
            for (size_t k = 0; k < got[0].size(); ++k)
                ASSERT_EQ(got[0][k], got[1][k]) << name << " seed " << seed << " sample " << k;
            if (std::string(name) == "panner") {
                EXPECT_GT(slept, 0) << "seed " << seed;
            }
        }
    }
}

namespace {

// What b read at `pin` and b's every sample output over 40 blocks, with
// a.Out (a unit delay of a ramp, recorded by the host) also read by
// `writer` when it is given, which writes zeros into its input.
struct Seen {
    std::vector<float> read, outputs, recorded;
};
Seen ReaderOutputs(wb::host::Library &reader, int pin, wb::host::Library *writer) {
    auto delay = Load(PluginPath("unit_delay"));
    Patch patch(44100.0f, 64);
    wb::host::InstanceOptions o;
    o.record = false;
    const int a = patch.Add(*delay, "a", o);
    if (writer) {
        const int m = patch.Add(*writer, "m", o);
        patch.Connect(a, kOut, m, patch.instance(m).PinIndex("Side"));
    }
    const int b = patch.Add(reader, "b", o);
    patch.SetValue(a, kActive, 1);
    patch.SetSignal(a, kSignalIn, [](float *buf, int32_t n, uint32_t clock) {
        for (int32_t k = 0; k < n; ++k)
            buf[k] = static_cast<float>((clock + static_cast<uint32_t>(k)) % 200) / 100.0f - 1.0f;
    });
    patch.Connect(a, kOut, b, pin);
    patch.MarkConnected(a, kOut);
    patch.Open();
    Seen seen;
    patch.Run(64 * 40, [&](int32_t n) {
        for (const auto &d : patch.instance(b).declarations())
            if (d.direction == DR_OUT && d.datatype == DT_FSAMPLE) {
                const float *buf = patch.instance(b).buffer(d.index);
                seen.outputs.insert(seen.outputs.end(), buf, buf + n);
            }
        const float *read = patch.instance(b).buffer(pin);
        seen.read.insert(seen.read.end(), read, read + n);
        const float *rec = patch.instance(a).buffer(kOut);
        seen.recorded.insert(seen.recorded.end(), rec, rec + n);
    });
    return seen;
}

} // namespace

// A wire that fans out gives each reader its own samples: a module that
// writes into its input (the test plug-in zeroes its Side input) changes
// nothing any other reader of that wire sees, for every plug-in reading
// it at each of its sample inputs, nor what the host records.
TEST(Host, EveryReaderOfAWireHasItsOwnSamples) {
    auto writer = Load(TestPluginPath("broken_interface_1"));
    int readers = 0;
    for (const char *name : {"unit_delay", "panner", "pulse_counter", "host_position",
                             "envelope_hahdsr", "file_player", "seeded_random", "clock"}) {
        auto lib = Load(PluginPath(name));
        const auto probe = Make(*lib);
        for (const auto &d : probe->declarations()) {
            if (d.direction != DR_IN || d.datatype != DT_FSAMPLE) continue;
            ++readers;
            const Seen alone = ReaderOutputs(*lib, d.index, nullptr);
            const Seen shared = ReaderOutputs(*lib, d.index, writer.get());
            const std::string at = std::string(name) + " reading at \"" + d.name + "\"";
            ASSERT_EQ(shared.read.size(), alone.read.size());
            for (size_t k = 0; k < alone.read.size(); ++k)
                ASSERT_EQ(shared.read[k], alone.read[k]) << at << ": read sample " << k;
            ASSERT_EQ(shared.recorded, alone.recorded) << at << ": a.Out as recorded";
            // Outputs too, where a second lone run repeats the first (the
            // seeded random's automatic seed differs from run to run).
            if (ReaderOutputs(*lib, d.index, nullptr).outputs != alone.outputs) continue;
            ASSERT_EQ(shared.outputs.size(), alone.outputs.size());
            for (size_t k = 0; k < alone.outputs.size(); ++k)
                ASSERT_EQ(shared.outputs[k], alone.outputs[k]) << at << ": output sample " << k;
        }
    }
    EXPECT_GE(readers, 20);
}
