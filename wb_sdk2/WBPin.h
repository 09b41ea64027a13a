// A pin of a two-entry module instance, bound at Open either to a module
// member (the declared variable) or to its own one-word storage.
#pragma once

#include "wb_abi.h"
#include "wb_pin_core.h"
#include "wb_realtime.h"

#include <cstdint>

class WBModule_base;

class WBPin : public wb::PinCore {
public:
    WBPin() = default;
    virtual ~WBPin() = default;

    // Binds the pin; without a variable the data type decides whether it
    // gets storage of its own (a DT_FSAMPLE pin asks the host for a buffer).
    void Init(WBModule_base *module, int32_t index, int32_t datatype, void *variable);

    // Sample of a DT_FSAMPLE input at the current sample clock.
    float GetValue() WB_NONBLOCKING;
    // Applies an ET_PIN_STATUS event: the module sees PS_CHANGED exactly once.
    void StatusUpdate(int32_t status) WB_NONBLOCKING;

private:
    WBModule_base *m_module = nullptr;
};
