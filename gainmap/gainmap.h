// The gain map as the programs share it: loading a map file with levelfix's
// messages, and the gains a flat frame gives without a map file.
#ifndef LEVELKIT_GAINMAP_GAINMAP_H
#define LEVELKIT_GAINMAP_GAINMAP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "fileio/fileio.h"
#include "gainmap/gain_parse.h"

// Opens and reads the gain map `name`: its "W H" line, then W x H gains.
// Prints "Reference: (W x H)" and "Loaded N compensation values from ...";
// any fault prints levelfix's message for it and ends the process with
// status 1. The gains come from malloc. `meanwhile`, when given, runs once
// on the caller's thread while other threads parse the gains: work that
// prints nothing and ends nothing.
GainArray load_gain_map(const char *name, int *width, int *height,
                        const std::function<void()> &meanwhile = {});

// load_gain_map in two steps, for a caller that decides between them how
// the gains are read: a map open, its first line read and "Reference"
// printed.
struct GainMapFile {
    FILE *f;
    const char *name;
    int width, height;
};
GainMapFile open_gain_map(const char *name);
// open_gain_map for a caller that goes on past a bad map (the Python
// module): nothing printed, nothing ended; false with levelfix's message
// for the fault in *why (the file then closed), and in *error the system's
// error number when the file could not be opened (0 for a bad first line).
bool open_gain_map_or_reason(const char *name, GainMapFile *map, std::string *why, int *error = nullptr);
// read_gain_map likewise: every gain into *gains (from malloc), or false
// with the message in *why and nothing kept; the file is closed either way.
bool read_gain_map_or_reason(GainMapFile *map, GainArray *gains, std::string *why,
                             const GainBlocks &plan = default_gain_blocks());
// The rest of load_gain_map: the gains, the messages, the file closed.
GainArray read_gain_map(GainMapFile *map, const std::function<void()> &meanwhile = {});
// read_gain_map with the gains handed to `take` a block at a time, on the
// parsing threads, instead of kept (stream_gain_lines). True after the
// "Loaded" line, every gain taken; a bad map ends the process as in
// read_gain_map. False when the gains could not be streamed or take
// refused some: nothing more is printed, the map stays open where it was,
// and read_gain_map then reads every gain from the first.
bool stream_gain_map(GainMapFile *map, const GainTake &take, const std::function<void()> &meanwhile = {});
// stream_gain_map with the map left open after the "Loaded" line, so that
// stream_gain_map_again can hand its gains over once more; the caller
// closes it.
bool stream_gain_map_open(GainMapFile *map, const GainTake &take);
// Every gain of a map left open by stream_gain_map_open, from byte `base`
// of the file, where its gains begin, handed to `take` again; false when
// the map no longer gives them all (it changed since).
bool stream_gain_map_again(GainMapFile *map, long long base, const GainTake &take);

// A gain of a map's text for a sample, read without moving the stream:
// the first whole line after byte `at` of the gains, which start at byte
// `base` of the file. False where none is found there, or the gain is not
// finite.
bool gain_near(FILE *f, long long base, long long at, double *gain);

// read_gain_map into *gains, which has room for every gain, each block
// handed to `placed` as it is parsed into place (read_gain_lines_placed).
// True after the "Loaded" line; a bad map ends the process as in
// read_gain_map. False when the read was refused: nothing more is printed,
// the map stays open where it was, and read_gain_map then reads every gain
// from the first.
bool read_gain_map_placed(GainMapFile *map, GainArray *gains, const GainPlaced &placed);

// The mean a gain map is made from: pixels 2 to n - 1 of the flat (0 and 1
// carry the writer's markers), n >= 3.
double flat_mean(const uint16_t *px, size_t n);

// The means a colour flat's gains are made from (levelmap --cfa): each
// channel's (CFA_RED, CFA_GREEN, CFA_BLUE) over its pixels from pixel 2
// on, the w x h pixels in rows that see `pattern` (fileio/cfa.h) from the
// first. A channel without such pixels (a frame one pixel wide) gets 0.
void flat_channel_means(const uint16_t *px, size_t w, size_t h, int pattern, double *mean);

// The number of distinct gains a flat can give: one per 16-bit value.
constexpr size_t kFlatGains = 65536;

// table[v] for every 16-bit value v: the gain a flat pixel of value v gets
// when levelmap writes it as "%f" text and levelfix reads that text back
// (v = 0 gives 1.0). Pixels 0 and 1 of a frame take 1.0 whatever their
// value.
void flat_gain_table(double mean, double *table);

#endif
