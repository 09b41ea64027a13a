// A reference for a module's block: the same module, made the same way,
// run one sample per process call.  Work a block skips or cuts short shows
// as a difference on an output.
#pragma once

#include "instance.h"
#include "ratio.h"

#include <string>

namespace wb::bench {

// Runs `call` (the subject's process call over [0, n), as the timed loop
// makes it) and the twin's n one-sample calls, then compares every sample
// output over the block.
template <class Call>
bool CheckAgainstTwin(benchmark::State &state, wb::host::Instance &subject,
                      wb::host::Instance &twin, int32_t n, Call call) {
    call();
    for (int32_t k = 0; k < n; ++k) twin.ProcessPiece(k, 1);
    for (const auto &d : subject.declarations())
        if (d.direction == DR_OUT && d.datatype == DT_FSAMPLE &&
            !CheckSame(state, subject.buffer(d.index), twin.buffer(d.index), static_cast<size_t>(n),
                       d.name + " against one sample per call"))
            return false;
    return true;
}

} // namespace wb::bench
