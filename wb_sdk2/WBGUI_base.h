// Inert GUI side of a two-entry module: it answers every GUI opcode and does
// nothing.  Hooks follow opcode order, those of opcodes 6 and 7 last.
#pragma once

#include "wb_abi.h"

#include <cstdint>

class WBGUI_base {
public:
    WBGUI_base(HostCallback callback, void *host_data);
    WBGUI_base(const WBGUI_base &) = delete;
    WBGUI_base &operator=(const WBGUI_base &) = delete;

    virtual ~WBGUI_base();
    virtual intptr_t Dispatch(int32_t opcode, int32_t index, intptr_t value, void *ptr, float opt);

    struct IndexValue {
        intptr_t index;
        intptr_t value;
    };
    struct IndexObject {
        intptr_t index;
        void *object;
    };

    virtual void OnOpen(bool flag);                                 // 0
    virtual void OnClose();                                         // 1
    virtual void OnPointer2(int32_t index, void *ptr);              // 2
    virtual void OnMouse3(void *ptr, float opt, IndexValue point);  // 3
    virtual void OnMouse4(void *ptr, float opt, IndexValue point);  // 4
    virtual void OnMouse5(void *ptr, float opt, IndexValue point);  // 5
    virtual void OnPointer8(void *ptr);                             // 8
    virtual void OnPointer9(void *ptr);                             // 9
    virtual bool OnQuery10();                                       // 10
    virtual void OnIndex11(int32_t index);                          // 11
    virtual void OnIndex12(int32_t index);                          // 12
    virtual void OnData6(intptr_t value, int32_t index, void *ptr); // 6
    virtual void OnRecord7(IndexObject *record);                    // 7

    WBGuiStruct *Record() { return &m_record; }

protected:
    HostCallback m_callback;
    WBGuiStruct m_record;
};

// The inert GUI class of every deliverable that has one: it adds nothing.
class GuiModule final : public WBGUI_base {
public:
    using WBGUI_base::WBGUI_base;
    ~GuiModule() override = default;
};
