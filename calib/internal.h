// Helpers the calibration core's files share; not part of its interface.
#ifndef LEVELKIT_CALIB_INTERNAL_H
#define LEVELKIT_CALIB_INTERNAL_H

#include <cstdarg>
#include <cstddef>
#include <algorithm>
#include <cmath>
#include <vector>

#include "calib/calib.h"
#include "calib/select.h"

namespace calib {

// A printf-formatted reason into the caller's buffer (none when null).
// mingw-w64's C99 formatting (which the build asks for) takes %zu as glibc does.
#ifdef __MINGW32__
void set_why(char *why, size_t size, const char *format, ...) __attribute__((format(gnu_printf, 3, 4)));
#else
void set_why(char *why, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
#endif

// The channel of pixel (x, y) under a pattern.
size_t channel_of(const CalibPattern &p, size_t x, size_t y);

}  // namespace calib

#endif
