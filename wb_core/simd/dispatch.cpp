// The one choice of variants.  The table starts out pointing at a resolver
// (constant-initialised, so a call can come before any constructor has
// run), which chooses every helper at once and then forwards; the load-time
// initialiser below makes that happen while the library loads, so a
// process call never pays for it.
#include "kernels.h"
#include "wb_simd.h"

#include <atomic>

namespace wb::simd {

namespace {

void ResolveCopy(float *dst, const float *src, size_t n) WB_NONBLOCKING;
int32_t ResolveLeadingEqual(const float *x, int32_t n, float v) WB_NONBLOCKING;

} // namespace

std::atomic<CopyFn> chosen::copy{&ResolveCopy};
std::atomic<ScanFn> chosen::leading_equal{&ResolveLeadingEqual};

namespace {

// Asking the processor blocks nothing: a few instructions, once.
WB_EFFECTS_OFF
template <class Fn>
Fn First(std::span<const Variant<Fn>> variants) WB_NONBLOCKING {
    for (const auto &v : variants)
        if (v.supported()) return v.fn;
    return variants.back().fn; // the plain loop, which every processor has
}

void Choose() WB_NONBLOCKING {
    chosen::copy.store(First(CopyVariants()), std::memory_order_relaxed);
    chosen::leading_equal.store(First(ScanVariants()), std::memory_order_relaxed);
}
WB_EFFECTS_ON

void ResolveCopy(float *dst, const float *src, size_t n) WB_NONBLOCKING {
    Choose();
    chosen::copy.load(std::memory_order_relaxed)(dst, src, n);
}

int32_t ResolveLeadingEqual(const float *x, int32_t n, float v) WB_NONBLOCKING {
    Choose();
    return chosen::leading_equal.load(std::memory_order_relaxed)(x, n, v);
}

const bool g_chosen_at_load = (Choose(), true);

} // namespace

} // namespace wb::simd
