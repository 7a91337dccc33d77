// The numbers of a gain map: each piece of a gain line (what one fgets into
// an 80-byte buffer takes) scanned with the exact result of sscanf "%lf",
// fast for the forms levelmap writes, and the pieces of a run of lines
// counted and parsed.
#ifndef LEVELKIT_GAINMAP_GAIN_NUMBER_H
#define LEVELKIT_GAINMAP_GAIN_NUMBER_H

#include <cstddef>

// The longest piece of a line that one read takes: fgets into 80 bytes.
constexpr int kGainPiece = 79;

// The piece starting at p, where limit is p + kGainPiece or the end of the
// file's bytes, whichever comes first: returns the end of the piece (past
// its LF, if it has one) and sets *ok and *gain as sscanf "%lf" would on
// the piece.
const char *take_gain(const char *p, const char *limit, double *gain, bool *ok);

// The pieces in [begin, end), which starts on a piece boundary.
size_t count_gain_pieces(const char *begin, const char *end);

// Parses up to `want` pieces of [begin, end), which starts and ends on
// piece boundaries, into out. Returns the number parsed; *bad when the
// next piece holds no number.
size_t parse_gain_pieces(const char *begin, const char *end, double *out, size_t want, bool *bad);

#endif
