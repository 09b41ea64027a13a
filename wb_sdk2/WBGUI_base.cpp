#include "WBGUI_base.h"

#include "wb_entry.h"

#include <cstring>

namespace {

intptr_t GuiDispatcherEntry(void *record, int32_t opcode, int32_t index, intptr_t value, void *ptr,
                            float opt) {
    return wb::InstanceOf<WBGUI_base, WBGuiStruct>(record)->Dispatch(opcode, index, value, ptr,
                                                                     opt);
}

} // namespace

WBGUI_base::WBGUI_base(HostCallback callback, void *host_data) : m_callback(callback) {
    std::memset(&m_record, 0, sizeof m_record);
    m_record.magic = static_cast<WBWord>(WB_GUI_MAGIC);
    m_record.version = 1;
    m_record.dispatcher = &GuiDispatcherEntry;
    m_record.host_data = host_data;
    m_record.object = this;
}

WBGUI_base::~WBGUI_base() = default;

intptr_t WBGUI_base::Dispatch(int32_t opcode, int32_t index, intptr_t value, void *ptr, float opt) {
    IndexValue point{index, value};
    switch (static_cast<uint32_t>(opcode)) {
    case WB_GUI_OPEN: OnOpen(index == 1); return 0;
    case WB_GUI_CLOSE:
        OnClose();
        delete this;
        return 1;
    case WB_GUI_POINTER: OnPointer2(index, ptr); return 0;
    case WB_GUI_MOUSE_A: OnMouse3(ptr, opt, point); return 0;
    case WB_GUI_MOUSE_B: OnMouse4(ptr, opt, point); return 0;
    case WB_GUI_MOUSE_C: OnMouse5(ptr, opt, point); return 0;
    case WB_GUI_DATA: OnData6(value, index, ptr); return 0;
    case WB_GUI_RECORD: {
        IndexObject record{index, this};
        OnRecord7(&record);
        return 0;
    }
    case WB_GUI_POINTER_A: OnPointer8(ptr); return 0;
    case WB_GUI_POINTER_B: OnPointer9(ptr); return 0;
    case WB_GUI_QUERY: return OnQuery10() ? 1 : 0;
    case WB_GUI_INDEX_A: OnIndex11(index); return 0;
    case WB_GUI_INDEX_B: OnIndex12(index); return 0;
    default: return 0;
    }
}

void WBGUI_base::OnOpen(bool) {}
void WBGUI_base::OnClose() {}
void WBGUI_base::OnPointer2(int32_t, void *) {}
void WBGUI_base::OnMouse3(void *, float, IndexValue) {}
void WBGUI_base::OnMouse4(void *, float, IndexValue) {}
void WBGUI_base::OnMouse5(void *, float, IndexValue) {}
void WBGUI_base::OnPointer8(void *) {}
void WBGUI_base::OnPointer9(void *) {}
bool WBGUI_base::OnQuery10() { return false; }
void WBGUI_base::OnIndex11(int32_t) {}
void WBGUI_base::OnIndex12(int32_t) {}
void WBGUI_base::OnData6(intptr_t, int32_t, void *) {}
void WBGUI_base::OnRecord7(IndexObject *) {}
