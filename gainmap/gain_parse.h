// Reading the gain lines of a gain map, fast, with the exact result of
// cutting them with fgets into an 80-byte buffer and scanning each piece
// with sscanf "%lf".
#ifndef LEVELKIT_GAINMAP_GAIN_PARSE_H
#define LEVELKIT_GAINMAP_GAIN_PARSE_H

#include <cstddef>
#include <cstdio>

// The longest piece of a line that one read takes: fgets into 80 bytes.
constexpr int kGainPiece = 79;

enum GainRead { GAINS_READ, GAINS_EOF, GAINS_BAD };

// The piece starting at p, where limit is p + kGainPiece or the end of the
// file's bytes, whichever comes first: returns the end of the piece (past
// its LF, if it has one) and sets *ok and *gain as sscanf "%lf" would on
// the piece.
const char *take_gain(const char *p, const char *limit, double *gain, bool *ok);

// Gains as read: count of them in an array of room for cap, from malloc.
struct GainArray {
    double *values;
    size_t count, cap;
};

// Makes room for cap gains; out of memory ends the program.
void reserve_gains(GainArray *gains, size_t cap);

// Reads n gains from the stream's position on into *gains (empty, or with
// room reserved), making room as needed. GAINS_EOF: the stream ended before
// gain *index; GAINS_BAD: the piece of gain *index holds no number.
GainRead read_gain_lines(FILE *f, int n, GainArray *gains, int *index);

#endif
