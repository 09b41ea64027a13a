/*
 * The records a plug-in hands its host: the module description, the
 * two-entry and main-entry instance records, and the process-function
 * descriptor.
 */
#ifndef WB_RECORDS_H
#define WB_RECORDS_H

#include "dispatcher.h"
#include "events.h"
#include "words.h"

#ifdef __cplusplus
extern "C" {
#endif

/* WBModuleProperties.sdk_version */
#define WB_SDK_VERSION 2230

/* Filled by getModuleProperties / MD_GET_MODULE_PROPERTIES.  The record is
 * the caller's; the texts are static in the plug-in.  Words 3 and 4 are
 * never written. */
typedef struct WBModuleProperties {
    const char *name;
    const char *id;
    const char *about;
    WBWord unused3;
    WBWord unused4;
    WBWord sdk_version; /* WB_SDK_VERSION; main-entry plug-ins leave it */
} WBModuleProperties;
WB_ASSERT_WORD(WBModuleProperties, name, 0);
WB_ASSERT_WORD(WBModuleProperties, id, 1);
WB_ASSERT_WORD(WBModuleProperties, about, 2);
WB_ASSERT_WORD(WBModuleProperties, sdk_version, 5);
WB_ASSERT_WORDS(WBModuleProperties, 6);

/* Two-entry process entry: handles positions offset .. offset+count-1 of
 * every pin buffer.  count >= 1. */
typedef void (*WBProcessFunction)(void *object, int32_t offset, int32_t count);

/* Two-entry audio record; lives inside the module object from makeModule
 * until MD_CLOSE.  The host identifies the instance by its address.  The
 * dispatcher gets the record's address, the process and event entries get
 * `object`. */
typedef struct WBModuleStruct {
    WBWord magic;    /* the deliverable's stamp */
    WBWord version;  /* 1 */
    void *host_data; /* fourth argument of makeModule */
    void *object;    /* the module object */
    WBWord reserved4;
    WBDispatcher dispatcher;
    WBProcessFunction process_function; /* current; re-read after HC_PROCESS_FUNCTION_CHANGED */
    WBEventFunction event_function;
    WBWord reserved8[4];
} WBModuleStruct;
WB_ASSERT_WORD(WBModuleStruct, magic, 0);
WB_ASSERT_WORD(WBModuleStruct, version, 1);
WB_ASSERT_WORD(WBModuleStruct, host_data, 2);
WB_ASSERT_WORD(WBModuleStruct, object, 3);
WB_ASSERT_WORD(WBModuleStruct, reserved4, 4);
WB_ASSERT_WORD(WBModuleStruct, dispatcher, 5);
WB_ASSERT_WORD(WBModuleStruct, process_function, 6);
WB_ASSERT_WORD(WBModuleStruct, event_function, 7);
WB_ASSERT_WORD(WBModuleStruct, reserved8, 8);
WB_ASSERT_WORDS(WBModuleStruct, 12);

/* Answer of MD_GET_PROCESS_FUNCTION.  Each instance answers its own and
 * rewrites it at every such call; read it before the next one.
 * Rationale: hosts ask from several threads at once, and one shared record
 * would name whichever instance asked last. */
typedef struct ProcessFunctionDescriptor {
    WBWord one;            /* 1 */
    WBWord reference_size; /* bytes of the reference: 3 words, or 4 where a deliverable says so */
    void *reference;       /* the instance's current reference; word 0 is the entry */
    WBWord zero;
} ProcessFunctionDescriptor;
WB_ASSERT_WORD(ProcessFunctionDescriptor, reference, 2);
WB_ASSERT_WORDS(ProcessFunctionDescriptor, 4);

/* Main-entry process entry: one block, start is the index of its first
 * sample in every pin buffer. */
typedef void (*WBProcessV1)(void *record, int32_t start, int32_t count);

/* Main-entry record; lives inside the instance from main() until MD_CLOSE.
 * Both entries get the record's address. */
typedef struct WBModuleStructV1 {
    WBWord magic;
    WBDispatcher dispatcher;
    WBWord reserved2[6];
    void *object;
    WBWord reserved9;
    WBWord one; /* the constant 1 */
    WBProcessV1 process;
    WBWord reserved12[15];
} WBModuleStructV1;
WB_ASSERT_WORD(WBModuleStructV1, magic, 0);
WB_ASSERT_WORD(WBModuleStructV1, dispatcher, 1);
WB_ASSERT_WORD(WBModuleStructV1, reserved2, 2);
WB_ASSERT_WORD(WBModuleStructV1, object, 8);
WB_ASSERT_WORD(WBModuleStructV1, reserved9, 9);
WB_ASSERT_WORD(WBModuleStructV1, one, 10);
WB_ASSERT_WORD(WBModuleStructV1, process, 11);
WB_ASSERT_WORD(WBModuleStructV1, reserved12, 12);
WB_ASSERT_WORDS(WBModuleStructV1, 27);

#ifdef __cplusplus
}
#endif

#endif /* WB_RECORDS_H */
