#include "WBPinV1.h"

#include "WBModuleV1_base.h"

void WBPinV1::Init(WBModuleV1_base *module, int32_t index, int32_t datatype, void *variable) {
    m_module = module;
    Bind(&module->Host(), index, datatype, variable);
}

void WBPinV1::InitStorage(WBModuleV1_base *module, int32_t index, int32_t datatype, intptr_t buffer,
                          bool typed) {
    Init(module, index, datatype, nullptr);
    if (!typed) {
        UseStorage(buffer);
        return;
    }
    switch (datatype) {
    case DT_FSAMPLE: UseStorage(buffer); break;
    case DT_ENUM:
    case DT_BOOL:
    case DT_INT: UseStorage(0); break;
    default: break;
    }
}

void WBPinV1::StatusUpdate(int32_t status, intptr_t value) {
    ReceiveStatus(status, [&] {
        if (void *variable = Variable()) {
            switch (DataType()) {
            case DT_ENUM:
                *static_cast<int16_t *>(variable) = static_cast<int16_t>(value & 0xFFFF);
                break;
            case DT_BOOL: *static_cast<uint8_t *>(variable) = value != 0 ? 1 : 0; break;
            case DT_INT: *static_cast<int32_t *>(variable) = static_cast<int32_t>(value); break;
            default: break;
            }
        }
        if (DataType() == DT_TEXT) Host().Call(HC_TEXT_PIN_UPDATE, Index(), value);
        m_module->PinStatusChanged(this);
    });
}

float WBPinV1::GetValue() {
    return SampleAt([this] { return m_module->SampleClock(); });
}
