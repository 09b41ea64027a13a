// What every pin is, under either framework: the variable it works on (a
// module member or one word of its own storage), its host index, status and
// data type, and the host calls a pin makes.  The frameworks add how a pin
// is bound at Open and how a status event reaches the module.
#pragma once

#include "wb_abi.h"
#include "wb_host_link.h"

#include <cstdint>

namespace wb {

class PinCore {
public:
    PinCore() = default;
    PinCore(const PinCore &) = delete;
    PinCore &operator=(const PinCore &) = delete;

    int32_t Status() const { return m_status; }
    int32_t Index() const { return m_index; }
    int32_t DataType() const { return m_datatype; }
    void *Variable() const { return m_variable; }

    // Reports an output's status from `clock` on; the pin's own status is
    // what it last received, and stays.
    void TransmitStatus(uint32_t clock, int32_t status) const {
        m_host->Call(HC_SET_PIN_STATUS, m_index, status,
                     reinterpret_cast<void *>(static_cast<uintptr_t>(clock)));
    }
    bool IsConnected() const { return m_host->Call(HC_IS_PIN_CONNECTED, m_index) != 0; }

protected:
    void Bind(const HostLink *host, int32_t index, int32_t datatype, void *variable) {
        m_host = host;
        m_index = index;
        m_datatype = datatype;
        m_variable = variable;
        m_status = PS_STATIC;
        m_storage = 0;
    }
    // The pin works on its own word, which starts as `word`.
    void UseStorage(intptr_t word) {
        m_storage = word;
        m_variable = &m_storage;
    }
    const HostLink &Host() const { return *m_host; }

    // The sample of a DT_FSAMPLE pin at clock `now()` (asked after the
    // buffer's start clock); silence for any other pin or without a buffer.
    template <class Now>
    float SampleAt(Now now) const {
        if (m_datatype != DT_FSAMPLE || !m_variable) return 0.0f;
        const float *buffer = *static_cast<float *const *>(m_variable);
        if (!buffer) return 0.0f;
        const auto start = static_cast<uint32_t>(m_host->Call(HC_GET_BLOCK_START_CLOCK, m_index));
        return buffer[now() - start];
    }

    // A status event: the module is told in between, so it sees PS_CHANGED
    // exactly once and the pin reads PS_STATIC afterwards.
    template <class Tell>
    void ReceiveStatus(int32_t status, Tell tell) {
        m_status = status;
        tell();
        if (status == PS_CHANGED) m_status = PS_STATIC;
    }

private:
    void *m_variable = nullptr;
    const HostLink *m_host = nullptr;
    int32_t m_index = 0;
    int32_t m_status = PS_STATIC;
    int32_t m_datatype = 0;
    intptr_t m_storage = 0; // one word: a buffer address, or an enum/bool/int value
};

} // namespace wb
