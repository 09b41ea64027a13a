#include "WBPinV1.h"

#include "WBModuleV1_base.h"

void WBPinV1::Init(WBModuleV1_base *module, int32_t index, int32_t datatype, void *variable) {
    m_module = module;
    m_index = index;
    m_datatype = datatype;
    m_variable = variable;
    m_status = PS_STATIC;
    m_storage = 0;
}

void WBPinV1::InitStorage(WBModuleV1_base *module, int32_t index, int32_t datatype, intptr_t buffer,
                          bool typed) {
    Init(module, index, datatype, nullptr);
    if (!typed) {
        m_storage = buffer;
        m_variable = &m_storage;
        return;
    }
    switch (datatype) {
    case DT_FSAMPLE:
        m_storage = buffer;
        m_variable = &m_storage;
        break;
    case DT_ENUM:
    case DT_BOOL:
    case DT_INT: m_variable = &m_storage; break;
    default: break;
    }
}

void WBPinV1::StatusUpdate(int32_t status, intptr_t value) {
    m_status = status;
    if (m_variable) {
        switch (m_datatype) {
        case DT_ENUM:
            *static_cast<int16_t *>(m_variable) = static_cast<int16_t>(value & 0xFFFF);
            break;
        case DT_BOOL: *static_cast<uint8_t *>(m_variable) = value != 0 ? 1 : 0; break;
        case DT_INT: *static_cast<int32_t *>(m_variable) = static_cast<int32_t>(value); break;
        default: break;
        }
    }
    if (m_datatype == DT_TEXT) m_module->CallHost(HC_TEXT_PIN_UPDATE, m_index, value);
    m_module->PinStatusChanged(this);
    if (status == PS_CHANGED) m_status = PS_STATIC;
}

float WBPinV1::GetValue() {
    if (m_datatype != DT_FSAMPLE || !m_variable) return 0.0f;
    const float *buffer = *static_cast<float *const *>(m_variable);
    if (!buffer) return 0.0f;
    const auto start = static_cast<uint32_t>(m_module->CallHost(HC_GET_BLOCK_START_CLOCK, m_index));
    return buffer[m_module->SampleClock() - start];
}

void WBPinV1::TransmitStatus(uint32_t clock, int32_t status) {
    m_module->CallHost(HC_SET_PIN_STATUS, m_index, status,
                       reinterpret_cast<void *>(static_cast<uintptr_t>(clock)));
}

bool WBPinV1::IsConnected() { return m_module->CallHost(HC_IS_PIN_CONNECTED, m_index) != 0; }
