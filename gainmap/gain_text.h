// The gain map's text, written at about the cost of copying its bytes.
#ifndef LEVELKIT_GAINMAP_GAIN_TEXT_H
#define LEVELKIT_GAINMAP_GAIN_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Writes the gain lines of pixels 0 to n - 1, one "%f\n" line a pixel:
// pixels 0 and 1 and pixels of value 0 get 1.0, every other pixel
// mean / value. False when a write failed. A frame's mean (0 to 65535)
// takes the fast way, which stops at the first failed write; a mean whose
// lines would not fit its table is written with fprintf.
bool write_gain_lines(FILE *out, const uint16_t *px, size_t n, double mean);

#endif
