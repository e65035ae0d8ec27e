// KPlatCrashInternal.h - what the crash backend shares with the mini-dump
// writer: a CONTEXT in the layer's terms, and the system's own exception
// pointers behind the layer's records of the fault being reported.
#pragma once

#include "KPlatCrash.h"

#include <windows.h>

// Fills the context from the system's CONTEXT.
void KPlatFillContext(const void *systemContext, KPLAT_CONTEXT *context);
// The system's EXCEPTION_POINTERS of the fault whose filter call was handed
// `pointers`, while that call runs; null for any other records.
EXCEPTION_POINTERS *KPlatSystemExceptionPointers(const KPLAT_EXCEPTION_POINTERS *pointers);
