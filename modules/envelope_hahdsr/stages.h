// The envelope's stage machine: Idle, Release, Hold1, Attack, Hold2, Decay
// and Sustain, one function each, over one call's samples.
//
// It moves an unshaped level along straight ramps and writes
// shape(level) x Volume (the contour C gives the shapes).  Stage lengths
// are Time x (Time Scaler x 100 x rate) samples from the call's first
// sample, worked out when a stage starts; a length of 0 takes no sample,
// so several stages can pass on one sample, and a rule that enters another
// stage does not use up the sample.  Every stage entry is reported through
// `report(k, status)` with the sample it happened on (under Fast Gate only
// the first trigger's).  Everything is inlined into the contour's process
// routine, so the level, counter, increment and position stay in registers.
#pragma once

#include "contours.h"
#include "wb_abi.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace wb::envelope {

enum Stage : int32_t {
    ES_IDLE = 0,
    ES_RELEASE = 1,
    ES_HOLD1 = 2,
    ES_ATTACK = 3,
    ES_HOLD2 = 4,
    ES_DECAY = 5,
    ES_SUSTAIN = 6
};

// High when the sign bit is clear and the value is not zero.
inline bool High(const float &sample) {
    int32_t bits;
    std::memcpy(&bits, &sample, sizeof bits);
    return bits > 0;
}

// First index in [k, n) whose gate is low (kWantHigh) or high (!kWantHigh),
// or n.  Scans 16 samples at a time: one signed compare per sample, OR-ed
// (plain SSE2 compares and ORs), so Idle and Sustain cost about a plain loop.
template <bool kWantHigh>
inline int32_t GateRunEnd(const float *gate, int32_t k, int32_t n) {
    while (k + 16 <= n) {
        int32_t other = 0; // any sample of the other state among the 16
        for (int32_t j = k; j < k + 16; ++j) {
            int32_t bits;
            std::memcpy(&bits, gate + j, sizeof bits);
            other |= kWantHigh ? (bits <= 0) : (bits > 0);
        }
        if (other) break;
        k += 16;
    }
    while (k < n && High(gate[k]) == kWantHigh) ++k;
    return k;
}

// Sustain from k while the gate stays high: out = shape(sustain) x volume,
// the gate tested 64 samples at a time in the same pass; answers where the
// gate fell, or n.  Compiled for the widest vectors the processor has.
template <class C>
#if defined(__linux__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
int32_t
SustainRun(const float *__restrict gate, const float *__restrict sustain,
           const float *__restrict volume, float *__restrict out, int32_t k, int32_t n) {
    for (; k + 64 <= n; k += 64) {
        int32_t low = 0;
        for (int32_t j = k; j < k + 64; ++j) {
            int32_t bits;
            std::memcpy(&bits, gate + j, sizeof bits);
            low |= bits <= 0;
        }
        if (low) break;
        for (int32_t j = k; j < k + 64; ++j) out[j] = C::Decay(sustain[j]) * volume[j];
    }
    for (; k < n && High(gate[k]); ++k) out[k] = C::Decay(sustain[k]) * volume[k];
    return k;
}

// The pins' variables: the host writes each buffer's address into them.
struct StageIo {
    float *gate = nullptr, *volume = nullptr, *sustain = nullptr;
    float *hold1 = nullptr, *attack = nullptr, *hold2 = nullptr, *decay = nullptr;
    float *release = nullptr; // times, seconds / 10
    float *time_scaler = nullptr;
    float *out = nullptr;
};

// What carries over from one call to the next.
struct StageState {
    float level = 0.0f;     // unshaped level, 0..1 in normal use
    float increment = 0.0f; // level change per sample on a ramp
    float counter = 0.0f;   // Hold: samples left; ramps: length in samples
    int32_t stage = ES_RELEASE;
};

struct StageSettings {
    bool fast_gate;         // report only the first trigger's stage
    bool pick_up;           // ReTrigger Mode PickUp: a new trigger keeps the level
    bool sustain_streaming; // the inputs' statuses, for the reported ones
    bool volume_streaming;
};

#define WB_STAGE_INLINE [[gnu::always_inline]] inline

// One call from sample s0 of every buffer.  `Reporter` is called as
// report(k, status) and answers whether it reported.  Everything is held by
// value, so nothing of the machine needs memory while it runs.
template <class C, class Reporter>
class Stages {
public:
    Stages(const StageIo &io, int32_t s0, float rate_factor, const StageState &state,
           StageSettings settings, Reporter report)
        : m_io(io), m_s0(s0), m_rate_factor(rate_factor), m_set(settings), m_report(report),
          m_gate(io.gate + s0), m_volume(io.volume + s0), m_sustain(io.sustain + s0),
          m_out(io.out + s0), m_level(state.level), m_increment(state.increment),
          m_counter(state.counter), m_stage(state.stage) {}

    WB_STAGE_INLINE void Run(int32_t count) {
        m_count = count;
        while (m_k < m_count) {
            switch (m_stage) {
            case ES_IDLE: Idle(); break;
            case ES_RELEASE: Release(); break;
            case ES_HOLD1: Hold1(); break;
            case ES_ATTACK: Attack(); break;
            case ES_HOLD2: Hold2(); break;
            case ES_DECAY: Decay(); break;
            case ES_SUSTAIN: Sustain(); break;
            default: m_stage = ES_IDLE; break;
            }
        }
    }

    StageState State() const { return {m_level, m_increment, m_counter, m_stage}; }
    // The status last reported this call, or -1 for none.
    int32_t LastReport() const { return m_last_report; }

private:
    WB_STAGE_INLINE float Length(const float *time) const {
        return time[m_s0] * (m_io.time_scaler[m_s0] * m_rate_factor);
    }
    WB_STAGE_INLINE void Report(int32_t status) {
        if (m_report(m_k, status)) m_last_report = status;
    }
    WB_STAGE_INLINE void ReportUnlessFast(int32_t status) {
        if (!m_set.fast_gate) Report(status);
    }

    WB_STAGE_INLINE void EnterHold1(bool from_idle) {
        m_counter = Length(m_io.hold1);
        if (!m_set.pick_up) m_level = 0.0f;
        m_stage = ES_HOLD1;
        const bool moving = m_set.volume_streaming && m_level != 0.0f;
        if (from_idle)
            Report(m_set.fast_gate || moving ? PS_STREAMING : PS_CHANGED);
        else
            ReportUnlessFast(moving ? PS_STREAMING : PS_CHANGED);
    }
    WB_STAGE_INLINE void EnterRelease(bool from_attack) {
        if (from_attack) m_level = C::AttackEnd(m_level);
        m_counter = Length(m_io.release);
        if (m_counter == 0.0f) {
            m_level = 0.0f;
            m_increment = 0.0f;
        } else {
            m_increment = -(m_level / m_counter);
            if (m_increment == 0.0f) m_increment = -1.0f;
        }
        m_stage = ES_RELEASE;
        ReportUnlessFast(PS_STREAMING);
    }
    WB_STAGE_INLINE void EnterIdle() {
        m_level = 0.0f;
        m_increment = 0.0f;
        m_stage = ES_IDLE;
        ReportUnlessFast(PS_CHANGED);
    }
    WB_STAGE_INLINE void EnterSustain() {
        m_level = m_sustain[m_k];
        m_stage = ES_SUSTAIN;
        ReportUnlessFast(m_set.sustain_streaming || m_set.volume_streaming ? PS_STREAMING
                                                                           : PS_CHANGED);
    }

    // Silence until the gate rises.
    WB_STAGE_INLINE void Idle() {
        const int32_t end = GateRunEnd<false>(m_gate, m_k, m_count);
        std::fill(m_out + m_k, m_out + end, 0.0f);
        m_k = end;
        if (m_k < m_count) EnterHold1(true);
    }
    // The ramp and hold loops work on local copies of the position and the
    // level, stored back where they leave: kept in members, the compiler
    // tracked them through memory in some contours' routines (half speed).

    // Down to 0, unless the gate rises again first.
    WB_STAGE_INLINE void Release() {
        int32_t k = m_k;
        float level = m_level;
        const float increment = m_increment;
        auto ended = [](float l) { return l <= 0.0f; };
        auto shaped = [](float l) { return C::Decay(l); };
        for (; k + kGroup <= m_count && RampGroup<false>(k, level, increment, ended, shaped);)
            k += kGroup;
        for (; k < m_count; ++k) {
            if (High(m_gate[k])) return Leave(k, level), EnterHold1(false);
            level += increment;
            if (level <= 0.0f) return Leave(k, level), EnterIdle();
            m_out[k] = C::Decay(level) * m_volume[k];
        }
        Leave(k, level);
    }
    // A hold from m_k: counts its length down while the gate stays high,
    // writing held(k).  Answers true where the length ran out (m_k there);
    // false at the call's end, or where the gate fell and the release began.
    template <class Held>
    WB_STAGE_INLINE bool HoldRun(Held held) {
        int32_t k = m_k;
        float counter = m_counter;
        for (; k < m_count; ++k) {
            if (!High(m_gate[k])) return Leave(k, m_level, counter), EnterRelease(false), false;
            counter -= 1.0f;
            if (counter < 0.0f) return m_k = k, true;
            m_out[k] = held(k);
        }
        Leave(k, m_level, counter);
        return false;
    }
    // The level holds (shaped as a decay) for Hold1's length.
    WB_STAGE_INLINE void Hold1() {
        const float shaped = C::Decay(m_level);
        if (!HoldRun([&](int32_t k) { return shaped * m_volume[k]; })) return;
        m_level = C::AttackStart(m_level);
        m_counter = Length(m_io.attack);
        if (m_counter == 0.0f) {
            m_increment = 0.0f;
            m_level = 1.0f;
        } else {
            m_increment = 1.0f / m_counter;
        }
        m_stage = ES_ATTACK;
        ReportUnlessFast(PS_STREAMING);
    }
    // Up to 1 on the attack shape.
    WB_STAGE_INLINE void Attack() {
        int32_t k = m_k;
        float level = m_level;
        const float increment = m_increment;
        auto ended = [](float l) { return l >= 1.0f; };
        auto shaped = [](float l) { return C::Attack(l); };
        for (; k + kGroup <= m_count && RampGroup<true>(k, level, increment, ended, shaped);)
            k += kGroup;
        for (; k < m_count; ++k) {
            if (!High(m_gate[k])) return Leave(k, level), EnterRelease(true);
            level += increment;
            if (level >= 1.0f) {
                Leave(k, 1.0f, Length(m_io.hold2));
                m_stage = ES_HOLD2;
                return ReportUnlessFast(m_set.volume_streaming ? PS_STREAMING : PS_CHANGED);
            }
            m_out[k] = C::Attack(level) * m_volume[k];
        }
        Leave(k, level);
    }
    // Full level for Hold2's length.
    WB_STAGE_INLINE void Hold2() {
        if (!HoldRun([&](int32_t k) { return m_volume[k]; })) return;
        m_counter = Length(m_io.decay);
        const float s = m_sustain[m_k];
        if (m_counter == 0.0f) {
            m_level = s;
            m_increment = 0.0f;
        } else {
            m_increment = (s - 1.0f) / m_counter;
        }
        m_stage = ES_DECAY;
        ReportUnlessFast(PS_STREAMING);
    }
    // Down to the Sustain level.
    WB_STAGE_INLINE void Decay() {
        int32_t k = m_k;
        float level = m_level;
        const float increment = m_increment;
        for (; k < m_count; ++k) {
            if (!High(m_gate[k])) return Leave(k, level), EnterRelease(false);
            level += increment;
            if (level <= m_sustain[k]) return Leave(k, level), EnterSustain();
            m_out[k] = C::Decay(level) * m_volume[k];
        }
        Leave(k, level);
    }
    // kGroup samples of a ramp from k in one step where none of them ends
    // it: the levels are added one after another as in the loop, and the
    // gate and end tests of the group are taken together, with one branch
    // instead of two a sample.  Answers false, with nothing written, where
    // a sample of the group would end the ramp: the sample-by-sample loop
    // then takes the group.  (Decay's end moves with the Sustain input; its
    // own loop measured faster.)
    static constexpr int32_t kGroup = 4;
    template <bool kGateHigh, class Ended, class Shaped>
    WB_STAGE_INLINE bool RampGroup(int32_t k, float &level, float increment, Ended ended,
                                   Shaped shaped) {
        float l[kGroup];
        float x = level;
        for (int32_t j = 0; j < kGroup; ++j) {
            x += increment;
            l[j] = x;
        }
        // Integers, not bools: one test for the whole group, no branch per sample.
        unsigned stop = 0;
        for (int32_t j = 0; j < kGroup; ++j)
            stop |= unsigned(High(m_gate[k + j]) != kGateHigh) | unsigned(ended(l[j]));
        if (stop != 0) return false;
        for (int32_t j = 0; j < kGroup; ++j) m_out[k + j] = shaped(l[j]) * m_volume[k + j];
        level = x;
        return true;
    }
    WB_STAGE_INLINE void Leave(int32_t k, float level) {
        m_k = k;
        m_level = level;
    }
    WB_STAGE_INLINE void Leave(int32_t k, float level, float counter) {
        Leave(k, level);
        m_counter = counter;
    }
    // Follows the Sustain input while the gate is high.
    WB_STAGE_INLINE void Sustain() {
        m_k = SustainRun<C>(m_gate, m_sustain, m_volume, m_out, m_k, m_count);
        if (m_k < m_count) {
            m_level = m_sustain[m_k];
            EnterRelease(false);
        }
    }

    const StageIo &m_io;
    int32_t m_s0;
    float m_rate_factor; // 100 x sample rate
    StageSettings m_set;
    Reporter m_report;
    const float *m_gate, *m_volume, *m_sustain; // from s0
    float *m_out;
    float m_level, m_increment, m_counter;
    int32_t m_stage;
    int32_t m_k = 0, m_count = 0;
    int32_t m_last_report = -1;
};

#undef WB_STAGE_INLINE

} // namespace wb::envelope
