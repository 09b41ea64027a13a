// A pin of a main-entry module instance.  Unlike the two-entry pin, a
// status event carries the pin's new value and the pin stores it itself.
#pragma once

#include "wb_abi.h"
#include "wb_pin_core.h"
#include "wb_realtime.h"

#include <cstdint>

class WBModuleV1_base;

class WBPinV1 : public wb::PinCore {
public:
    WBPinV1() = default;
    virtual ~WBPinV1() = default;

    void Init(WBModuleV1_base *module, int32_t index, int32_t datatype, void *variable);
    // Extra pins made by auto-duplication: storage by type; `buffer` is the
    // host's buffer for DT_FSAMPLE (revision 1 gives every type a buffer).
    void InitStorage(WBModuleV1_base *module, int32_t index, int32_t datatype, intptr_t buffer,
                     bool typed);

    void StatusUpdate(int32_t status, intptr_t value) WB_NONBLOCKING;
    float GetValue() WB_NONBLOCKING;

    WBModuleV1_base *Module() const { return m_module; }

private:
    WBModuleV1_base *m_module = nullptr;
};
