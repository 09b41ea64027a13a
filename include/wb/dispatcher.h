/*
 * Dispatcher opcodes: how a host drives an instance through the record's
 * dispatcher, called as (record, opcode, index, value, pointer, opt).
 *
 * Opcodes are read as unsigned numbers; an opcode not listed for an
 * interface answers 0 and changes nothing.  A host calls one instance's
 * dispatcher, event entry and process entry one after another, never
 * concurrently; instances are independent of each other.  What an opcode
 * answers through a pointer is owned as its comment says; texts a module
 * hands out are static and live as long as the plug-in is loaded.
 */
#ifndef WB_DISPATCHER_H
#define WB_DISPATCHER_H

#include "words.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Dispatcher of a record (WBModuleStruct.dispatcher,
 * WBModuleStructV1.dispatcher, WBGuiStruct.dispatcher). */
typedef intptr_t (*WBDispatcher)(void *record, int32_t opcode, int32_t index, intptr_t value,
                                 void *pointer, float opt);

/* Both interfaces: the same numbers and meaning. */
enum {
    /* Builds the pins (HC_GET_PIN_COUNT, declarations, HC_GET_PIN_BUFFER)
     * and chooses the first process function; the module reports its first
     * output statuses.  Once, before any process call.  Answers 0. */
    MD_OPEN = 0,

    /* Destroys the instance and answers 1; the record is gone afterwards and
     * the host must not use its address again.  Last call of an instance. */
    MD_CLOSE = 1,

    /* opt: samples per second.  Stored only; modules read it at MD_OPEN.
     * Any time.  Answers 0. */
    MD_SET_SAMPLE_RATE = 2,

    /* value: the largest block in samples.  Stored only; modules read it at
     * MD_OPEN.  Any time.  Answers 0. */
    MD_SET_BLOCK_SIZE = 3,

    /* index: a declaration; pointer: the caller's WBPinProperties.  Answers
     * 1 and fills the record when the module declares that pin, else 0;
     * the first index answering 0 ends the list.  Any time, from makeModule
     * or main on, so a host can read the declarations before MD_OPEN. */
    MD_GET_PIN_PROPERTIES = 6
};

/* Two-entry interface only. */
enum {
    /* The host resumes the instance's processing (when is the host's
     * choice): Resume, then ResumeValue(index) when index > 0.  Answers 0.
     * Rationale: it shares 8 with the main-entry MD_RESYNC_EVENTS; each
     * interface has its own opcode set, and a module hears only its own. */
    MD_RESUME = 8,

    /* value, index, pointer: handed to OnPassData as they are; the pointer
     * stays the host's.  Answers 0. */
    MD_PASS_DATA = 12,

    /* Answers the instance's ProcessFunctionDescriptor, which the instance
     * owns and rewrites at each such call; read it before the next one.  Any
     * time after makeModule. */
    MD_GET_PROCESS_FUNCTION = 13
};
/* A two-entry module that receives the main-entry's MD_ADD_EVENT (7) or
 * MD_EVENTS_EMPTY (10) fails its contract check "false" and answers 0. */

/* Main-entry interface only. */
enum {
    /* pointer: a WBHostEventV1, copied into the instance's queue (the host
     * keeps its record).  Events are applied at their own sample inside the
     * block they fall in, equal stamps in arrival order.  Between process
     * calls.  Answers 0; an event the instance has no memory for is dropped. */
    MD_ADD_EVENT = 7,

    /* The host's clock jumped: the instance takes HC_GET_SAMPLE_CLOCK as its
     * own, and queued events stamped before it move to it.  Answers 0. */
    MD_RESYNC_EVENTS = 8,

    /* pointer: the caller's WBModuleProperties; name, id and about are
     * written (static texts), no other word.  Answers 1 when filled.  Any
     * time. */
    MD_GET_MODULE_PROPERTIES = 9,

    /* Answers 1 when the event queue is empty, else 0.  Any time. */
    MD_EVENTS_EMPTY = 10,

    /* Answers WB_MAIN_SDK_VERSION from a revision-2 framework, 0 from a
     * revision-1 one.  Any time.
     * Rationale: revision 1 answers 0 as to any unknown opcode, so a host can
     * tell the revisions, and their two pin set-ups, apart. */
    MD_GET_VERSION = 11
};

/* MD_GET_VERSION answer of the main-entry framework, revision 2. */
#define WB_MAIN_SDK_VERSION 1001

#ifdef __cplusplus
}
#endif

#endif /* WB_DISPATCHER_H */
