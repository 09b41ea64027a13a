/*
 * Pins: their data types, directions, flags and statuses, and the record a
 * module declares each pin with.
 */
#ifndef WB_PINS_H
#define WB_PINS_H

#include "words.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Data types of a pin (WBPinProperties.datatype). */
enum {
    DT_ENUM = 0,    /* variable: int16_t item value */
    DT_TEXT = 1,    /* host's business; a module fetches a file pin's name (HC_GET_PIN_FILE_NAME) */
    DT_BOOL = 4,    /* variable: 8-bit truth value */
    DT_FSAMPLE = 5, /* variable: float *, the pin's buffer address */
    DT_INT = 6,     /* variable: int32_t */
    /* A 32-bit value that gets storage like DT_INT; no module declares it.
     * Rationale: the frameworks give it storage, so a host that sends it is
     * answered, not ignored. */
    DT_RESERVED_32 = 8
};

/* Directions (WBPinProperties.direction). */
enum { DR_IN = 0, DR_OUT = 1 };

/* Pin flags (WBPinProperties.flags). */
enum {
    IO_AUTODUPLICATE = 0x8, /* last declaration stands for every extra host pin */
    IO_FILE_PIN = 0x10,     /* text pin holding a file name; extension in list_text */
    IO_PRIVATE = 0x100,
    IO_HOST_HINT = 0x200,            /* the host's own meaning; passed on unchanged */
    IO_HOST_HINT_200 = IO_HOST_HINT, /* the same, under its former name */
    IO_UI_COMMUNICATION = 0x400,     /* GUI-side pin: no audio pin unless also counted */
    IO_UI_PIN_COUNTED = 0x8000,
    /* An input with it needs IO_PRIVATE or IO_UI_COMMUNICATION; the
     * two-entry framework checks this at MD_GET_PIN_PROPERTIES. */
    IO_PATCH_STORE = 0x10000
};

/* Pin statuses: HC_SET_PIN_STATUS values and ET_PIN_STATUS event values.
 * A module sees PS_CHANGED once, at the event; the pin reads PS_STATIC
 * afterwards. */
enum {
    PS_STATIC = 0,   /* not changing */
    PS_CHANGED = 1,  /* changed once, static again */
    PS_STREAMING = 2 /* changes from sample to sample */
};

/* A pin declaration, answered by MD_GET_PIN_PROPERTIES.  The record is the
 * caller's; the texts are static in the plug-in and live as long as it is
 * loaded. */
typedef struct WBPinProperties {
    void *variable_address; /* module member holding the pin's value, or null */
    WBWord direction;       /* DR_IN / DR_OUT */
    WBWord datatype;        /* DT_* */
    const char *name;
    const char *default_value; /* in volts for sample pins ("10.00" is 1.0) */
    const char *list_text;     /* enum items, sample range "max,min,max,min", or file extension */
    WBWord flags;              /* IO_* */
    WBWord reserved7;
} WBPinProperties;
WB_ASSERT_WORD(WBPinProperties, variable_address, 0);
WB_ASSERT_WORD(WBPinProperties, direction, 1);
WB_ASSERT_WORD(WBPinProperties, datatype, 2);
WB_ASSERT_WORD(WBPinProperties, name, 3);
WB_ASSERT_WORD(WBPinProperties, default_value, 4);
WB_ASSERT_WORD(WBPinProperties, list_text, 5);
WB_ASSERT_WORD(WBPinProperties, flags, 6);
WB_ASSERT_WORD(WBPinProperties, reserved7, 7);
WB_ASSERT_WORDS(WBPinProperties, 8);

#ifdef __cplusplus
}
#endif

#endif /* WB_PINS_H */
