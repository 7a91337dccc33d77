// The library's one way out of a fault it cannot hand back to its caller:
// a message, then the end of the process with status 1. Internal: programs
// and the public headers do not see it.
#ifndef LEVELKIT_UTIL_FATAL_H
#define LEVELKIT_UTIL_FATAL_H

#include <functional>
#include <string>

#include "util/util.h"

// Prints the message through Print (so it carries the CurrentFile prefix)
// and ends the process with status 1.
[[noreturn]] void fatal_error(const char *format, ...) LEVELKIT_PRINTF(1, 2);

// Ends the process with status 1 after a message that went out some other
// way (to standard error, or without Print's prefix).
[[noreturn]] void fatal_exit();

// The fatal path's one seam, for loaders that go on past a bad file and for
// the fuzz harness. Runs body with this thread's fatal path turned into a report: a fault
// while body runs ends body, not the process, with its message (not
// printed) in *message, and the result is false. The code body runs must own what it allocates through
// the record it fills in, or free it before a fatal error, since nothing
// between the fault and here runs on.
bool catch_fatal(const std::function<void()> &body, std::string *message);

#endif
