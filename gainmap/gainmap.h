// The gain map as the programs share it: loading a map file with levelfix's
// messages, and the gains a flat frame gives without a map file.
#ifndef LEVELKIT_GAINMAP_GAINMAP_H
#define LEVELKIT_GAINMAP_GAINMAP_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "gainmap/gain_parse.h"

// Opens and reads the gain map `name`: its "W H" line, then W x H gains.
// Prints "Reference: (W x H)" and "Loaded N compensation values from ...";
// any fault prints levelfix's message for it and ends the process with
// status 1. The gains come from malloc. `meanwhile`, when given, runs once
// on the caller's thread while other threads parse the gains: work that
// prints nothing and ends nothing.
GainArray load_gain_map(const char *name, int *width, int *height,
                        const std::function<void()> &meanwhile = {});

// The mean a gain map is made from: pixels 2 to n - 1 of the flat (0 and 1
// carry the writer's markers), n >= 3.
double flat_mean(const uint16_t *px, size_t n);

// The number of distinct gains a flat can give: one per 16-bit value.
constexpr size_t kFlatGains = 65536;

// table[v] for every 16-bit value v: the gain a flat pixel of value v gets
// when levelmap writes it as "%f" text and levelfix reads that text back
// (v = 0 gives 1.0). Pixels 0 and 1 of a frame take 1.0 whatever their
// value.
void flat_gain_table(double mean, double *table);

#endif
