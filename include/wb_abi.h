/*
 * Binary interface between a host and the plug-ins of the pack: every
 * header of include/wb/, one concept each.
 *
 *   wb/words.h          the word records are made of, layout checks
 *   wb/pins.h           data types, directions, flags, statuses, WBPinProperties
 *   wb/events.h         event types, WBEvent, WBHostEventV1
 *   wb/dispatcher.h     dispatcher opcodes: shared, two-entry, main-entry
 *   wb/host_callback.h  HostCallback and its opcodes
 *   wb/records.h        WBModuleProperties, the instance records, the process descriptor
 *   wb/gui.h            the GUI record and its opcodes
 *   wb/time_info.h      the host's transport record
 *   wb/exports.h        what a plug-in exports
 *
 * Threading: a host calls the dispatcher, event entry and process entry of one
 * instance one after another, never concurrently.  Nothing here takes a lock.
 */
#ifndef WB_ABI_H
#define WB_ABI_H

#include "wb/words.h"

#include "wb/dispatcher.h"
#include "wb/events.h"
#include "wb/exports.h"
#include "wb/gui.h"
#include "wb/host_callback.h"
#include "wb/pins.h"
#include "wb/records.h"
#include "wb/time_info.h"

#endif /* WB_ABI_H */
