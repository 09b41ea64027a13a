#include "WBPin.h"

#include "WBCheck.h"
#include "WBModule_base.h"

void WBPin::Init(WBModule_base *module, int32_t index, int32_t datatype, void *variable) {
    m_module = module;
    Bind(&module->Host(), index, datatype, variable);
    if (variable) return;
    switch (datatype) {
    case DT_FSAMPLE: UseStorage(Host().Call(HC_GET_PIN_BUFFER, index)); break;
    case DT_ENUM: // 16-bit, 8-bit and 32-bit values all start at 0 in the word
    case DT_BOOL:
    case DT_INT:
    case DT_RESERVED_32: UseStorage(0); break;
    default: break;
    }
}

float WBPin::GetValue() {
    wb::Check(DataType() == DT_FSAMPLE, "m_datatype == DT_FSAMPLE", wb::kSourcePin, __LINE__);
    // Anything else holds no buffer address: answer silence rather than
    // reading through a value.
    return SampleAt([this] { return m_module->SampleClock(); });
}

void WBPin::StatusUpdate(int32_t status) {
    ReceiveStatus(status, [this] { m_module->PinStatusChanged(this); });
}
