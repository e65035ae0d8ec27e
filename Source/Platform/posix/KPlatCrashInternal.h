// KPlatCrashInternal.h - what the crash backend shares with the mini-dump
// writer: a signal's processor context in the layer's terms.
#pragma once

#include "KPlatCrash.h"

// Fills the context from a signal handler's ucontext_t.
void KPlatFillContext(const void *ucontext, KPLAT_CONTEXT *context);
