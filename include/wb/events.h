/*
 * Events: what a host hands a module at a sample clock.  The two-entry
 * interface delivers each event when it is due (WBEventFunction); the
 * main-entry interface takes them ahead of time (MD_ADD_EVENT) and applies
 * each at its own sample inside the block.
 */
#ifndef WB_EVENTS_H
#define WB_EVENTS_H

#include "words.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event types (WBEvent.type, WBHostEventV1.type); others are ignored. */
enum {
    ET_PIN_STATUS = 0,   /* an input's status changed (and, main-entry, its value) */
    ET_DATA = 2,         /* a 32-bit and a 16-bit value for OnEventData */
    ET_DELAYED_CALL = 3, /* main-entry: runs only calls the instance queued itself */
    ET_RUN_FUNCTION = 21 /* two-entry: calls WBEvent.pointer with the module object */
};

/* Two-entry event; delivered when the host's sample clock equals
 * time_stamp.  The host owns it; it is valid for the call only. */
typedef struct WBEvent {
    WBWord time_stamp;
    WBWord type;   /* ET_* */
    WBWord value;  /* ET_PIN_STATUS: new status; ET_DATA: 32-bit value */
    WBWord value2; /* ET_DATA: low 16 bits are the second value */
    void *pointer; /* ET_PIN_STATUS: host pin index as an integer; ET_RUN_FUNCTION: WBRunFunction */
} WBEvent;
WB_ASSERT_WORD(WBEvent, time_stamp, 0);
WB_ASSERT_WORD(WBEvent, type, 1);
WB_ASSERT_WORD(WBEvent, value, 2);
WB_ASSERT_WORD(WBEvent, value2, 3);
WB_ASSERT_WORD(WBEvent, pointer, 4);
WB_ASSERT_WORDS(WBEvent, 5);

/* Pointer of an ET_RUN_FUNCTION event: called with the module object. */
typedef void (*WBRunFunction)(void *object);

/* Two-entry event entry (WBModuleStruct.event_function). */
typedef void (*WBEventFunction)(void *object, struct WBEvent *event);

/* Main-entry host event, copied by MD_ADD_EVENT; the host keeps ownership
 * of its record and may reuse it as soon as the call returns. */
typedef struct WBHostEventV1 {
    WBWord time_stamp; /* unsigned sample clock */
    WBWord type;       /* ET_PIN_STATUS, ET_DATA, ET_DELAYED_CALL */
    WBWord value1;     /* ET_PIN_STATUS: new status */
    WBWord value2;     /* ET_PIN_STATUS: new value of an enum, bool, int or text pin */
    void *target;      /* ET_PIN_STATUS: pin index as an integer */
} WBHostEventV1;
WB_ASSERT_WORD(WBHostEventV1, time_stamp, 0);
WB_ASSERT_WORD(WBHostEventV1, target, 4);
WB_ASSERT_WORDS(WBHostEventV1, 5);

#ifdef __cplusplus
}
#endif

#endif /* WB_EVENTS_H */
