// The one path from a module or a pin to the host: the host's callback and
// the record it is called with.  A null callback answers 0 to everything, so
// an instance made without a host simply has no pins.
#pragma once

#include "wb_abi.h"
#include "wb_realtime.h"

#include <cstdint>

namespace wb {

class HostLink {
public:
    HostLink(HostCallback callback, void *record) : m_callback(callback), m_record(record) {}

    // On the audio thread a module makes only the calls its rules name, and
    // the host answers those without blocking: that is the host's side of
    // the contract, so the callback is called as nonblocking (the realtime
    // sanitizer checks the project's own host at run time).  Not marked
    // itself: modules call it from Open too, where the host may block.
    intptr_t Call(int32_t opcode, int32_t index = 0, intptr_t value = 0, void *pointer = nullptr,
                  float opt = 0.0f) const {
        using Nonblocking =
            intptr_t (*)(void *, int32_t, int32_t, intptr_t, void *, float) WB_NONBLOCKING;
        return m_callback ? reinterpret_cast<Nonblocking>(m_callback)(m_record, opcode, index,
                                                                      value, pointer, opt)
                          : 0;
    }

private:
    HostCallback m_callback;
    void *m_record;
};

// The host calls of a module, under either framework: both bases derive
// from it, and a module calls CallHost as its own.
class HostClient {
public:
    intptr_t CallHost(int32_t opcode, int32_t index = 0, intptr_t value = 0,
                      void *pointer = nullptr, float opt = 0.0f) const {
        return m_host.Call(opcode, index, value, pointer, opt);
    }
    const HostLink &Host() const { return m_host; }

protected:
    // `record` is the instance's record, which the host receives first.
    HostClient(HostCallback callback, void *record) : m_host(callback, record) {}

private:
    HostLink m_host;
};

} // namespace wb
