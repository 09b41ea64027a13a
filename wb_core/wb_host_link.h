// The one path from a module or a pin to the host: the host's callback and
// the record it is called with.  A null callback answers 0 to everything, so
// an instance made without a host simply has no pins.
#pragma once

#include "wb_abi.h"

#include <cstdint>

namespace wb {

class HostLink {
public:
    HostLink(HostCallback callback, void *record) : m_callback(callback), m_record(record) {}

    intptr_t Call(int32_t opcode, int32_t index = 0, intptr_t value = 0, void *pointer = nullptr,
                  float opt = 0.0f) const {
        return m_callback ? m_callback(m_record, opcode, index, value, pointer, opt) : 0;
    }

private:
    HostCallback m_callback;
    void *m_record;
};

} // namespace wb
