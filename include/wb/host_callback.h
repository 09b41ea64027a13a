/*
 * The host callback: the one way a module reaches its host.
 *
 * Called as (record, opcode, index, value, pointer, opt) with the calling
 * instance's record address first (WBModuleStruct or WBModuleStructV1); opt
 * is always 0 and arguments not named below are 0.  It answers a word: an
 * address for HC_GET_PIN_BUFFER and HC_GET_TIME_INFO, else a 32-bit quantity
 * in the low bits.  A module calls it only from inside a call the host made
 * into that instance (dispatcher, event entry or process entry), on the
 * host's thread for that call.  A null callback is no error: the frameworks
 * then answer 0 to every call without calling.
 */
#ifndef WB_HOST_CALLBACK_H
#define WB_HOST_CALLBACK_H

#include "words.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef intptr_t (*HostCallback)(void *record, int32_t opcode, int32_t index, intptr_t value,
                                 void *pointer, float opt);

enum {
    /* index: an output pin; value: PS_*; pointer: the sample clock, as an
     * integer, from which the status holds.  The host turns it into
     * ET_PIN_STATUS events at that clock for the connected inputs.  Any time
     * after MD_OPEN; the answer is ignored. */
    HC_SET_PIN_STATUS = 0,

    /* index: a pin.  Answers non-zero when the host connected it.  Any time
     * after MD_OPEN. */
    HC_IS_PIN_CONNECTED = 1,

    /* Main-entry only.  index: a text pin; value: the value its status event
     * carried.  Sent by the framework while it applies that event, so the
     * host can hand the text over; the answer is ignored. */
    HC_TEXT_PIN_UPDATE = 2,

    /* Answers the host's current sample clock (unsigned 32-bit, wrapping).
     * While an event is handled it equals the event's time stamp; inside a
     * process call, the clock of the piece's first sample. */
    HC_GET_SAMPLE_CLOCK = 3,

    /* index: a pin.  Answers the address of its buffer of floats, owned by
     * the host and valid for the instance's life.  Asked at MD_OPEN for pins
     * without a variable of their own. */
    HC_GET_PIN_BUFFER = 7,

    /* index: a pin.  Answers the sample clock of the buffer's first sample
     * in the current block, so a module can find the sample of any clock of
     * the block.  Inside calls of the current block only. */
    HC_GET_BLOCK_START_CLOCK = 8,

    /* value: the WB_TIME_* fields wanted.  Answers the address of the host's
     * WBTimeInfo or 0.  The host owns the record; it holds until the
     * module's next host call. */
    HC_GET_TIME_INFO = 9,

    /* The module's outputs hold what they last wrote: the host may stop
     * process calls until an input's status changes.  The answer is ignored.
     * Rationale: a settled patch then costs nothing; a module asks only after
     * one more block of the held values, so every buffer already holds them. */
    HC_SLEEP = 10,

    /* Answers the number of pins the host made for the instance; may exceed
     * the declarations (IO_AUTODUPLICATE).  Asked at MD_OPEN. */
    HC_GET_PIN_COUNT = 14,

    /* index: a text pin; value: the buffer's size; pointer: a buffer of the
     * module's.  The host writes the pin's file name into it, null
     * terminated and cut to the size.  The answer is ignored. */
    HC_GET_PIN_FILE_NAME = 16,

    /* Two-entry only.  The instance changed WBModuleStruct.process_function:
     * the host calls the new entry from the next process call on.  Sent from
     * inside any call into the instance; the answer is ignored. */
    HC_PROCESS_FUNCTION_CHANGED = 22
};

#ifdef __cplusplus
}
#endif

#endif /* WB_HOST_CALLBACK_H */
