// A pin of a two-entry module instance, bound at Open either to a module
// member (the declared variable) or to its own one-word storage.
#pragma once

#include "wb_abi.h"

#include <cstdint>

class WBModule_base;

class WBPin {
public:
    WBPin() = default;
    virtual ~WBPin() = default;
    WBPin(const WBPin &) = delete;
    WBPin &operator=(const WBPin &) = delete;

    // Binds the pin; without a variable the data type decides whether it
    // gets storage of its own (a DT_FSAMPLE pin asks the host for a buffer).
    void Init(WBModule_base *module, int32_t index, int32_t datatype, void *variable);

    // Sample of a DT_FSAMPLE input at the current sample clock.
    float GetValue();
    // Reports an output's status from `clock` on; m_status is unchanged.
    void TransmitStatus(uint32_t clock, int32_t status);
    // Applies an ET_PIN_STATUS event: the module sees PS_CHANGED exactly once.
    void StatusUpdate(int32_t status);
    bool IsConnected();

    int32_t Status() const { return m_status; }
    int32_t Index() const { return m_index; }
    int32_t DataType() const { return m_datatype; }
    void *Variable() const { return m_variable; }

private:
    void *m_variable = nullptr;
    WBModule_base *m_module = nullptr;
    int32_t m_index = 0;
    int32_t m_status = PS_STATIC;
    int32_t m_datatype = 0;
    intptr_t m_storage = 0; // one word: a buffer address, or an enum/bool/int value
};
