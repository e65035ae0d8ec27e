// KErrInternal.h - the error module's shared state for the library's own
// diagnostics (log writers, crash handler): the two locks and the recorded
// exception.
#pragma once

#include <cstdint>

// Creates the error lock and the exception lock on first use.
void KErrEnsureLocks();
void KErrEnterErrorLock();
void KErrLeaveErrorLock();
void KErrEnterExceptionLock();
void KErrLeaveExceptionLock();

// The crash handler records the exception it reports; the display takes it
// (reads and clears it) under the exception lock.
void KErrRecordException(void *exceptionInfo);
void *KErrTakeRecordedException();

// Rewrites a run-time type name into "plain (decorated)" as the display
// shows it; returns 0 and leaves the output empty when the name is not a
// decorated type name.
int KErrRewriteTypeName(const char *location, char *out, uint32_t outSize);
