/*
 * Binary interface between a host and the plug-ins of the pack.
 *
 * Every record is a sequence of words, each as wide as an address on the
 * target (intptr_t): field k lies at byte offset k * sizeof(intptr_t).  On a
 * 32-bit target this gives the classic 32-bit layouts (48-byte module record,
 * 32-byte pin declaration, 108-byte main-entry record); on a 64-bit target
 * every offset doubles.  A word that carries a 32-bit quantity holds it in its
 * low 32 bits: readers look at the low 32 bits only, writers sign-extend
 * signed values and zero-extend unsigned ones.  All values are little-endian.
 *
 * Threading: a host calls the dispatcher, event entry and process entry of one
 * instance one after another, never concurrently.  Nothing here takes a lock.
 */
#ifndef WB_ABI_H
#define WB_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef intptr_t WBWord;

#if defined(__cplusplus)
#define WB_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define WB_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define WB_ASSERT_WORD(type, field, k)                                                             \
    WB_STATIC_ASSERT(offsetof(type, field) == (k) * sizeof(WBWord),                                \
                     #type "." #field " must be word " #k)
#define WB_ASSERT_WORDS(type, n)                                                                   \
    WB_STATIC_ASSERT(sizeof(type) == (n) * sizeof(WBWord), #type " must be " #n " words")

/* ---------------------------------------------------------------- constants */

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
    IO_PATCH_STORE = 0x10000 /* an input with it needs IO_PRIVATE or IO_UI_COMMUNICATION */
};

/* Pin statuses: HC_SET_PIN_STATUS values and ET_PIN_STATUS event values. */
enum {
    PS_STATIC = 0,   /* not changing */
    PS_CHANGED = 1,  /* changed once, static again */
    PS_STREAMING = 2 /* changes from sample to sample */
};

/* Event types of the two-entry interface (WBEvent.type); others are ignored. */
enum { ET_PIN_STATUS = 0, ET_DATA = 2, ET_DELAYED_CALL = 3, ET_RUN_FUNCTION = 21 };

/* Dispatcher opcodes.  Opcodes are read as unsigned numbers; any opcode not
 * listed answers 0 and changes nothing. */
enum {
    MD_OPEN = 0,               /* build pins, choose the first process function */
    MD_CLOSE = 1,              /* destroy the instance; answers 1; record gone afterwards */
    MD_SET_SAMPLE_RATE = 2,    /* float argument: samples per second */
    MD_SET_BLOCK_SIZE = 3,     /* value: samples */
    MD_GET_PIN_PROPERTIES = 6, /* index, pointer: WBPinProperties*; answers 1 if declared */
    MD_ADD_EVENT = 7,          /* main-entry: pointer: WBHostEventV1* copied into the queue */
    /* Rationale for the shared 8: each interface has its own opcode set,
     * and a module only ever hears the one of its own interface. */
    MD_RESUME = 8,                /* two-entry: Resume, then ResumeValue(index) for index > 0 */
    MD_RESYNC_EVENTS = 8,         /* main-entry: queued events before the host's clock move to it */
    MD_GET_MODULE_PROPERTIES = 9, /* main-entry: pointer: WBModuleProperties* */
    MD_EVENTS_EMPTY = 10,         /* main-entry: 1 when the event queue is empty */
    MD_GET_VERSION = 11,          /* main-entry revision 2: 1001 */
    MD_PASS_DATA = 12,            /* two-entry: OnPassData(value, index, pointer) */
    MD_GET_PROCESS_FUNCTION = 13  /* two-entry: answers the ProcessFunctionDescriptor* */
};

/* Host callback opcodes.  Arguments not named are 0. */
enum {
    HC_SET_PIN_STATUS =
        0, /* index: output pin; value: status; pointer: sample clock as an integer */
    HC_IS_PIN_CONNECTED = 1,      /* index: pin; answers non-zero when connected */
    HC_TEXT_PIN_UPDATE = 2,       /* main-entry: index: text pin; value: event value */
    HC_GET_SAMPLE_CLOCK = 3,      /* answers the current sample clock (unsigned 32-bit) */
    HC_GET_PIN_BUFFER = 7,        /* index: pin; answers float *, valid for the instance's life */
    HC_GET_BLOCK_START_CLOCK = 8, /* index: pin; clock of the buffer's first sample this block */
    HC_GET_TIME_INFO = 9,         /* value: field mask; answers WBTimeInfo* or 0 */
    HC_SLEEP = 10,                /* host may stop process calls until an input's status changes */
    HC_GET_PIN_COUNT = 14,        /* answers the number of pins the host made */
    HC_GET_PIN_FILE_NAME = 16,    /* index: text pin; value: buffer size; pointer: char buffer */
    HC_PROCESS_FUNCTION_CHANGED = 22 /* host calls WBModuleStruct.process_function from now on */
};

/* Stamp of the GUI record. */
#define WB_GUI_MAGIC 0x5742504Du
/* WBModuleProperties.sdk_version */
#define WB_SDK_VERSION 2230
/* MD_GET_VERSION answer of the main-entry framework, revision 2 */
#define WB_MAIN_SDK_VERSION 1001

/* ---------------------------------------------------------- function types */

/* The host's function.  Called with the calling instance's record address
 * first; answers a word (an address for HC_GET_PIN_BUFFER and
 * HC_GET_TIME_INFO, else a 32-bit quantity in the low bits). */
typedef intptr_t (*HostCallback)(void *record, int32_t opcode, int32_t index, intptr_t value,
                                 void *pointer, float opt);

/* Dispatcher of a record: same arguments as the host callback. */
typedef intptr_t (*WBDispatcher)(void *record, int32_t opcode, int32_t index, intptr_t value,
                                 void *pointer, float opt);

/* Two-entry process entry: handles positions offset .. offset+count-1 of
 * every pin buffer.  count >= 1. */
typedef void (*WBProcessFunction)(void *object, int32_t offset, int32_t count);

struct WBEvent;
/* Two-entry event entry; the event is the host's for the call's duration. */
typedef void (*WBEventFunction)(void *object, struct WBEvent *event);

/* Pointer of an ET_RUN_FUNCTION event. */
typedef void (*WBRunFunction)(void *object);

/* Main-entry process entry: one block, start is the index of its first
 * sample in every pin buffer. */
typedef void (*WBProcessV1)(void *record, int32_t start, int32_t count);

/* ------------------------------------------------------------------ records */

/* Filled by getModuleProperties / MD_GET_MODULE_PROPERTIES.  Texts are static
 * in the plug-in.  Words 3 and 4 are never written. */
typedef struct WBModuleProperties {
    const char *name;
    const char *id;
    const char *about;
    WBWord unused3;
    WBWord unused4;
    WBWord sdk_version; /* 2230 */
} WBModuleProperties;
WB_ASSERT_WORD(WBModuleProperties, name, 0);
WB_ASSERT_WORD(WBModuleProperties, id, 1);
WB_ASSERT_WORD(WBModuleProperties, about, 2);
WB_ASSERT_WORD(WBModuleProperties, sdk_version, 5);
WB_ASSERT_WORDS(WBModuleProperties, 6);

/* Two-entry audio record; lives inside the module object from makeModule
 * until MD_CLOSE.  The host identifies the instance by its address. */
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

/* Two-entry GUI record; lives from makeModule type 2 until GUI opcode 1. */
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

/* A pin declaration.  Owned by the caller; texts are static in the plug-in. */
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

/* Two-entry event; delivered when the host's sample clock equals time_stamp. */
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

/* Answer of MD_GET_PROCESS_FUNCTION: one static instance per deliverable,
 * overwritten by every call, so read it before the next dispatcher call. */
typedef struct ProcessFunctionDescriptor {
    WBWord one;            /* 1 */
    WBWord reference_size; /* bytes of the reference: 3 words, or 4 where a deliverable says so */
    void *reference;       /* the instance's current reference; word 0 is the entry */
    WBWord zero;
} ProcessFunctionDescriptor;
WB_ASSERT_WORD(ProcessFunctionDescriptor, reference, 2);
WB_ASSERT_WORDS(ProcessFunctionDescriptor, 4);

/* Main-entry record; lives inside the instance from main() until MD_CLOSE. */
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

/* Main-entry host event, copied by MD_ADD_EVENT; the host keeps ownership. */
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

/* WBTimeInfo.flags bits, and the field mask of an HC_GET_TIME_INFO request. */
enum {
    WB_TIME_PLAYING = 0x2,
    WB_TIME_PPQ_VALID = 0x200,
    WB_TIME_TEMPO_VALID = 0x400,
    WB_TIME_SIG_VALID = 0x2000
};

/* The host's transport record (HC_GET_TIME_INFO).  Not a word record: the
 * same byte layout on every target. */
typedef struct WBTimeInfo {
    double samplePos;
    double sampleRate;
    double nanoSeconds;
    double ppqPos;      /* quarter notes since song start */
    double tempo;       /* beats per minute */
    double barStartPos; /* ppq position of the current bar's start */
    double cycleStartPos;
    double cycleEndPos;
    int32_t timeSigNumerator;
    int32_t timeSigDenominator;
    int32_t smpteOffset;
    int32_t smpteFrameRate;
    int32_t samplesToNextClock;
    int32_t flags; /* WB_TIME_* */
} WBTimeInfo;
WB_STATIC_ASSERT(offsetof(WBTimeInfo, ppqPos) == 24, "ppqPos at 24");
WB_STATIC_ASSERT(offsetof(WBTimeInfo, cycleEndPos) == 56, "cycleEndPos at 56");
WB_STATIC_ASSERT(offsetof(WBTimeInfo, timeSigNumerator) == 64, "numerator at 64");
WB_STATIC_ASSERT(offsetof(WBTimeInfo, flags) == 84, "flags at 84");
WB_STATIC_ASSERT(sizeof(WBTimeInfo) == 88, "time info is 88 bytes");

/* ---------------------------------------------------------------- exports */

/* Two-entry plug-ins export exactly these two. */
typedef int32_t (*WBGetModulePropertiesFn)(int32_t index, WBModuleProperties *properties);
typedef void *(*WBMakeModuleFn)(int32_t index, int32_t type, HostCallback callback,
                                void *host_data);
/* Main-entry plug-ins export exactly this one, under the symbol name "main". */
typedef void *(*WBMainFn)(HostCallback callback);

#ifdef __cplusplus
}
#endif

#endif /* WB_ABI_H */
