// The process-wide handler for platform exceptions that nothing catches.
//
// A platform exception (a thrown NSException*) that leaves every handler
// reaches std::terminate; the runtime's terminate handler then calls the
// installed uncaught-exception handler with it, writes
// "*** Terminating app due to uncaught exception 'NAME', reason: 'REASON'"
// to standard error and aborts, unless the handler ended the process itself.
#pragma once

#include <objc/objc.h>

class NSException;
typedef void NSUncaughtExceptionHandler(NSException* exception);

XKT_EXPORT void NSSetUncaughtExceptionHandler(NSUncaughtExceptionHandler* handler);
XKT_EXPORT NSUncaughtExceptionHandler* NSGetUncaughtExceptionHandler(void);
