/*
 * What a plug-in exports, by interface.  Nothing else of a plug-in is
 * visible.
 */
#ifndef WB_EXPORTS_H
#define WB_EXPORTS_H

#include "host_callback.h"
#include "records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Two-entry plug-ins export exactly these two.
 *
 * getModuleProperties(index, properties): index 0 fills name, id, about and
 * sdk_version of the caller's record and answers 1; any other index answers
 * 0.  Any time, from any thread.
 *
 * makeModule(index, type, callback, host_data): index 0, type 1 answers a
 * new WBModuleStruct, type 2 a new WBGuiStruct (or null where there is no
 * GUI); anything else, or no memory, answers null.  The plug-in owns the
 * record until MD_CLOSE (WB_GUI_CLOSE). */
typedef int32_t (*WBGetModulePropertiesFn)(int32_t index, WBModuleProperties *properties);
typedef void *(*WBMakeModuleFn)(int32_t index, int32_t type, HostCallback callback,
                                void *host_data);

/* Main-entry plug-ins export exactly this one, under the symbol name "main":
 * answers a new WBModuleStructV1, or null with no memory.  The plug-in owns
 * the record until MD_CLOSE. */
typedef void *(*WBMainFn)(HostCallback callback);

#ifdef __cplusplus
}
#endif

#endif /* WB_EXPORTS_H */
