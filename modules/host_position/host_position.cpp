// Host position: at every process call, the host's transport record becomes six
// outputs: play status, tempo, bar, beat (1-based, x 0.1), the fraction of
// the current beat and the song time in seconds.  Outputs that nothing is
// connected to at Open are not computed.  Bar, beat, tempo and play status
// are written for one block after each change, then left alone; the beat
// fraction and time are written every sample.
#include "WBDeliverable.h"
#include "pins.h"
#include "wb_convert.h"

#include <cmath>

namespace {

using namespace wb::host_position_pins;

class Module final : public WBModule_base {
    // State: the pins' variables and what the module keeps between calls.
    float *m_tempo_out = nullptr, *m_play_status_out = nullptr, *m_bar_out = nullptr;
    float *m_beat_out = nullptr, *m_beat_fraction_out = nullptr, *m_time_out = nullptr;
    float m_tempo_value = 0.0f; // tempo x 0.1
    float m_play_value = 0.0f;  // 1.0 while playing
    float m_bar_value = 0.0f;   // (bar + 1) x 0.1
    float m_beat_value = 0.0f;  // (beat + 1) x 0.1
    double m_last_tempo = 0.0;
    double m_beat_pos = 0.0;    // beats of the signature's unit
    double m_beat_number = 0.0; // whole beat plus the offset in beats
    double m_beat_inc = 0.0;    // beat per sample
    double m_sample_pos = 0.0;  // samples
    float m_time_inc = 0.0f;
    int32_t m_last_whole_beat = 0, m_last_bar = 0;
    int32_t m_tempo_countdown = 0, m_play_countdown = 0, m_bar_countdown = 0, m_beat_countdown = 0;
    int32_t m_block = 0;
    float m_rate = 44100.0f;
    double m_time_factor = 0.1 / 44100.0; // Time(s) per sample, in stream units (volts / 10)
    WBPin *m_tempo_pin = nullptr, *m_play_status_pin = nullptr, *m_bar_pin = nullptr;
    WBPin *m_beat_pin = nullptr, *m_beat_fraction_pin = nullptr, *m_time_pin = nullptr;
    bool m_tempo_connected = false, m_play_status_connected = false, m_bar_connected = false;
    bool m_beat_connected = false, m_beat_fraction_connected = false, m_time_connected = false;
    int16_t m_bar_start_offset = 0; // -4 .. 4
    int16_t m_beat_output_mode = 0; // 0 Track, 1 Bar

public:
    Module(HostCallback callback, void *host_data) : WBModule_base(callback, host_data) {}
    ~Module() override = default;

    bool GetPinProperties(int32_t index, WBPinProperties *p) override {
        const wb::PinDeclaration pins[] = {
            {kBarStartOffset, &m_bar_start_offset, DR_IN, DT_ENUM, "Bar Start Offset", "0",
             "-4=-4,-3,-2,-1,0,1,2,3,4"},
            {kPlayStatus, &m_play_status_out, DR_OUT, DT_FSAMPLE, "Play Status"},
            {kTempo, &m_tempo_out, DR_OUT, DT_FSAMPLE, "Tempo/BPM"},
            {kBar, &m_bar_out, DR_OUT, DT_FSAMPLE, "BAR"},
            {kBeat, &m_beat_out, DR_OUT, DT_FSAMPLE, "BEAT"},
            {kBeatFraction, &m_beat_fraction_out, DR_OUT, DT_FSAMPLE, "Beat: Fraction"},
            {kTime, &m_time_out, DR_OUT, DT_FSAMPLE, "Time(s)"},
            {kBeatOutputMode, &m_beat_output_mode, DR_IN, DT_ENUM, "Beat Output Mode", "0",
             "Track,Bar"},
        };
        return wb::Declare<kPinCount>(pins, index, p);
    }

    void Open() override {
        WBModule_base::Open();
        m_block = BlockSize();
        m_rate = SampleRate();
        m_time_factor = 0.1 / static_cast<double>(m_rate);
        m_tempo_countdown = m_play_countdown = m_bar_countdown = m_beat_countdown = m_block;
        m_tempo_value = 0.0f;
        m_play_value = -100.0f;
        m_bar_value = 0.0f;
        m_beat_value = 0.0f;
        m_last_tempo = -100.0;
        m_beat_pos = 0.0;
        m_beat_number = -100.0;
        m_beat_inc = 0.0;
        m_sample_pos = 0.0;
        m_time_inc = 0.0f;
        m_last_whole_beat = m_last_bar = -100;
        if (PinCount() < kPinCount) return; // a host with too few pins gets nothing
        m_tempo_pin = Pin(kTempo);
        m_tempo_connected = m_tempo_pin->IsConnected();
        m_play_status_pin = Pin(kPlayStatus);
        m_play_status_connected = m_play_status_pin->IsConnected();
        m_bar_pin = Pin(kBar);
        m_bar_connected = m_bar_pin->IsConnected();
        m_beat_pin = Pin(kBeat);
        m_beat_connected = m_beat_pin->IsConnected();
        SetProcessFunction(WBProcess<Module, &Module::SubProcessTransport>());
        m_time_pin = Pin(kTime);
        m_time_connected = m_time_pin->IsConnected();
        if (m_time_connected) m_time_pin->TransmitStatus(SampleClock(), PS_STREAMING);
        m_beat_fraction_pin = Pin(kBeatFraction);
        m_beat_fraction_connected = m_beat_fraction_pin->IsConnected();
        if (m_beat_fraction_connected)
            m_beat_fraction_pin->TransmitStatus(SampleClock(), PS_STREAMING);
    }

    void SubProcessTransport(int32_t offset, int32_t count) {
        if (count <= 0) return;
        // Every call reads the record, which describes the call's first
        // sample: an instance whose first call starts inside a block sees
        // the transport there, and the pieces of a cut block start their
        // ramps from the host's own position.
        if (const auto *info = reinterpret_cast<const WBTimeInfo *>(CallHost(
                HC_GET_TIME_INFO, 0, WB_TIME_PPQ_VALID | WB_TIME_TEMPO_VALID | WB_TIME_SIG_VALID)))
            ReadTransport(*info);

        Ramps(offset, count);
        Hold(m_tempo_countdown, m_tempo_out, m_tempo_value, offset, count);
        Hold(m_play_countdown, m_play_status_out, m_play_value, offset, count);
        Hold(m_bar_countdown, m_bar_out, m_bar_value, offset, count);
        Hold(m_beat_countdown, m_beat_out, m_beat_value, offset, count);
    }

private:
    // Beat: Fraction and Time(s), one multiply-add per sample each; one loop
    // for both so the two running sums overlap.
    void Ramps(int32_t offset, int32_t count) {
        double x = m_beat_pos - m_last_whole_beat, t = m_sample_pos;
        const double x_inc = m_beat_inc, t_inc = m_time_inc;
        const double factor = m_time_factor;
        float *fraction = m_beat_fraction_out + offset;
        float *time = m_time_out + offset;
        if (m_beat_fraction_connected && m_time_connected) {
            for (int32_t k = 0; k < count; ++k, x += x_inc, t += t_inc) {
                fraction[k] = static_cast<float>(x * 0.1);
                time[k] = static_cast<float>(t * factor);
            }
        } else if (m_beat_fraction_connected) {
            for (int32_t k = 0; k < count; ++k, x += x_inc)
                fraction[k] = static_cast<float>(x * 0.1);
        } else if (m_time_connected) {
            for (int32_t k = 0; k < count; ++k, t += t_inc)
                time[k] = static_cast<float>(t * factor);
        }
        if (m_beat_fraction_connected) m_beat_pos = x + m_last_whole_beat;
        if (m_time_connected) m_sample_pos = t;
    }

    void ReadTransport(const WBTimeInfo &info) {
        const double tempo = info.tempo == 0.0 ? 120.0 : info.tempo;
        const int32_t numerator = info.timeSigNumerator == 0 ? 4 : info.timeSigNumerator;
        const int32_t denominator = info.timeSigDenominator == 0 ? 4 : info.timeSigDenominator;
        m_sample_pos = info.samplePos;

        if (m_tempo_connected && tempo != m_last_tempo) {
            m_last_tempo = tempo;
            m_tempo_value = static_cast<float>(tempo * 0.1);
            m_tempo_countdown = m_block;
            m_tempo_pin->TransmitStatus(SampleClock(), PS_CHANGED);
        }
        const float play = (info.flags & WB_TIME_PLAYING) ? 1.0f : 0.0f;
        if (play != m_play_value) {
            m_play_value = play;
            if (m_play_status_connected) {
                m_play_countdown = m_block;
                m_play_status_pin->TransmitStatus(SampleClock(), PS_CHANGED);
            }
        }
        // The beat position advances by tempo / 60 beats of a quarter, so
        // by tempo * denominator / 240 beats of the signature's unit, per
        // second: the fraction ramps on from one block to the next.
        if (m_play_value == 1.0f) {
            m_beat_inc = tempo * denominator / (240.0 * static_cast<double>(m_rate));
            m_time_inc = 1.0f;
        } else {
            m_beat_inc = 0.0;
            m_time_inc = 0.0f;
        }
        m_beat_pos = denominator * info.ppqPos * 0.25;
        // Truncations as the hardware gives them: out of range is INT32_MIN.
        const int32_t whole = wb::TruncToInt32(std::floor(m_beat_pos));
        if (whole == m_last_whole_beat) return;
        m_last_whole_beat = whole;
        // 32-bit integer arithmetic, wrapping as the hardware does.
        m_beat_number = static_cast<int32_t>(static_cast<uint32_t>(whole) +
                                             static_cast<uint32_t>(m_bar_start_offset) *
                                                 static_cast<uint32_t>(numerator));
        const double bar = std::floor(m_beat_number / numerator);
        if (m_beat_connected) {
            const double beat =
                m_beat_output_mode == 1 ? m_beat_number - bar * numerator : m_beat_number;
            m_beat_value = static_cast<float>(beat * 0.1 + 0.1);
            m_beat_countdown = m_block;
            m_beat_pin->TransmitStatus(SampleClock(), PS_CHANGED);
        }
        const int32_t bar_number = wb::TruncToInt32(bar);
        if (m_bar_connected && bar_number != m_last_bar) {
            m_last_bar = bar_number;
            m_bar_value = static_cast<float>(bar * 0.1 + 0.1);
            m_bar_countdown = m_block;
            m_bar_pin->TransmitStatus(SampleClock(), PS_CHANGED);
        }
    }

    // A slowly changing output is filled for one block after its change.
    static void Hold(int32_t &countdown, float *out, float value, int32_t offset, int32_t count) {
        if (countdown < 0) return;
        countdown = countdown >= count ? countdown - count : -1;
        std::fill(out + offset, out + offset + count, value);
    }
};

} // namespace

// ------------------------------------------------------------------ exports

extern const WBDeliverable wb_deliverable = WBStandardDeliverable<Module>(
    "QZ_Host_Position", "HOST_POS_INFO_QZ2003a",
    "QZ Host Position, version 2.0\n"
    "Outputs: Play Status, Tempo/BPM, BAR, BEAT, Beat: Fraction, Time(s).\n"
    "Provides the host's playback position; supports any time signature.\n"
    "Bar Start Offset: set it to match a host that offsets its first bar, so that\n"
    "BAR and BEAT agree with the host's display.\n"
    "BAR, BEAT: bar and beat numbers.  Beat: Fraction slides between 0 and 1.\n"
    "Time(s): active time in seconds.\n"
    "Beat Output Mode: Track, the beat number within the song; Bar, within each bar.\n"
    "Fewer connected outputs cost less processing; Beat: Fraction and Time(s) the most.\n"
    "By QZ. Free to use in any patch, commercial or not; no warranty.",
    0x50485A51); // "QZHP"
