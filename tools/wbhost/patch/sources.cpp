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

uint64_t NoiseHash(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} // namespace

const char *SignalTypes() {
    return "constant, sine, square, saw, noise, ramp, gate, pieces, wav, array, jack";
}

// Sources produce volts; the host's stream value is volts / 10.
wb::host::SignalFn MakeSignal(const Field &s, float rate) {
    const std::string type = s["type"].String();
    const std::vector<std::string> common = {"type", "to", "description"};
    auto keys = [&](std::vector<std::string> more) {
        more.insert(more.end(), common.begin(), common.end());
        s.Keys(more);
    };
    if (type == "constant") {
        keys({"value"});
        const float v = Stream(NumberOr(s, "value", 0.0, -1e30, 1e30));
        return [v](float *b, int32_t n, uint32_t) { std::fill(b, b + n, v); };
    }
    if (type == "sine" || type == "square" || type == "saw") {
        keys(type == "square" ? std::vector<std::string>{"freq", "amp", "offset", "duty"}
                              : std::vector<std::string>{"freq", "amp", "offset"});
        const double amp = NumberOr(s, "amp", 10.0, -1e6, 1e6),
                     offset = NumberOr(s, "offset", 0.0, -1e6, 1e6);
        const double freq = NumberOr(s, "freq", 1.0, 0, rate / 2.0);
        const double duty = NumberOr(s, "duty", 0.5, 0, 1);
        const double dt = freq / rate;
        // One loop per shape: the shape is chosen once, not at every sample.
        auto oscillator = [=](auto shape) -> wb::host::SignalFn {
            return [=](float *b, int32_t n, uint32_t clock) {
                for (int32_t k = 0; k < n; ++k) {
                    const double t = (clock + static_cast<uint32_t>(k)) / static_cast<double>(rate);
                    const double ph = t * freq - std::floor(t * freq);
                    b[k] = Stream(offset + amp * shape(ph));
                }
            };
        };
        if (type == "sine")
            return oscillator([](double ph) { return std::sin(2 * std::numbers::pi * ph); });
        if (type == "square")
            return oscillator([=](double ph) { return BlepSquare(ph, dt, duty); });
        return oscillator([=](double ph) { return BlepSaw(ph, dt); });
    }
    if (type == "noise") {
        keys({"amp", "offset", "seed"});
        const double amp = NumberOr(s, "amp", 10.0, -1e6, 1e6),
                     offset = NumberOr(s, "offset", 0.0, -1e6, 1e6);
        auto rng = std::make_shared<std::mt19937>(
            static_cast<uint32_t>(s.Has("seed") ? s["seed"].Whole(0, UINT32_MAX) : 1));
        return [=](float *b, int32_t n, uint32_t) {
            std::uniform_real_distribution<double> u(-1.0, 1.0);
            for (int32_t k = 0; k < n; ++k) b[k] = Stream(offset + amp * u(*rng));
        };
    }
    if (type == "ramp") {
        keys({"points"});
        // Breakpoints [[seconds, volts], ...], linear between them, held
        // before the first and after the last.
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
        return [=](float *b, int32_t n, uint32_t clock) {
            // next: the first point after t; t only falls where the clock wraps.
            size_t next = 1;
            double last = -1.0;
            for (int32_t k = 0; k < n; ++k) {
                const double t = (clock + static_cast<uint32_t>(k)) / static_cast<double>(rate);
                if (t < last) next = 1;
                last = t;
                double v;
                if (t < points.front().first) {
                    v = points.front().second;
                } else {
                    while (next < points.size() && !(t < points[next].first)) ++next;
                    if (next == points.size()) {
                        v = points.back().second;
                    } else {
                        const auto [t0, v0] = points[next - 1];
                        const auto [t1, v1] = points[next];
                        v = t1 > t0 ? v0 + (v1 - v0) * (t - t0) / (t1 - t0) : v1;
                    }
                }
                b[k] = Stream(v);
            }
        };
    }
    if (type == "gate") {
        keys({"times", "period", "duty", "level"});
        // "times": [[on, off], ...] in seconds, or "period" and "duty".
        std::vector<std::pair<double, double>> spans;
        if (s.Has("times")) {
            const Field times = s["times"];
            for (size_t i = 0, n = times.ArraySize(1); i < n; ++i) {
                const Field p = times.At(i);
                if (p.ArraySize() != 2) p.Fail("each gate span is [on seconds, off seconds]");
                spans.emplace_back(p.At(0).Number(0, 1e7), p.At(1).Number(0, 1e7));
            }
        }
        const double period = NumberOr(s, "period", 0.5, 0, 1e7),
                     duty = NumberOr(s, "duty", 0.5, 0, 1);
        const double level = NumberOr(s, "level", 10.0, -1e6, 1e6);
        if (spans.empty() && period <= 0) s.Fail("a gate needs \"times\" or a positive \"period\"");
        if (!spans.empty())
            return [=](float *b, int32_t n, uint32_t clock) {
                for (int32_t k = 0; k < n; ++k) {
                    const double t = (clock + static_cast<uint32_t>(k)) / static_cast<double>(rate);
                    bool on = false;
                    for (const auto &[a, z] : spans) on |= t >= a && t < z;
                    b[k] = on ? Stream(level) : 0.0f;
                }
            };
        // A periodic gate's edges found exactly and the runs between them
        // filled.  Each sample is on where the fraction of t / period is
        // below the duty; t / period and its floor never fall as the clock
        // rises (until it wraps), and the fraction (exact: x - floor(x))
        // rises within a period, so "past this run" is true from some
        // sample on and a binary search with the per-sample arithmetic
        // finds that sample.
        const float high = Stream(level);
        return [=](float *b, int32_t n, uint32_t clock) {
            const auto x_at = [&](int64_t k) {
                const double t = (clock + static_cast<uint32_t>(k)) / static_cast<double>(rate);
                return t / period;
            };
            for (int64_t k = 0; k < n;) {
                // The clock's wrap ends a stretch in order.
                const int64_t limit = std::min<int64_t>(
                    n, k + (int64_t{UINT32_MAX} - (clock + static_cast<uint32_t>(k))) + 1);
                const double x = x_at(k), whole = std::floor(x);
                const bool on = x - whole < duty;
                // The run ends at the next period, or (on) where the fraction reaches the duty.
                const auto past = [&](int64_t j) {
                    const double y = x_at(j), w = std::floor(y);
                    return w != whole || (on && !(y - w < duty));
                };
                int64_t lo = k, hi = limit;
                while (hi - lo > 1) {
                    const int64_t mid = lo + (hi - lo) / 2;
                    (past(mid) ? hi : lo) = mid;
                }
                std::fill(b + k, b + hi, on ? high : 0.0f);
                k = hi;
            }
        };
    }
    std::vector<std::string> types = {"constant", "sine", "square", "saw",  "noise", "ramp", "gate",
                                      "pieces",   "wav",  "array",  "jack", "midi",  "notes"};
    s["type"].Fail("unknown source type " + Quote(type) + Suggest(type, types) + " (" +
                   SignalTypes() + ", midi, notes)");
}

Pieces MakePieces(const Field &s) {
    s.Keys({"type", "to", "pieces", "description"});
    if (!s.Has("pieces"))
        s.Fail("a pieces source needs \"pieces\": [{\"from\": sample, ...}, ...]");
    enum class Kind { Hold, Noise, Gate };
    struct Piece {
        uint32_t from;
        Kind kind;
        float hold;
        uint64_t seed;
        double amp, offset;
        uint32_t period;
    };
    std::vector<Piece> pieces;
    Pieces out;
    const Field list = s["pieces"];
    for (size_t i = 0, n = list.ArraySize(1); i < n; ++i) {
        const Field p = list.At(i);
        p.Keys({"from", "hold", "noise", "amp", "offset", "gate", "period"});
        Piece q{};
        q.from = static_cast<uint32_t>(p["from"].Whole(0, UINT32_MAX));
        if (i == 0 && q.from != 0) p["from"].Fail("the first piece starts at sample 0");
        if (i > 0 && q.from <= pieces.back().from)
            p["from"].Fail("pieces must start at rising samples");
        const int kinds = p.Has("hold") + p.Has("noise") + p.Has("gate");
        if (kinds != 1)
            p.Fail("a piece is one of \"hold\" (volts), \"noise\" (a seed) or \"gate\" (volts)");
        if (p.Has("hold")) {
            q.kind = Kind::Hold;
            q.hold = Stream(p["hold"].Number(-1e30, 1e30));
        } else if (p.Has("noise")) {
            q.kind = Kind::Noise;
            q.seed = static_cast<uint64_t>(p["noise"].Whole(0, UINT32_MAX));
            q.amp = NumberOr(p, "amp", 10.0, -1e6, 1e6);
            q.offset = NumberOr(p, "offset", 0.0, -1e6, 1e6);
        } else {
            q.kind = Kind::Gate;
            q.hold = Stream(p["gate"].Number(-1e30, 1e30));
            q.period =
                static_cast<uint32_t>(p.Has("period") ? p["period"].Whole(2, UINT32_MAX) : 64);
        }
        const bool was_held = pieces.empty() || pieces.back().kind == Kind::Hold;
        if (q.kind == Kind::Hold)
            out.statuses.emplace_back(q.from, PS_CHANGED);
        else if (was_held)
            out.statuses.emplace_back(q.from, PS_STREAMING);
        pieces.push_back(q);
    }
    out.signal = [pieces](float *b, int32_t n, uint32_t clock) {
        size_t i = 0;
        for (int32_t k = 0; k < n; ++k) {
            const uint32_t t = clock + static_cast<uint32_t>(k);
            while (i + 1 < pieces.size() && pieces[i + 1].from <= t) ++i;
            while (i > 0 && pieces[i].from > t) --i;
            const Piece &q = pieces[i];
            switch (q.kind) {
            case Kind::Hold: b[k] = q.hold; break;
            case Kind::Noise: {
                const double u =
                    static_cast<double>(NoiseHash(q.seed << 32 | t) >> 11) * 0x1p-53 * 2.0 - 1.0;
                b[k] = Stream(q.offset + q.amp * u);
                break;
            }
            case Kind::Gate: b[k] = (t - q.from) % q.period < q.period / 2 ? q.hold : 0.0f; break;
            }
        }
    };
    return out;
}

} // namespace wb::cli
