// A pin of a main-entry module instance.  Unlike the two-entry pin, a
// status event carries the pin's new value and the pin stores it itself.
#pragma once

#include "wb_abi.h"

#include <cstdint>

class WBModuleV1_base;

class WBPinV1 {
public:
    WBPinV1() = default;
    virtual ~WBPinV1() = default;
    WBPinV1(const WBPinV1 &) = delete;
    WBPinV1 &operator=(const WBPinV1 &) = delete;

    void Init(WBModuleV1_base *module, int32_t index, int32_t datatype, void *variable);
    // Extra pins made by auto-duplication: storage by type; `buffer` is the
    // host's buffer for DT_FSAMPLE (revision 1 gives every type a buffer).
    void InitStorage(WBModuleV1_base *module, int32_t index, int32_t datatype, intptr_t buffer,
                     bool typed);

    void StatusUpdate(int32_t status, intptr_t value);
    float GetValue();
    void TransmitStatus(uint32_t clock, int32_t status);
    bool IsConnected();

    int32_t Status() const { return m_status; }
    int32_t DataType() const { return m_datatype; }
    int32_t Index() const { return m_index; }
    WBModuleV1_base *Module() const { return m_module; }
    void *Variable() const { return m_variable; }

private:
    void *m_variable = nullptr;
    WBModuleV1_base *m_module = nullptr;
    int32_t m_index = 0;
    int32_t m_status = PS_STATIC;
    int32_t m_datatype = 0;
    intptr_t m_storage = 0;
};
