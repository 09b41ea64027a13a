/*
 * The two-entry GUI side: its record and its dispatcher's opcodes.  The
 * pack's modules have no user interface; their GUI objects answer every
 * opcode as below and do nothing.
 */
#ifndef WB_GUI_H
#define WB_GUI_H

#include "dispatcher.h"
#include "words.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stamp of the GUI record: the four characters WBPM as one number. */
#define WB_GUI_MAGIC 0x5742504Du

/* Two-entry GUI record; lives from makeModule type 2 until WB_GUI_CLOSE. */
typedef struct WBGuiStruct {
    WBWord magic;   /* WB_GUI_MAGIC */
    WBWord version; /* 1 */
    WBDispatcher dispatcher;
    void *host_data;
    void *object;
    WBWord reserved5[5];
} WBGuiStruct;
WB_ASSERT_WORD(WBGuiStruct, magic, 0);
WB_ASSERT_WORD(WBGuiStruct, version, 1);
WB_ASSERT_WORD(WBGuiStruct, dispatcher, 2);
WB_ASSERT_WORD(WBGuiStruct, host_data, 3);
WB_ASSERT_WORD(WBGuiStruct, object, 4);
WB_ASSERT_WORD(WBGuiStruct, reserved5, 5);
WB_ASSERT_WORDS(WBGuiStruct, 10);

/* GUI dispatcher opcodes, named for what they hand the GUI object.  Every
 * one answers 0 unless said; above WB_GUI_INDEX_B nothing happens. */
enum {
    WB_GUI_OPEN = 0,      /* a truth value: index equals 1 */
    WB_GUI_CLOSE = 1,     /* destroys the GUI object; answers 1; the record is gone */
    WB_GUI_POINTER = 2,   /* index, pointer */
    WB_GUI_MOUSE_A = 3,   /* pointer, opt, and (index, value) as one two-word record */
    WB_GUI_MOUSE_B = 4,   /* the same */
    WB_GUI_MOUSE_C = 5,   /* the same */
    WB_GUI_DATA = 6,      /* value, index, pointer */
    WB_GUI_RECORD = 7,    /* a two-word record (index, GUI object), valid for the call */
    WB_GUI_POINTER_A = 8, /* pointer */
    WB_GUI_POINTER_B = 9, /* pointer */
    WB_GUI_QUERY = 10,    /* answers the hook's truth value as 0 or 1 */
    WB_GUI_INDEX_A = 11,  /* index */
    WB_GUI_INDEX_B = 12   /* index */
};

#ifdef __cplusplus
}
#endif

#endif /* WB_GUI_H */
