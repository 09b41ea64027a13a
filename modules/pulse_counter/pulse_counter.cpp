// Pulse counter: counts rising edges of a pulse train or oscillator into an
// index (position - 1) that drives switch and choice modules directly.  The
// index runs from Start to End forward, back, back and forth either way, or
// at random.  A sample is positive when its sign bit is clear and its other
// bits are not all zero (so +0.0 is not, and neither is any negative value);
// an edge is a positive sample after a non-positive one, carried across
// calls.  Every edge is reported at its own sample clock with the index held
// at that moment.
#include "WBDeliverable.h"
#include "pins.h"

#include <cmath>
#include <cstring>

namespace {

using namespace wb::pulse_counter_pins;
enum class Order { Forward, Back, BackAndForth, Random };

constexpr uint32_t kBuiltInSeed = 0x10203040; // 270544960

constexpr bool Positive(uint32_t bits) { return static_cast<int32_t>(bits) > 0; }

constexpr const char kPositions[] =
    "1=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,"
    "33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63,"
    "64";

// The low 32 bits of trunc(v * k), the product formed exactly: v's 24-bit
// significand times k fits in 64 bits.  Out of the 64-bit range (and NaN or
// infinity) the truncating conversion's indefinite value, whose low bits
// are 0.
uint32_t ExactProductLow32(float v, uint32_t k) {
    if (!std::isfinite(v)) return 0;
    int exp = 0;
    const float frac = std::frexp(v, &exp); // v = frac * 2^exp, |frac| in [0.5, 1)
    const auto m = static_cast<int64_t>(std::ldexp(frac, 24));      // exact
    const uint64_t mag = static_cast<uint64_t>(m < 0 ? -m : m) * k; // < 2^56
    const int shift = exp - 24;
    uint64_t q;
    if (shift >= 0) {
        if (shift >= 63 || (mag >> (63 - shift)) != 0) return 0; // |product| >= 2^63
        q = mag << shift;
    } else {
        q = shift <= -64 ? 0 : mag >> -shift; // toward zero
    }
    return static_cast<uint32_t>(m < 0 ? 0 - q : q);
}

class Module final : public WBModule_base {
    // State: the pins' variables and what the module keeps between calls.
    float *m_in = nullptr;
    float *m_seed_ratio = nullptr;
    int16_t m_start = 0, m_end = 0, m_reset = 0, m_mode = 0, m_active = 0;
    int16_t m_index = -1; // the output: position - 1
    int16_t m_low = 0, m_high = 0;
    float m_range = 0.0f;    // End - Start
    int16_t m_direction = 0; // +1 or -1 in the back-and-forth orders
    uint32_t m_random = 0;
    uint32_t m_prev = 0; // raw bits of the last input sample
    int32_t m_input_status = PS_STATIC;
    wb::SleepTimer m_sleep; // armed while the outputs are settled
    int32_t m_block = 0;    // block size at Open, samples
    WBPin *m_index_pin = nullptr;

public:
    Module(HostCallback callback, void *host_data) : WBModule_base(callback, host_data) {}
    ~Module() override = default;

    bool GetPinProperties(int32_t index, WBPinProperties *p) override {
        const wb::PinDeclaration pins[] = {
            {kIn, &m_in, DR_IN, DT_FSAMPLE, "Pulse/Osc In"},
            {kStart, &m_start, DR_IN, DT_ENUM, "Start", "1", kPositions},
            {kEnd, &m_end, DR_IN, DT_ENUM, "End", "8", kPositions},
            {kReset, &m_reset, DR_IN, DT_ENUM, "Reset (to)", "0", kPositions},
            {kMode, &m_mode, DR_IN, DT_ENUM, "Mode", "0", "Forward,Back,Fwd+Back,Back+Fwd,Random"},
            {kIndex, &m_index, DR_OUT, DT_ENUM, "Index:Count"},
            {kActive, &m_active, DR_IN, DT_ENUM, "Active", "0", "OFF,ON"},
            {kSeedRatio, &m_seed_ratio, DR_IN, DT_FSAMPLE, "Random Seed (ratio)", "1.0"},
        };
        return wb::Declare<kPinCount>(pins, index, p);
    }

    void Open() override {
        WBModule_base::Open();
        m_block = BlockSize();
        m_random = kBuiltInSeed;
        SetProcessFunction(WBProcess<Module, &Module::Process<Order::Forward>>());
        m_index_pin = FindPin(kIndex);
        m_prev = 0xFFFFFFFFu; // not positive: a positive first sample is an edge
        m_index = -1;
        m_start = -1;
        m_end = 1;
    }

    void PinStatusChanged(WBPin *pin) override {
        switch (pin->Index()) {
        case kIn: m_input_status = pin->Status(); break;
        case kStart:
            m_low = static_cast<int16_t>(m_start - 1);
            m_range = static_cast<float>(m_end - m_start);
            break;
        case kEnd:
            m_high = static_cast<int16_t>(m_end - 1);
            m_range = static_cast<float>(m_end - m_start);
            break;
        case kReset:
            if (m_reset > 0) {
                m_index = static_cast<int16_t>(m_reset - 1);
                m_random = kBuiltInSeed;
            }
            break;
        case kMode: SelectOrder(); break;
        case kActive:
            if (m_active == 0) {
                m_index = -1;
                m_prev = 1; // the smallest positive value: it must fall before the next edge
            }
            break;
        case kSeedRatio: m_random = ExactProductLow32(pin->GetValue(), 10u * kBuiltInSeed); break;
        default: break;
        }
        m_sleep.Arm(!(m_input_status == PS_STREAMING && m_active != 0));
        m_sleep.Restart(int64_t{m_block} + 1);
    }

    template <Order O>
    void Process(int32_t start, int32_t n) {
        if (n <= 0) return;
        if (m_sleep.CountOff(n)) CallHost(HC_SLEEP);
        if (m_active == 0) return;
        const float *in = m_in + start;
        uint32_t prev = m_prev;
        uint32_t clock = 0;
        bool clock_known = false; // asked of the host at the first edge only
        for (int32_t k = 0; k < n; ++k) {
            uint32_t bits;
            std::memcpy(&bits, in + k, sizeof bits);
            if (Positive(bits) && !Positive(prev)) {
                if (!clock_known) {
                    clock = SampleClock();
                    clock_known = true;
                }
                Step<O>(clock + static_cast<uint32_t>(k));
            }
            prev = bits;
        }
        m_prev = prev;
    }

private:
    template <Order O>
    void Step(uint32_t clock) {
        if constexpr (O == Order::Forward) {
            Report(clock);
            m_index = static_cast<int16_t>(m_index + 1);
            if (m_index > m_high) m_index = m_low;
        } else if constexpr (O == Order::Back) {
            Report(clock);
            m_index = static_cast<int16_t>(m_index - 1);
            if (m_index < m_low) m_index = m_high;
        } else if constexpr (O == Order::BackAndForth) {
            Report(clock);
            if ((m_direction >= 0 && m_index >= m_high) || (m_direction < 0 && m_index <= m_low))
                m_direction = static_cast<int16_t>(-m_direction);
            m_index = static_cast<int16_t>(m_index + m_direction);
        } else {
            m_random = m_random * 196314165u + 907633515u;
            // Every step is exact in double; the rounding is to even.
            const double u =
                static_cast<double>(static_cast<int32_t>(m_random)) / 4294967296.0 + 0.5;
            const double at = std::nearbyint(u * m_range + m_low);
            m_index = static_cast<int16_t>(static_cast<int32_t>(at));
            Report(clock);
        }
    }

    void Report(uint32_t clock) {
        if (m_index_pin) m_index_pin->TransmitStatus(clock, PS_CHANGED);
    }

    template <Order O>
    void Use(int16_t index, int16_t direction) {
        m_index = index;
        m_direction = direction;
        SetProcessFunction(WBProcess<Module, &Module::Process<O>>());
    }

    void SelectOrder() {
        switch (m_mode) {
        case 0: Use<Order::Forward>(m_low, 1); break;
        case 1: Use<Order::Back>(m_high, -1); break;
        case 2: Use<Order::BackAndForth>(m_low, 1); break;
        case 3: Use<Order::BackAndForth>(m_high, -1); break;
        case 4: SetProcessFunction(WBProcess<Module, &Module::Process<Order::Random>>()); break;
        default: break;
        }
    }
};

} // namespace

// ------------------------------------------------------------------ exports

extern const WBDeliverable wb_deliverable = WBStandardDeliverable<Module>(
    "QZ_Counter_Indexing", "Pulse_Count_IDX_QZ2004",
    "QZ Counter Indexing: pulse and oscillator counter with indexing output, version 2.0\n"
    "Counts pulses or oscillator cycles; its output directly controls switch and choice modules.\n"
    "Features a start and end range, five counting orders, reset and reseeding.\n"
    "By QZ. Free to use in any patch, commercial or not; no warranty.",
    0x43505A51); // "QZPC"
