// Panner: places one signal between Left and Right under one of five pan
// laws and scales it by Volume under one of two volume laws.  Each of the
// ten law pairs is its own process function (one template instance); each
// has a per-sample variant, used while Pan or Volume streams, and a block
// variant that computes the two gains once per call.  All arithmetic is in
// double precision, rounded to float only when a sample is stored; no input
// is clamped, so pans beyond +-0.5 extend the laws.
#include "WBDeliverable.h"
#include "pins.h"

#include <cmath>

namespace {

using namespace wb::panner_pins;

enum class PanLaw { Balanced, Analogue, Peak1, Peak2, Peak3 };
enum class VolumeLaw { Linear, Analogue };

struct Factors {
    double left, right;
};

// Left and right factors of pan sample p; the Peak laws look at its sign
// bit, so -0.0 counts as negative.
template <PanLaw L>
inline Factors PanFactors(float p) {
    const double d = static_cast<double>(p) + 0.5;
    const double two_p = 2.0 * static_cast<double>(p);
    const bool negative = std::signbit(p);
    switch (L) {
    case PanLaw::Balanced: return {1.0 - d, d};
    case PanLaw::Analogue: return {(1.0 - d) + d * (1.0 - d), d + d * (1.0 - d)};
    case PanLaw::Peak1: return negative ? Factors{1.0, two_p + 1.0} : Factors{1.0 - two_p, 1.0};
    case PanLaw::Peak2:
        return negative ? Factors{1.0, (two_p + 1.0) * (two_p + 1.0)}
                        : Factors{(1.0 - two_p) * (1.0 - two_p), 1.0};
    case PanLaw::Peak3:
        return negative ? Factors{1.0, 1.0 - two_p * two_p} : Factors{1.0 - two_p * two_p, 1.0};
    }
    return {0.0, 0.0};
}

// The block variant's loop: double products, rounded once when stored.
// Buffers apart (the usual case) take a loop the compiler may reorder
// freely; buffers a host shares between pins take the plain one.
void ScaleTwoApart(const float *__restrict x, float *__restrict left, float *__restrict right,
                   double gl, double gr, int32_t n) {
    for (int32_t k = 0; k < n; ++k) {
        left[k] = static_cast<float>(x[k] * gl);
        right[k] = static_cast<float>(x[k] * gr);
    }
}

inline bool Apart(const float *a, const float *b, int32_t n) { return a + n <= b || b + n <= a; }

void ScaleTwo(const float *x, float *left, float *right, double gl, double gr, int32_t n) {
    if (Apart(x, left, n) && Apart(x, right, n) && Apart(left, right, n)) {
        ScaleTwoApart(x, left, right, gl, gr, n);
        return;
    }
    for (int32_t k = 0; k < n; ++k) {
        left[k] = static_cast<float>(x[k] * gl);
        right[k] = static_cast<float>(x[k] * gr);
    }
}

template <VolumeLaw V>
inline double Level(float v) {
    const double dv = v;
    return V == VolumeLaw::Linear ? dv : dv * dv;
}

class Module final : public WBModule_base {
    // State: the pins' variables and what the module keeps between calls.
    float *m_in = nullptr;
    float *m_volume = nullptr;
    float *m_pan = nullptr;
    float *m_left = nullptr;
    float *m_right = nullptr;
    int16_t m_pan_mode = 0;
    int16_t m_volume_mode = 0;
    float m_audio_value = 0.0f;  // value at the last event; 1.0 while streaming
    float m_volume_value = 0.0f; // likewise
    bool m_audio_streaming = false, m_pan_streaming = false, m_volume_streaming = false;
    bool m_per_sample_gains = false; // Pan or Volume streams
    wb::SleepTimer m_sleep;          // armed while the outputs are settled
    int32_t m_block = 0;             // block size at Open, samples
    WBPin *m_left_pin = nullptr;
    WBPin *m_right_pin = nullptr;

public:
    Module(HostCallback callback, void *host_data) : WBModule_base(callback, host_data) {}
    ~Module() override = default;

    bool GetPinProperties(int32_t index, WBPinProperties *p) override {
        const wb::PinDeclaration pins[] = {
            {kAudioIn, &m_in, DR_IN, DT_FSAMPLE, "Audio_In", "0", nullptr, IO_HOST_HINT},
            {kVolume, &m_volume, DR_IN, DT_FSAMPLE, "Volume", "10.00"},
            {kPan, &m_pan, DR_IN, DT_FSAMPLE, "Pan +/-5", "0.00", "5,-5,5,-5"},
            {kLeft, &m_left, DR_OUT, DT_FSAMPLE, "Left"},
            {kRight, &m_right, DR_OUT, DT_FSAMPLE, "Right"},
            {kPanMode, &m_pan_mode, DR_IN, DT_ENUM, "Pan_Mode", "0",
             "Balanced,Analogue,Peak1,Peak2,Peak3"},
            {kVolumeMode, &m_volume_mode, DR_IN, DT_ENUM, "Volume Mode", "0", "Linear,Analogue"},
        };
        return wb::Declare<kPinCount>(pins, index, p);
    }

    void Open() override {
        WBModule_base::Open();
        m_block = BlockSize();
        m_left_pin = FindPin(kLeft);
        m_right_pin = FindPin(kRight);
    }

    void PinStatusChanged(WBPin *pin) override {
        const bool streaming = pin->Status() == PS_STREAMING;
        switch (pin->Index()) {
        case kAudioIn:
            m_audio_value = streaming ? 1.0f : pin->GetValue();
            m_audio_streaming = streaming;
            break;
        case kVolume:
            m_volume_value = streaming ? 1.0f : pin->GetValue();
            m_volume_streaming = streaming;
            break;
        case kPan: m_pan_streaming = streaming; break;
        case kPanMode:
        case kVolumeMode: SelectLaws(); break;
        default: break;
        }
        m_per_sample_gains = m_pan_streaming || m_volume_streaming;
        const float product = m_audio_value * m_volume_value;
        int32_t status = PS_CHANGED;
        if (!(product == 0.0f || std::isnan(product)) &&
            (m_audio_streaming || m_pan_streaming || m_volume_streaming))
            status = PS_STREAMING;
        if (m_left_pin) m_left_pin->TransmitStatus(SampleClock(), status);
        if (m_right_pin) m_right_pin->TransmitStatus(SampleClock(), status);
        m_sleep.Arm(status < PS_STREAMING);
        m_sleep.Restart(m_block);
    }

    template <PanLaw L, VolumeLaw V>
    void Process(int32_t start, int32_t n) {
        if (n <= 0) return;
        if (m_sleep.CountOff(n)) CallHost(HC_SLEEP);
        const float *x = m_in + start;
        float *left = m_left + start;
        float *right = m_right + start;
        if (m_per_sample_gains) {
            const float *v = m_volume + start;
            const float *p = m_pan + start;
            for (int32_t k = 0; k < n; ++k) {
                const double c = V == VolumeLaw::Linear ? static_cast<double>(x[k]) * v[k]
                                                        : (static_cast<double>(v[k]) * v[k]) * x[k];
                if constexpr (L == PanLaw::Balanced) {
                    const double r = (static_cast<double>(p[k]) + 0.5) * c;
                    right[k] = static_cast<float>(r);
                    left[k] = static_cast<float>(c - r);
                } else {
                    const Factors f = PanFactors<L>(p[k]);
                    left[k] = static_cast<float>(c * f.left);
                    right[k] = static_cast<float>(c * f.right);
                }
            }
        } else {
            const Factors f = PanFactors<L>(m_pan[start]);
            const double g = Level<V>(m_volume[start]);
            ScaleTwo(x, left, right, f.left * g, f.right * g, n);
        }
    }

private:
    template <PanLaw L>
    void Select(bool analogue_volume) {
        if (analogue_volume)
            SetProcessFunction(WBProcess<Module, &Module::Process<L, VolumeLaw::Analogue>>());
        else
            SetProcessFunction(WBProcess<Module, &Module::Process<L, VolumeLaw::Linear>>());
    }

    // A Pan_Mode outside the list keeps the current law pair.
    void SelectLaws() {
        const bool analogue = m_volume_mode != 0;
        switch (m_pan_mode) {
        case 0: Select<PanLaw::Balanced>(analogue); break;
        case 1: Select<PanLaw::Analogue>(analogue); break;
        case 2: Select<PanLaw::Peak1>(analogue); break;
        case 3: Select<PanLaw::Peak2>(analogue); break;
        case 4: Select<PanLaw::Peak3>(analogue); break;
        default: break;
        }
    }
};

} // namespace

// ------------------------------------------------------------------ exports

extern const WBDeliverable wb_deliverable = WBStandardDeliverable<Module>(
    "QZ_Panner2", "Pan_Lin_Vol_QZ2003",
    "QZ Panner 2: stereo panner, version 2.0\n"
    "Volume modes: Linear (a signed multiplication); Analogue (a law under which a\n"
    "negative volume acts like a positive one).\n"
    "Pan modes: Balanced; Analogue; Peak1, linear roll-off; Peak2, fast analogue\n"
    "roll-off; Peak3, slow analogue roll-off.\n"
    "By QZ. Free to use in any patch, commercial or not; no warranty.",
    0x4E505A51); // "QZPN"
