// KEvt.h - the event dispatcher: handlers registered for a source (a type
// and an id) and an event code, called newest first with one data pointer.
#pragma once

#include <cstdint>

// A handler gets the event's data pointer; its result is ignored.
typedef int (*KEVT_HANDLER)(void *data);

// 1; 0 with last error 87 for a null handler or a reserved value other than 0.
int KEvtRegisterHandler(uint32_t type, uint32_t id, uint32_t code, uint32_t reserved, KEVT_HANDLER handler);
// Removes every node for the code with this handler (any handler when null)
// from the source's top set: 1 if something was removed, else 0.
int KEvtUnregisterHandler(uint32_t type, uint32_t id, uint32_t code, KEVT_HANDLER handler);
// Frees the source with all its sets: 1 if it existed.
int KEvtUnregisterSource(uint32_t type, uint32_t id);
// Push: a copy of the top set becomes the new top. Pop: drops the top set,
// and the source with its last set. 1 if the source existed.
int KEvtPushHandlers(uint32_t type, uint32_t id);
int KEvtPopHandlers(uint32_t type, uint32_t id);
// Calls every handler of the code, newest first, each at most once; handlers
// registered meanwhile wait for the next dispatch, handlers removed
// meanwhile are not called. 1 if at least one handler was called.
int KEvtDispatch(uint32_t type, uint32_t id, uint32_t code, void *data);
// Stops the running dispatch whose data pointer this is before its next
// handler; with none running, the next such dispatch calls no handler. 1.
int KEvtBreak(void *data);
// Frees every source, set, node and pending break (the library's stop). 1.
int KEvtDestroyAll();

// A source type from its four characters, the first in the high byte:
// KEVT_TYPE('K','M','S','G').
#define KEVT_TYPE(a, b, c, d) \
  ((uint32_t)(uint8_t)(a) << 24 | (uint32_t)(uint8_t)(b) << 16 | (uint32_t)(uint8_t)(c) << 8 | (uint32_t)(uint8_t)(d))
