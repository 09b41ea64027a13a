// The thirteen output contours of the envelope.  Each is a type with an
// attack shape A(L) and a decay shape D(L) of the unshaped level L, and the
// two level conversions a combined contour makes when the envelope passes
// between its attack contour and its decay contour.  Every shape gives 0
// at L = 0 and 1 at L = 1.  The contour is a template argument of the
// process routine, so no per-sample test selects it.
#pragma once

#include <cmath>

namespace wb::envelope {

// Square roots of 1 - L and the like go negative for levels outside 0..1,
// which nothing clamps: a negative argument counts as 0, so no root is NaN.
inline float Root(float x) { return x < 0.0f ? 0.0f : std::sqrt(x); }

struct Single {
    static float AttackStart(float l) { return l; }
    static float AttackEnd(float l) { return l; }
};

struct Linear : Single {
    static float Shape(float l) { return l; }
};
struct Exp : Single {
    static float Shape(float l) { return l * l; }
};
struct InvExp : Single {
    static float Shape(float l) { return 1.0f - (1.0f - l) * (1.0f - l); }
};
struct Exp2 : Single {
    static float Shape(float l) { return (l * l) * (l * l); }
};
struct RootC : Single {
    static float Shape(float l) { return 1.0f - Root(1.0f - l); }
};
struct InvRoot : Single {
    static float Shape(float l) { return Root(l); }
};
struct ExpRoot : Single {
    static float Shape(float l) {
        const float r = 1.0f - Root(1.0f - l);
        return r * r;
    }
};
struct SCurve : Single {
    static float Shape(float l) {
        const float d = l - 0.5f;
        return (d * std::fabs(d) + d * std::fabs(d)) + 0.5f;
    }
};
struct InvSCurve : Single {
    static float Shape(float l) {
        const float d = l - 0.5f;
        return (d - (d * std::fabs(d) + d * std::fabs(d))) + l;
    }
};
struct SCurve2 : Single {
    static float Shape(float l) {
        const float d = l - 0.5f;
        return ((d * std::fabs(d)) * std::fabs(d)) * 4.0f + 0.5f;
    }
};

// Single contours shape every stage alike.
template <class S>
struct Uniform : S {
    static float Attack(float l) { return S::Shape(l); }
    static float Decay(float l) { return S::Shape(l); }
};

// Combined contours: the attack under one contour, everything else under
// Exp, with the level converted so the output does not jump.
struct LinExp {
    static float Attack(float l) { return l; }
    static float Decay(float l) { return l * l; }
    static float AttackStart(float l) { return l * l; }
    static float AttackEnd(float l) { return Root(l); }
};
struct Exp2Exp {
    static float Attack(float l) { return (l * l) * (l * l); }
    static float Decay(float l) { return l * l; }
    static float AttackStart(float l) { return Root(l); }
    static float AttackEnd(float l) { return l * l; }
};
struct IExpExp {
    static float Attack(float l) { return 1.0f - (1.0f - l) * (1.0f - l); }
    static float Decay(float l) { return l * l; }
    static float AttackStart(float l) { return 1.0f - Root(1.0f - l * l); }
    static float AttackEnd(float l) { return Root(1.0f - (1.0f - l) * (1.0f - l)); }
};

} // namespace wb::envelope
