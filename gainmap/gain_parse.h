// Reading the gain lines of a gain map, fast, with the exact result of
// cutting them with fgets into an 80-byte buffer and scanning each piece
// with sscanf "%lf". The numbers are in gain_number.h; this is the block
// scheduler: blocks read and parsed side by side, results in file order.
#ifndef LEVELKIT_GAINMAP_GAIN_PARSE_H
#define LEVELKIT_GAINMAP_GAIN_PARSE_H

#include <cstddef>
#include <cstdio>
#include <functional>

#include "gainmap/gain_number.h"

enum GainRead { GAINS_READ, GAINS_EOF, GAINS_BAD, GAINS_REFUSED };

// Gains as read: count of them in an array of room for cap, from malloc.
struct GainArray {
    double *values;
    size_t count, cap;
};

// Makes room for cap gains; out of memory ends the program.
void reserve_gains(GainArray *gains, size_t cap);

// How a regular file is cut into blocks that threads read side by side.
// The defaults suit maps of any size; the tests and the fuzzer take tiny
// blocks so that small files drive the threaded path too.
struct GainBlocks {
    size_t block;        // bytes a block (1 or more)
    size_t lookahead;    // bytes past a block's end searched for the LF that ends it
    unsigned threads;    // threads at most, the caller's included
    size_t min_blocks;   // files of fewer blocks are read in order on one thread
};

// Blocks of 2 MiB, a 64 KiB lookahead, a thread for each usable core (16 at
// most) from four blocks on.
GainBlocks default_gain_blocks();

// Reads n gains from the stream's position on into *gains (empty, or with
// room reserved), making room as needed. GAINS_EOF: the stream ended before
// gain *index; GAINS_BAD: the piece of gain *index holds no number.
GainRead read_gain_lines(FILE *f, int n, GainArray *gains, int *index);

// The same with the blocks cut as `plan` says; the result never depends on
// the plan. `meanwhile`, when given, runs once on the caller's thread while
// other threads parse the first blocks (before the gains are read, when
// they are read in order).
GainRead read_gain_lines_in_blocks(FILE *f, int n, GainArray *gains, int *index, const GainBlocks &plan,
                                   const std::function<void()> &meanwhile = {});

// Takes gains [first, first + n) of the map, on one of the parsing threads,
// blocks in no particular order; false refuses them and ends the read.
using GainTake = std::function<bool(size_t first, const double *gains, size_t n)>;

// read_gain_lines_in_blocks without an array: each block's gains go to
// `take` as soon as they are parsed, and none is kept. A file too small
// to share out, or read with one thread, is read in order on the caller's
// thread. GAINS_REFUSED when take refused a block, or when the stream
// cannot be read again from its position (not a file) or cut side by side
// (a line longer than the lookahead, a file changing under the read): the
// stream is then where it was, and `meanwhile` has run. Otherwise the
// result and *index are those of read_gain_lines, every gain wanted having
// been taken for GAINS_READ.
GainRead stream_gain_lines(FILE *f, int n, int *index, const GainBlocks &plan, const GainTake &take,
                           const std::function<void()> &meanwhile = {});

// Told that gains [first, first + n) are in their place in the array, on
// one of the parsing threads, blocks in no particular order.
using GainPlaced = std::function<void(size_t first, size_t n)>;

// read_gain_lines_in_blocks into an array that already has room for all n
// gains (they never move), each block's gains handed to `placed` as soon
// as they are parsed into place. GAINS_REFUSED, the stream where it was,
// for a stream that is not a file, an array without that room, or a file
// that cannot be cut side by side (a line longer than the lookahead, a
// file changing under the read): blocks may have been placed by then, and
// the caller starts again. Otherwise the result and *index are those of
// read_gain_lines.
GainRead read_gain_lines_placed(FILE *f, int n, GainArray *gains, int *index, const GainBlocks &plan,
                                const GainPlaced &placed);

#endif
