// The helpers' variants, one per instruction set, and the one choice
// between them: for the choice itself and for the tests, which run every
// variant this processor has against a plain loop.
#pragma once

#include "wb_simd.h"

#include <span>

namespace wb::simd {

// A variant and whether this processor runs it (its function must not be
// called where it does not).  Lists go from the widest vectors down to a
// plain loop every processor has.
template <class Fn>
struct Variant {
    const char *name;
    bool (*supported)();
    Fn fn;
};

std::span<const Variant<CopyFn>> CopyVariants();
std::span<const Variant<ScanFn>> ScanVariants();

} // namespace wb::simd
