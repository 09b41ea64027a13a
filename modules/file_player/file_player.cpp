// File player: streams a 16- or 24-bit PCM wave file from disk with gated
// or triggered start, rewind, file position, start and end adjustment,
// pitch at one volt per octave, forward or reverse play and repeat, using
// the file's loop points if asked.
//
// The pieces: WaveFile.h reads the file, stream_window.h holds the frames
// around the play position, playback.h is the per-sample rule and its
// steady fast path; this file is the module: pins, life cycle, loading,
// output statuses and sleep.
#include "WBModule_base.h"
#include "pins.h"
#include "playback.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace {

using namespace wb::file_player_pins;
using wb::file_player::Io;
using wb::file_player::Playback;

constexpr int32_t kPathSize = 300;

std::atomic<int32_t> g_open_instances{0};

class Module final : public WBModule_base {
    // State: the pins' variables and what the module keeps between calls.
    Io m_io;                     // the pins' variables
    void *m_file_name = nullptr; // the host's; the name is asked for instead
    Playback m_playback{m_io};
    bool m_inputs_streaming = false; // any of the six signal inputs
    char m_file_path[kPathSize] = {};
    bool m_opened = false;

public:
    Module(HostCallback callback, void *host_data) : WBModule_base(callback, host_data) {}

    ~Module() override {
        if (m_opened) g_open_instances.fetch_sub(1);
    }

    bool GetPinProperties(int32_t index, WBPinProperties *p) override {
        const wb::PinDeclaration pins[] = {
            {kGate, &m_io.gate, DR_IN, DT_FSAMPLE, "Gate", "0"},
            {kRewind, &m_io.rewind, DR_IN, DT_FSAMPLE, "Rewind", "0"},
            {kWaveFile, &m_file_name, DR_IN, DT_TEXT, "Wave File in", nullptr, "wav", IO_FILE_PIN},
            {kFilePosIn, &m_io.file_pos_in, DR_IN, DT_FSAMPLE, "File Pos", "0"},
            {kStartAdj, &m_io.start_adj, DR_IN, DT_FSAMPLE, "Start Adj", "0"},
            {kEndAdj, &m_io.end_adj, DR_IN, DT_FSAMPLE, "End Adj", "10"},
            {kPitch, &m_io.pitch, DR_IN, DT_FSAMPLE, "Pitch", "5"},
            {kDirection, &m_io.direction, DR_IN, DT_ENUM, "Direction", "0", "Fwd,Rev"},
            {kRepeat, &m_io.repeat, DR_IN, DT_ENUM, "Repeat", "1", "Off,On"},
            {kUseFileLoop, &m_io.use_file_loop, DR_IN, DT_ENUM, "Use File Loop", "0", "Off,On"},
            {kRewindMode, &m_io.rewind_mode, DR_IN, DT_ENUM, "Rewind Mode", "0", "Full,File Pos"},
            {kGateMode, &m_io.gate_mode, DR_IN, DT_ENUM, "Gate Mode", "0", "Off/On,Trigger"},
            {kOutL, &m_io.out_l, DR_OUT, DT_FSAMPLE, "Output L"},
            {kOutR, &m_io.out_r, DR_OUT, DT_FSAMPLE, "Output R"},
            {kFilePosOut, &m_io.file_pos_out, DR_OUT, DT_FSAMPLE, "File Pos"},
            {kPlayLength, &m_io.play_length_out, DR_OUT, DT_FSAMPLE, "Play Length (ms)"},
        };
        return wb::Declare<kPinCount>(pins, index, p);
    }

    void Open() override {
        SetProcessFunction(WBProcess<Module, &Module::SubProcessPlay>());
        WBModule_base::Open();
        m_playback.SetQuietAfter(BlockSize());
        m_playback.SetHostRate(SampleRate());
        m_playback.Allocate();
        if (!m_opened) {
            m_opened = true;
            g_open_instances.fetch_add(1);
        }
    }

    void PinStatusChanged(WBPin *pin) override {
        if (PinCount() < kPinCount) return; // a host with too few pins gets silence
        if (pin->Index() == kWaveFile) LoadFile();
        if (pin->Index() == kDirection) m_playback.FollowDirection();

        int32_t status = PS_CHANGED;
        for (int32_t i = kGate; i <= kGateMode; ++i)
            if (Pin(i)->Status() > status) status = Pin(i)->Status();
        m_inputs_streaming = status == PS_STREAMING;
        const std::pair<int32_t, uint8_t> scanned[] = {
            {kGate, Io::kGateStreams},         {kRewind, Io::kRewindStreams},
            {kFilePosIn, Io::kFilePosStreams}, {kStartAdj, Io::kStartAdjStreams},
            {kEndAdj, Io::kEndAdjStreams},     {kPitch, Io::kPitchStreams}};
        m_io.streaming = 0;
        for (const auto &[index, bit] : scanned)
            if (Pin(index)->Status() == PS_STREAMING) m_io.streaming |= bit;
        // The silent stretch before sleeping starts again at every change,
        // as it does for a player the host woke from sleep.
        m_playback.ResetIdle();
        if (status == PS_STREAMING)
            SetProcessFunction(m_io.repeat != 0 ? WBProcess<Module, &Module::SubProcessLoop>()
                                                : WBProcess<Module, &Module::SubProcessPlay>());
        else
            SetProcessFunction(WBProcess<Module, &Module::SubProcessIdle>());
        for (int32_t i = kOutL; i <= kPlayLength; ++i)
            Pin(i)->TransmitStatus(SampleClock(), PS_STREAMING);
    }

    void SubProcessPlay(int32_t offset, int32_t count) { PlayThenIdle<false>(offset, count); }
    void SubProcessLoop(int32_t offset, int32_t count) { PlayThenIdle<true>(offset, count); }

    void SubProcessIdle(int32_t offset, int32_t count) {
        if (m_io.repeat != 0)
            m_playback.Play<true>(offset, count);
        else
            m_playback.Play<false>(offset, count);
        m_playback.TakeQuiet(); // already idle
        if (m_playback.IdleCount() > int64_t{BlockSize()} + 1000) {
            m_playback.ResetIdle();
            // A streaming input still moves File Pos and Play Length (and
            // a gate may start the sound), and a position playing outside
            // the file moves File Pos: settled only when neither is so.
            if (m_inputs_streaming || m_playback.Playing()) return;
            for (int32_t i = kOutL; i <= kPlayLength; ++i)
                Pin(i)->TransmitStatus(SampleClock(), PS_CHANGED);
            CallHost(HC_SLEEP);
        }
    }

private:
    // After a block of silence the player changes to the idle process,
    // which may sleep.
    template <bool kLoop>
    void PlayThenIdle(int32_t offset, int32_t count) {
        m_playback.Play<kLoop>(offset, count);
        if (m_playback.TakeQuiet())
            SetProcessFunction(WBProcess<Module, &Module::SubProcessIdle>());
    }

    void LoadFile() {
        std::memset(m_file_path, 0, sizeof m_file_path);
        CallHost(HC_GET_PIN_FILE_NAME, kWaveFile, kPathSize, m_file_path);
        m_file_path[kPathSize - 1] = '\0'; // whatever the host wrote
        m_playback.Load(m_file_path);
    }
};

} // namespace

// ------------------------------------------------------------------ exports

extern const WBDeliverable wb_deliverable{
    .description =
        {.name = "RV_Tapedeck2+",
         .id = "morvenz Tapedeck2+ module ",
         .about =
             "RV Tapedeck2+ V1.1.2\n"
             "\n"
             "Plays 16-bit and 24-bit PCM wave files recorded at any sample rate, with gated\n"
             "start and stop, rewind, a variable play position, variable pitch, forward and\n"
             "reverse play, adjustable start and end points, and repeat that can use the\n"
             "file's loop points.\n"
             "Gate: starts and stops play. Gate Mode Off/On plays while the gate is on;\n"
             "Trigger starts play on a rise from 0 and lets it run.\n"
             "Rewind: a rise moves the position to the start point (Rewind Mode Full; the\n"
             "end point when playing in reverse) or to File Pos (Rewind Mode File Pos).\n"
             "Wave File in: the file to play.\n"
             "File Pos: moves the play position when it changes; 0 is the start and 10 the\n"
             "end of the file. It is not a scrub control.\n"
             "Start Adj, End Adj: start and end points, 0 the start and 10 the end of the file.\n"
             "Pitch: 1 volt per octave; 5 volts plays as recorded.\n"
             "Direction: forward or reverse.\n"
             "Repeat: plays the span again and again; Use File Loop repeats between the\n"
             "file's loop points instead.\n"
             "Output L, Output R: the audio (equal for mono files).\n"
             "File Pos (output): the position, 0 at the start and 10 at the end of the file.\n"
             "Play Length (ms): the playing time from start to end, adjusted for Start Adj,\n"
             "End Adj and Pitch.",
         .magic = 0x44545652}, // "RVTD"
    .stamp_text = nullptr,
    .process_ref_words = 4,
    .contract_checks = false,
    .stamp_version_on_bad_index = true,
    .create_module = &WBCreateModule<Module>,
    .create_gui = nullptr,
};
