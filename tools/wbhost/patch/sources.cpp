#include "patch/sources.h"
#include "patch/signals.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>

namespace wb::cli {

namespace {

// Loops over a block's samples, compiled for the widest vectors the
// processor has (chosen at load where the platform can): the per-sample
// arithmetic is the same, operation for operation, so the same bits come
// out everywhere.
#if defined(__linux__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define WB_SOURCE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define WB_SOURCE_CLONES
#endif

// Stream, written as selects so that a loop of it vectorises (the value
// converted is always in the float range: beyond it the select takes inf).
inline float StreamSelect(double volts) {
    const double v = volts / 10.0;
    const double top = std::numeric_limits<float>::max();
    const float f = static_cast<float>(v < -top ? -top : v > top ? top : v);
    const float inf = std::numeric_limits<float>::infinity();
    return v > top ? inf : v < -top ? -inf : f;
}

// The block does not reach the clock's wrap: sample k's clock is then
// clock + k in double too, exactly.
inline bool NoWrap(uint32_t clock, int32_t n) {
    return n <= 0 || clock <= UINT32_MAX - static_cast<uint32_t>(n - 1);
}

// The sample times (clock + k) / rate, k from 0, as the sources compute them.
WB_SOURCE_CLONES void Times(double *t, int32_t n, double first, double rate) {
    for (int32_t k = 0; k < n; ++k) t[k] = (first + k) / rate;
}

// Blep, written as selects (both sides computed, one taken).
inline double BlepSelect(double t, double dt) {
    const double a = t / dt, b = (t - 1.0) / dt;
    const double rise = a + a - a * a - 1.0, fall = b * b + b + b + 1.0;
    return dt <= 0.0 ? 0.0 : t < dt ? rise : t > 1.0 - dt ? fall : 0.0;
}

WB_SOURCE_CLONES void SawBlock(float *b, const double *t, int32_t n, double freq, double amp,
                               double offset, double dt) {
    for (int32_t k = 0; k < n; ++k) {
        const double ph = t[k] * freq - std::floor(t[k] * freq);
        b[k] = StreamSelect(offset + amp * (2.0 * ph - 1.0 - BlepSelect(ph, dt)));
    }
}

WB_SOURCE_CLONES void SquareBlock(float *b, const double *t, int32_t n, double freq, double amp,
                                  double offset, double dt, double duty) {
    for (int32_t k = 0; k < n; ++k) {
        const double ph = t[k] * freq - std::floor(t[k] * freq);
        const double naive = ph < duty ? 1.0 : -1.0; // ph is never NaN
        const double wrapped = ph + 1.0 - duty;
        const double sq =
            naive + BlepSelect(ph, dt) - BlepSelect(wrapped - std::floor(wrapped), dt);
        b[k] = StreamSelect(offset + amp * sq);
    }
}

// sin x for x in [0, 2 pi], within 1e-14: x moved to [-pi/2, pi/2] by the
// sine's symmetries, then its series to the 21st power.
inline double RoughSin(double x) {
    const double pi = std::numbers::pi;
    double y = pi - x; // sin x = sin(pi - x), y in [-pi, pi]
    y = y > pi / 2 ? pi - y : y < -pi / 2 ? -pi - y : y;
    const double y2 = y * y;
    double p = 1.0 / 51090942171709440000.0;
    p = p * y2 - 1.0 / 121645100408832000.0;
    p = p * y2 + 1.0 / 355687428096000.0;
    p = p * y2 - 1.0 / 1307674368000.0;
    p = p * y2 + 1.0 / 6227020800.0;
    p = p * y2 - 1.0 / 39916800.0;
    p = p * y2 + 1.0 / 362880.0;
    p = p * y2 - 1.0 / 5040.0;
    p = p * y2 + 1.0 / 120.0;
    p = p * y2 - 1.0 / 6.0;
    return y + y * y2 * p;
}

// A sine's samples: each sin taken roughly in vector loops, and its
// sample kept where everything within `margin` volts of it streams to the
// same float, so that the library's sin (at most an ulp or so away, as the
// rough one is far within the margin) gives that float too; the rest are
// left to the library's sin where the floats at either end of the margin
// (b and `high`) differ.
WB_SOURCE_CLONES void SineBlock(float *b, float *high, double *x, const double *t, int32_t n,
                                double freq, double amp, double offset, double margin) {
    for (int32_t k = 0; k < n; ++k) {
        const double ph = t[k] * freq - std::floor(t[k] * freq);
        x[k] = 2 * std::numbers::pi * ph;
        const double v = offset + amp * RoughSin(x[k]);
        b[k] = StreamSelect(v - margin);
        high[k] = StreamSelect(v + margin);
    }
}

WB_SOURCE_CLONES void LineBlock(float *b, const double *t, int32_t n, double t0, double v0,
                                double t1, double v1) {
    for (int32_t k = 0; k < n; ++k) b[k] = StreamSelect(v0 + (v1 - v0) * (t[k] - t0) / (t1 - t0));
}

// Blocks are at most this long for the vector loops' scratch; longer ones
// go in slices.
constexpr int32_t kSlice = 256;

// A source's own keys and those every source takes.
void SourceKeys(const Field &s, std::vector<std::string> own) {
    const std::vector<std::string> common = {"type", "to", "description"};
    own.insert(own.end(), common.begin(), common.end());
    s.Keys(own);
}

// ------------------------------------------------------------ constant

struct Constant {
    float value;
    void operator()(float *b, int32_t n, uint32_t) const { std::fill(b, b + n, value); }
};

wb::host::SignalFn ConstantSignal(const Field &s) {
    SourceKeys(s, {"value"});
    return Constant{Stream(NumberOr(s, "value", 0.0, -1e30, 1e30))};
}

// --------------------------------------------------------- oscillators

template <class Shape>
struct Oscillator;

struct Sine {
    double operator()(double ph) const { return std::sin(2 * std::numbers::pi * ph); }
    static void Block(const Oscillator<Sine> &o, float *b, const double *t, int32_t n);
};
struct Square {
    double dt, duty;
    double operator()(double ph) const { return BlepSquare(ph, dt, duty); }
    static void Block(const Oscillator<Square> &o, float *b, const double *t, int32_t n);
};
struct Saw {
    double dt;
    double operator()(double ph) const { return BlepSaw(ph, dt); }
    static void Block(const Oscillator<Saw> &o, float *b, const double *t, int32_t n);
};

// One loop per shape: the shape is chosen once, not at every sample.
template <class Shape>
struct Oscillator {
    Shape shape;
    double freq, amp, offset;
    float rate;
    void operator()(float *b, int32_t n, uint32_t clock) const {
        if (!NoWrap(clock, n)) return PerSample(b, n, clock);
        double t[kSlice];
        for (int32_t at = 0; at < n; at += kSlice) {
            const int32_t m = std::min(kSlice, n - at);
            Times(t, m, static_cast<double>(clock) + at, static_cast<double>(rate));
            Shape::Block(*this, b + at, t, m);
        }
    }
    // The rule itself, one sample after another.
    void PerSample(float *b, int32_t n, uint32_t clock) const {
        for (int32_t k = 0; k < n; ++k) {
            const double t = (clock + static_cast<uint32_t>(k)) / static_cast<double>(rate);
            const double ph = t * freq - std::floor(t * freq);
            b[k] = Stream(offset + amp * shape(ph));
        }
    }
};

void Sine::Block(const Oscillator<Sine> &o, float *b, const double *t, int32_t n) {
    double x[kSlice];
    float high[kSlice];
    // The rough sin's error and the roundings of offset + amp x sin, far over.
    // (Nothing but zero has no margin: its sign comes from the sin's.)
    const double margin = 1e-12 * (std::fabs(o.amp) + std::fabs(o.offset));
    SineBlock(b, high, x, t, n, o.freq, o.amp, o.offset, margin);
    for (int32_t k = 0; k < n; ++k)
        if (b[k] != high[k] || margin == 0.0) b[k] = Stream(o.offset + o.amp * std::sin(x[k]));
}
void Square::Block(const Oscillator<Square> &o, float *b, const double *t, int32_t n) {
    SquareBlock(b, t, n, o.freq, o.amp, o.offset, o.shape.dt, o.shape.duty);
}
void Saw::Block(const Oscillator<Saw> &o, float *b, const double *t, int32_t n) {
    SawBlock(b, t, n, o.freq, o.amp, o.offset, o.shape.dt);
}

wb::host::SignalFn OscillatorSignal(const Field &s, const std::string &type, float rate) {
    SourceKeys(s, type == "square" ? std::vector<std::string>{"freq", "amp", "offset", "duty"}
                                   : std::vector<std::string>{"freq", "amp", "offset"});
    const double amp = NumberOr(s, "amp", 10.0, -1e6, 1e6),
                 offset = NumberOr(s, "offset", 0.0, -1e6, 1e6);
    const double freq = NumberOr(s, "freq", 1.0, 0, rate / 2.0);
    const double duty = NumberOr(s, "duty", 0.5, 0, 1);
    const double dt = freq / rate;
    if (type == "sine") return Oscillator<Sine>{Sine{}, freq, amp, offset, rate};
    if (type == "square") return Oscillator<Square>{Square{dt, duty}, freq, amp, offset, rate};
    return Oscillator<Saw>{Saw{dt}, freq, amp, offset, rate};
}

// --------------------------------------------------------------- noise

struct Noise {
    std::shared_ptr<std::mt19937> rng; // shared by the signal's copies
    double amp, offset;
    void operator()(float *b, int32_t n, uint32_t) const {
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (int32_t k = 0; k < n; ++k) b[k] = Stream(offset + amp * u(*rng));
    }
};

wb::host::SignalFn NoiseSignal(const Field &s) {
    SourceKeys(s, {"amp", "offset", "seed"});
    const double amp = NumberOr(s, "amp", 10.0, -1e6, 1e6),
                 offset = NumberOr(s, "offset", 0.0, -1e6, 1e6);
    auto rng = std::make_shared<std::mt19937>(
        static_cast<uint32_t>(s.Has("seed") ? s["seed"].Whole(0, UINT32_MAX) : 1));
    return Noise{std::move(rng), amp, offset};
}

// ---------------------------------------------------------------- ramp

// Breakpoints (seconds, volts), linear between them, held before the first
// and after the last.
struct Ramp {
    std::vector<std::pair<double, double>> points;
    float rate;

    // The volts at t; `next` is the first point after t, found onwards
    // from where it stood.
    double At(double t, size_t *next) const {
        if (t < points.front().first) return points.front().second;
        while (*next < points.size() && !(t < points[*next].first)) ++*next;
        if (*next == points.size()) return points.back().second;
        const auto [t0, v0] = points[*next - 1];
        const auto [t1, v1] = points[*next];
        return t1 > t0 ? v0 + (v1 - v0) * (t - t0) / (t1 - t0) : v1;
    }
    void operator()(float *b, int32_t n, uint32_t clock) const {
        if (!NoWrap(clock, n)) return PerSample(b, n, clock);
        // The runs between the points' clocks found exactly, by the
        // per-sample time (which never falls within the block): each held
        // run filled with its one value, each line in vector loops.
        const auto time = [&](int32_t k) {
            return (clock + static_cast<uint32_t>(k)) / static_cast<double>(rate);
        };
        // The first sample from k on whose time is not below `edge` (n if none).
        const auto reach = [&](int32_t k, double edge) {
            int32_t lo = k - 1, hi = n; // time(lo) < edge (or lo before k); time(hi) >= edge
            while (hi - lo > 1) {
                const int32_t mid = lo + (hi - lo) / 2;
                (time(mid) < edge ? lo : hi) = mid;
            }
            return hi;
        };
        size_t next = 1;
        double t[kSlice];
        for (int32_t k = 0; k < n;) {
            const double tk = time(k);
            if (tk < points.front().first) {
                const int32_t end = reach(k, points.front().first);
                std::fill(b + k, b + end, Stream(points.front().second));
                k = end;
                continue;
            }
            while (next < points.size() && !(tk < points[next].first)) ++next;
            if (next == points.size()) {
                std::fill(b + k, b + n, Stream(points.back().second));
                return;
            }
            const auto [t0, v0] = points[next - 1];
            const auto [t1, v1] = points[next];
            const int32_t end = reach(k, t1);
            for (int32_t at = k; at < end; at += kSlice) {
                const int32_t m = std::min(kSlice, end - at);
                Times(t, m, static_cast<double>(clock) + at, static_cast<double>(rate));
                if (t1 > t0)
                    LineBlock(b + at, t, m, t0, v0, t1, v1);
                else
                    std::fill(b + at, b + at + m, Stream(v1));
            }
            k = end;
        }
    }
    // The rule itself, one sample after another.
    void PerSample(float *b, int32_t n, uint32_t clock) const {
        // t only falls where the clock wraps: the search starts again.
        size_t next = 1;
        double last = -1.0;
        for (int32_t k = 0; k < n; ++k) {
            const double t = (clock + static_cast<uint32_t>(k)) / static_cast<double>(rate);
            if (t < last) next = 1;
            last = t;
            b[k] = Stream(At(t, &next));
        }
    }
};

wb::host::SignalFn RampSignal(const Field &s, float rate) {
    SourceKeys(s, {"points"});
    if (!s.Has("points")) s.Fail("a ramp needs \"points\": [[seconds, volts], ...]");
    const Field pts = s["points"];
    std::vector<std::pair<double, double>> points;
    for (size_t i = 0, n = pts.ArraySize(1); i < n; ++i) {
        const Field p = pts.At(i);
        if (p.ArraySize() != 2) p.Fail("each ramp point is [seconds, volts]");
        points.emplace_back(p.At(0).Number(0, 1e7), p.At(1).Number(-1e30, 1e30));
        if (i > 0 && points[i].first < points[i - 1].first)
            p.Fail("ramp points must come in time order");
    }
    return Ramp{std::move(points), rate};
}

// ---------------------------------------------------------------- gate

// On within any of the spans [on, off) in seconds.
struct SpanGate {
    std::vector<std::pair<double, double>> spans;
    double level;
    float rate;
    void operator()(float *b, int32_t n, uint32_t clock) const {
        for (int32_t k = 0; k < n; ++k) {
            const double t = (clock + static_cast<uint32_t>(k)) / static_cast<double>(rate);
            bool on = false;
            for (const auto &[a, z] : spans) on |= t >= a && t < z;
            b[k] = on ? Stream(level) : 0.0f;
        }
    }
};

// A periodic gate's edges found exactly and the runs between them filled.
// Each sample is on where the fraction of t / period is below the duty;
// t / period and its floor never fall as the clock rises (until it wraps),
// and the fraction (exact: x - floor(x)) rises within a period, so "past
// this run" is true from some sample on and a binary search with the
// per-sample arithmetic finds that sample.
struct PeriodicGate {
    double period, duty;
    float high, rate;

    double X(uint32_t clock, int64_t k) const {
        const double t = (clock + static_cast<uint32_t>(k)) / static_cast<double>(rate);
        return t / period;
    }
    // Sample k lies past the run that is in period `whole` and on or off:
    // the run ends at the next period, or (on) where the fraction reaches
    // the duty.
    bool Past(uint32_t clock, int64_t k, double whole, bool on) const {
        const double y = X(clock, k), w = std::floor(y);
        return w != whole || (on && !(y - w < duty));
    }
    void operator()(float *b, int32_t n, uint32_t clock) const {
        for (int64_t k = 0; k < n;) {
            // The clock's wrap ends a stretch in order.
            const int64_t limit = std::min<int64_t>(
                n, k + (int64_t{UINT32_MAX} - (clock + static_cast<uint32_t>(k))) + 1);
            const double x = X(clock, k), whole = std::floor(x);
            const bool on = x - whole < duty;
            int64_t lo = k, hi = limit;
            while (hi - lo > 1) {
                const int64_t mid = lo + (hi - lo) / 2;
                (Past(clock, mid, whole, on) ? hi : lo) = mid;
            }
            std::fill(b + k, b + hi, on ? high : 0.0f);
            k = hi;
        }
    }
};

// "times": [[on, off], ...] in seconds, or "period" and "duty".
wb::host::SignalFn GateSignal(const Field &s, float rate) {
    SourceKeys(s, {"times", "period", "duty", "level"});
    std::vector<std::pair<double, double>> spans;
    if (s.Has("times")) {
        const Field times = s["times"];
        for (size_t i = 0, n = times.ArraySize(1); i < n; ++i) {
            const Field p = times.At(i);
            if (p.ArraySize() != 2) p.Fail("each gate span is [on seconds, off seconds]");
            spans.emplace_back(p.At(0).Number(0, 1e7), p.At(1).Number(0, 1e7));
        }
    }
    const double period = NumberOr(s, "period", 0.5, 0, 1e7), duty = NumberOr(s, "duty", 0.5, 0, 1);
    const double level = NumberOr(s, "level", 10.0, -1e6, 1e6);
    if (spans.empty() && period <= 0) s.Fail("a gate needs \"times\" or a positive \"period\"");
    if (!spans.empty()) return SpanGate{std::move(spans), level, rate};
    return PeriodicGate{period, duty, Stream(level), rate};
}

// -------------------------------------------------------------- pieces

uint64_t NoiseHash(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

struct Piece {
    enum class Kind { Hold, Noise, Gate };
    uint32_t from;
    Kind kind;
    float hold;
    uint64_t seed;
    double amp, offset;
    uint32_t period;

    // The value at sample t, which lies in this piece.
    float At(uint32_t t) const {
        switch (kind) {
        case Kind::Hold: return hold;
        case Kind::Noise: {
            const double u =
                static_cast<double>(NoiseHash(seed << 32 | t) >> 11) * 0x1p-53 * 2.0 - 1.0;
            return Stream(offset + amp * u);
        }
        case Kind::Gate: return (t - from) % period < period / 2 ? hold : 0.0f;
        }
        return 0.0f;
    }
};

struct PiecesSignal {
    std::vector<Piece> pieces;
    void operator()(float *b, int32_t n, uint32_t clock) const {
        size_t i = 0;
        for (int32_t k = 0; k < n; ++k) {
            const uint32_t t = clock + static_cast<uint32_t>(k);
            while (i + 1 < pieces.size() && pieces[i + 1].from <= t) ++i;
            while (i > 0 && pieces[i].from > t) --i;
            b[k] = pieces[i].At(t);
        }
    }
};

// Entry `p` of "pieces", after those in `before`.
Piece ReadPiece(const Field &p, const std::vector<Piece> &before) {
    p.Keys({"from", "hold", "noise", "amp", "offset", "gate", "period"});
    Piece q{};
    q.from = static_cast<uint32_t>(p["from"].Whole(0, UINT32_MAX));
    if (before.empty() && q.from != 0) p["from"].Fail("the first piece starts at sample 0");
    if (!before.empty() && q.from <= before.back().from)
        p["from"].Fail("pieces must start at rising samples");
    const int kinds = p.Has("hold") + p.Has("noise") + p.Has("gate");
    if (kinds != 1)
        p.Fail("a piece is one of \"hold\" (volts), \"noise\" (a seed) or \"gate\" (volts)");
    if (p.Has("hold")) {
        q.kind = Piece::Kind::Hold;
        q.hold = Stream(p["hold"].Number(-1e30, 1e30));
    } else if (p.Has("noise")) {
        q.kind = Piece::Kind::Noise;
        q.seed = static_cast<uint64_t>(p["noise"].Whole(0, UINT32_MAX));
        q.amp = NumberOr(p, "amp", 10.0, -1e6, 1e6);
        q.offset = NumberOr(p, "offset", 0.0, -1e6, 1e6);
    } else {
        q.kind = Piece::Kind::Gate;
        q.hold = Stream(p["gate"].Number(-1e30, 1e30));
        q.period = static_cast<uint32_t>(p.Has("period") ? p["period"].Whole(2, UINT32_MAX) : 64);
    }
    return q;
}

} // namespace

const char *SignalTypes() {
    return "constant, sine, square, saw, noise, ramp, gate, pieces, wav, array, jack";
}

wb::host::SignalFn MakeSignal(const Field &s, float rate) {
    const std::string type = s["type"].String();
    if (type == "constant") return ConstantSignal(s);
    if (type == "sine" || type == "square" || type == "saw") return OscillatorSignal(s, type, rate);
    if (type == "noise") return NoiseSignal(s);
    if (type == "ramp") return RampSignal(s, rate);
    if (type == "gate") return GateSignal(s, rate);
    std::vector<std::string> types = {"constant", "sine", "square", "saw",  "noise", "ramp", "gate",
                                      "pieces",   "wav",  "array",  "jack", "midi",  "notes"};
    s["type"].Fail("unknown source type " + Quote(type) + Suggest(type, types) + " (" +
                   SignalTypes() + ", midi, notes)");
}

Pieces MakePieces(const Field &s) {
    s.Keys({"type", "to", "pieces", "description"});
    if (!s.Has("pieces"))
        s.Fail("a pieces source needs \"pieces\": [{\"from\": sample, ...}, ...]");
    std::vector<Piece> pieces;
    Pieces out;
    const Field list = s["pieces"];
    for (size_t i = 0, n = list.ArraySize(1); i < n; ++i) {
        const Piece q = ReadPiece(list.At(i), pieces);
        // A held piece announces a change; the first streaming one after
        // held values, streaming.
        const bool was_held = pieces.empty() || pieces.back().kind == Piece::Kind::Hold;
        if (q.kind == Piece::Kind::Hold)
            out.statuses.emplace_back(q.from, PS_CHANGED);
        else if (was_held)
            out.statuses.emplace_back(q.from, PS_STREAMING);
        pieces.push_back(q);
    }
    out.signal = PiecesSignal{std::move(pieces)};
    return out;
}

} // namespace wb::cli
