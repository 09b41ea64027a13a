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

struct Sine {
    double operator()(double ph) const { return std::sin(2 * std::numbers::pi * ph); }
};
struct Square {
    double dt, duty;
    double operator()(double ph) const { return BlepSquare(ph, dt, duty); }
};
struct Saw {
    double dt;
    double operator()(double ph) const { return BlepSaw(ph, dt); }
};

// One loop per shape: the shape is chosen once, not at every sample.
template <class Shape>
struct Oscillator {
    Shape shape;
    double freq, amp, offset;
    float rate;
    void operator()(float *b, int32_t n, uint32_t clock) const {
        for (int32_t k = 0; k < n; ++k) {
            const double t = (clock + static_cast<uint32_t>(k)) / static_cast<double>(rate);
            const double ph = t * freq - std::floor(t * freq);
            b[k] = Stream(offset + amp * shape(ph));
        }
    }
};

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
