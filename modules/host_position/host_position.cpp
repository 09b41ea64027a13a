// Host position: once per block, the host's transport record becomes six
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

using namespace host_position_pins;

class Module final : public WBModule_base {
public:
    Module(HostCallback callback, void *host_data) : WBModule_base(callback, host_data) {}
    ~Module() override = default;

    bool GetPinProperties(int32_t index, WBPinProperties *p) override {
        const wb::PinDeclaration pins[] = {
            {kBarStartOffset, &m_barStartOffset, DR_IN, DT_ENUM, "Bar Start Offset", "0",
             "-4=-4,-3,-2,-1,0,1,2,3,4"},
            {kPlayStatus, &m_playStatusOut, DR_OUT, DT_FSAMPLE, "Play Status"},
            {kTempo, &m_tempoOut, DR_OUT, DT_FSAMPLE, "Tempo/BPM"},
            {kBar, &m_barOut, DR_OUT, DT_FSAMPLE, "BAR"},
            {kBeat, &m_beatOut, DR_OUT, DT_FSAMPLE, "BEAT"},
            {kBeatFraction, &m_beatFractionOut, DR_OUT, DT_FSAMPLE, "Beat: Fraction"},
            {kTime, &m_timeOut, DR_OUT, DT_FSAMPLE, "Time(s)"},
            {kBeatOutputMode, &m_beatOutputMode, DR_IN, DT_ENUM, "Beat Output Mode", "0",
             "Track,Bar"},
        };
        return wb::Declare<kPinCount>(pins, index, p);
    }

    void Open() override {
        WBModule_base::Open();
        m_blockSize = BlockSize();
        m_sampleRate = SampleRate();
        m_timeFactor = 0.1 / static_cast<double>(m_sampleRate);
        m_tempoCountdown = m_playCountdown = m_barCountdown = m_beatCountdown = m_blockSize;
        m_tempoValue = 0.0f;
        m_playValue = -100.0f;
        m_barValue = 0.0f;
        m_beatValue = 0.0f;
        m_lastTempo = -100.0;
        m_beatPos = 0.0;
        m_beatNumber = -100.0;
        m_beatInc = 0.0;
        m_samplePos = 0.0;
        m_timeInc = 0.0f;
        m_lastWholeBeat = m_lastBar = -100;
        if (PinCount() < kPinCount) return; // a host with too few pins gets nothing
        m_tempoPin = Pin(kTempo);
        m_tempoConnected = m_tempoPin->IsConnected();
        m_playStatusPin = Pin(kPlayStatus);
        m_playStatusConnected = m_playStatusPin->IsConnected();
        m_barPin = Pin(kBar);
        m_barConnected = m_barPin->IsConnected();
        m_beatPin = Pin(kBeat);
        m_beatConnected = m_beatPin->IsConnected();
        SetProcessFunction(WBProcess<Module, &Module::SubProcessTransport>());
        m_timePin = Pin(kTime);
        m_timeConnected = m_timePin->IsConnected();
        if (m_timeConnected) m_timePin->TransmitStatus(SampleClock(), PS_STREAMING);
        m_beatFractionPin = Pin(kBeatFraction);
        m_beatFractionConnected = m_beatFractionPin->IsConnected();
        if (m_beatFractionConnected) m_beatFractionPin->TransmitStatus(SampleClock(), PS_STREAMING);
    }

    void SubProcessTransport(int32_t offset, int32_t count) {
        if (count <= 0) return;
        // The time info gives the block's start: a later piece of the same
        // block (the host cut it at an event) carries the ramps on.
        if (offset != 0) {
        } else if (const auto *info = reinterpret_cast<const WBTimeInfo *>(
                       CallHost(HC_GET_TIME_INFO, 0,
                                WB_TIME_PPQ_VALID | WB_TIME_TEMPO_VALID | WB_TIME_SIG_VALID)))
            ReadTransport(*info);

        Ramps(offset, count);
        Hold(m_tempoCountdown, m_tempoOut, m_tempoValue, offset, count);
        Hold(m_playCountdown, m_playStatusOut, m_playValue, offset, count);
        Hold(m_barCountdown, m_barOut, m_barValue, offset, count);
        Hold(m_beatCountdown, m_beatOut, m_beatValue, offset, count);
    }

private:
    // Beat: Fraction and Time(s), one multiply-add per sample each; one loop
    // for both so the two running sums overlap.
    void Ramps(int32_t offset, int32_t count) {
        double x = m_beatPos - m_lastWholeBeat, t = m_samplePos;
        const double x_inc = m_beatInc, t_inc = m_timeInc;
        const double factor = m_timeFactor;
        float *fraction = m_beatFractionOut + offset;
        float *time = m_timeOut + offset;
        if (m_beatFractionConnected && m_timeConnected) {
            for (int32_t k = 0; k < count; ++k, x += x_inc, t += t_inc) {
                fraction[k] = static_cast<float>(x * 0.1);
                time[k] = static_cast<float>(t * factor);
            }
        } else if (m_beatFractionConnected) {
            for (int32_t k = 0; k < count; ++k, x += x_inc)
                fraction[k] = static_cast<float>(x * 0.1);
        } else if (m_timeConnected) {
            for (int32_t k = 0; k < count; ++k, t += t_inc)
                time[k] = static_cast<float>(t * factor);
        }
        if (m_beatFractionConnected) m_beatPos = x + m_lastWholeBeat;
        if (m_timeConnected) m_samplePos = t;
    }

    void ReadTransport(const WBTimeInfo &info) {
        const double tempo = info.tempo == 0.0 ? 120.0 : info.tempo;
        const int32_t numerator = info.timeSigNumerator == 0 ? 4 : info.timeSigNumerator;
        const int32_t denominator = info.timeSigDenominator == 0 ? 4 : info.timeSigDenominator;
        m_samplePos = info.samplePos;
        const uint32_t now = SampleClock();

        if (m_tempoConnected && tempo != m_lastTempo) {
            m_lastTempo = tempo;
            m_tempoValue = static_cast<float>(tempo * 0.1);
            m_tempoCountdown = m_blockSize;
            m_tempoPin->TransmitStatus(now, PS_CHANGED);
        }
        const float play = (info.flags & WB_TIME_PLAYING) ? 1.0f : 0.0f;
        if (play != m_playValue) {
            m_playValue = play;
            if (m_playStatusConnected) {
                m_playCountdown = m_blockSize;
                m_playStatusPin->TransmitStatus(now, PS_CHANGED);
            }
        }
        // The beat position advances by tempo / 60 beats of a quarter, so
        // by tempo * denominator / 240 beats of the signature's unit, per
        // second: the fraction ramps on from one block to the next.
        if (m_playValue == 1.0f) {
            m_beatInc = tempo * denominator / (240.0 * static_cast<double>(m_sampleRate));
            m_timeInc = 1.0f;
        } else {
            m_beatInc = 0.0;
            m_timeInc = 0.0f;
        }
        m_beatPos = denominator * info.ppqPos * 0.25;
        // Truncations as the hardware gives them: out of range is INT32_MIN.
        const int32_t whole = wb::TruncToInt32(std::floor(m_beatPos));
        if (whole == m_lastWholeBeat) return;
        m_lastWholeBeat = whole;
        // 32-bit integer arithmetic, wrapping as the hardware does.
        m_beatNumber = static_cast<int32_t>(static_cast<uint32_t>(whole) +
                                            static_cast<uint32_t>(m_barStartOffset) *
                                                static_cast<uint32_t>(numerator));
        const double bar = std::floor(m_beatNumber / numerator);
        if (m_beatConnected) {
            const double beat =
                m_beatOutputMode == 1 ? m_beatNumber - bar * numerator : m_beatNumber;
            m_beatValue = static_cast<float>(beat * 0.1 + 0.1);
            m_beatCountdown = m_blockSize;
            m_beatPin->TransmitStatus(now, PS_CHANGED);
        }
        const int32_t bar_number = wb::TruncToInt32(bar);
        if (m_barConnected && bar_number != m_lastBar) {
            m_lastBar = bar_number;
            m_barValue = static_cast<float>(bar * 0.1 + 0.1);
            m_barCountdown = m_blockSize;
            m_barPin->TransmitStatus(now, PS_CHANGED);
        }
    }

    // A slowly changing output is filled for one block after its change.
    static void Hold(int32_t &countdown, float *out, float value, int32_t offset, int32_t count) {
        if (countdown < 0) return;
        countdown = countdown >= count ? countdown - count : -1;
        std::fill(out + offset, out + offset + count, value);
    }

    float *m_tempoOut = nullptr, *m_playStatusOut = nullptr, *m_barOut = nullptr;
    float *m_beatOut = nullptr, *m_beatFractionOut = nullptr, *m_timeOut = nullptr;
    float m_tempoValue = 0.0f; // tempo x 0.1
    float m_playValue = 0.0f;  // 1.0 while playing
    float m_barValue = 0.0f;   // (bar + 1) x 0.1
    float m_beatValue = 0.0f;  // (beat + 1) x 0.1
    double m_lastTempo = 0.0;
    double m_beatPos = 0.0;    // beats of the signature's unit
    double m_beatNumber = 0.0; // whole beat plus the offset in beats
    double m_beatInc = 0.0;    // beat per sample
    double m_samplePos = 0.0;  // samples
    float m_timeInc = 0.0f;
    int32_t m_lastWholeBeat = 0, m_lastBar = 0;
    int32_t m_tempoCountdown = 0, m_playCountdown = 0, m_barCountdown = 0, m_beatCountdown = 0;
    int32_t m_blockSize = 0;
    float m_sampleRate = 44100.0f;
    double m_timeFactor = 0.1 / 44100.0; // Time(s) per sample, in stream units (volts / 10)
    WBPin *m_tempoPin = nullptr, *m_playStatusPin = nullptr, *m_barPin = nullptr;
    WBPin *m_beatPin = nullptr, *m_beatFractionPin = nullptr, *m_timePin = nullptr;
    bool m_tempoConnected = false, m_playStatusConnected = false, m_barConnected = false;
    bool m_beatConnected = false, m_beatFractionConnected = false, m_timeConnected = false;
    int16_t m_barStartOffset = 0; // -4 .. 4
    int16_t m_beatOutputMode = 0; // 0 Track, 1 Bar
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
