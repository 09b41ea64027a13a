#include "WBPin.h"

#include "WBCheck.h"
#include "WBModule_base.h"

void WBPin::Init(WBModule_base *module, int32_t index, int32_t datatype, void *variable) {
    m_module = module;
    m_index = index;
    m_datatype = datatype;
    m_variable = variable;
    m_status = PS_STATIC;
    m_storage = 0;
    if (variable) return;
    switch (datatype) {
    case DT_FSAMPLE:
        m_storage = module->CallHost(HC_GET_PIN_BUFFER, index);
        m_variable = &m_storage;
        break;
    case DT_ENUM: // 16-bit, 8-bit and 32-bit values all start at 0 in the word
    case DT_BOOL:
    case DT_INT:
    case DT_RESERVED_32: m_variable = &m_storage; break;
    default: break;
    }
}

float WBPin::GetValue() {
    wb::Check(m_datatype == DT_FSAMPLE, "m_datatype == DT_FSAMPLE", wb::kSourcePin, __LINE__);
    // Anything else holds no buffer address: answer silence rather than
    // reading through a value.
    if (m_datatype != DT_FSAMPLE || !m_variable) return 0.0f;
    const auto start = static_cast<uint32_t>(m_module->CallHost(HC_GET_BLOCK_START_CLOCK, m_index));
    const uint32_t now = m_module->SampleClock();
    const float *buffer = *static_cast<float *const *>(m_variable);
    return buffer[now - start];
}

void WBPin::TransmitStatus(uint32_t clock, int32_t status) {
    m_module->CallHost(HC_SET_PIN_STATUS, m_index, status,
                       reinterpret_cast<void *>(static_cast<uintptr_t>(clock)));
}

void WBPin::StatusUpdate(int32_t status) {
    m_status = status;
    m_module->PinStatusChanged(this);
    if (status == PS_CHANGED) m_status = PS_STATIC;
}

bool WBPin::IsConnected() { return m_module->CallHost(HC_IS_PIN_CONNECTED, m_index) != 0; }
