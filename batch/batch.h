// A night's frames in one run: one gain map (or the flat it would be made
// from) and an optional master dark applied to many frames, read, corrected
// and written by several frames in flight at once.
#ifndef LEVELKIT_BATCH_BATCH_H
#define LEVELKIT_BATCH_BATCH_H

#include <cstdio>
#include <string>
#include <vector>

struct BatchOptions {
    std::string map;     // a gain map, or with `flat` a flat frame
    std::string outdir;  // created when missing; its parent must exist
    std::vector<std::string> frames;
    std::string dark;    // empty: none
    std::string bias;    // empty: none (B = 0)
    std::string suffix;  // inserted before each output name's extension
    bool flat = false;
    // levelfix's file: its loading (16-bit .fit files, the faint-frame
    // stretch, the 8-bit scaling), its header without the frames' capture
    // cards, and its markers. Otherwise every frame and master is read
    // through the frame reader, as stored, any FITS file by its content,
    // and every pixel is calibrated alike.
    bool bare = false;
    bool float_output = false;  // every output float (BITPIX -32), not only those of float frames
    bool recalibrate = false;  // also frames whose header has levelbatch's HISTORY
    // The dark's factor k: 1, the frame's EXPTIME over the dark's, or the
    // factor that leaves each frame the least noise.
    bool dark_scale = false;
    bool dark_optimize = false;
    double pedestal = 0;  // added last
    // Bad pixels: found in the masters (hot and cold with kappa, dead), and
    // listed in a file; the whole set saved to a file.
    bool cosmetic = false;
    double cosmetic_kappa = 5;
    std::string bad_pixels, save_bad_pixels;
    bool strict = false;  // a master whose capture cards differ fails the frame
    int jobs = 0;        // frames in flight; 0: what the memory bound allows
    int cfa = -1;        // the flat's colour pattern (fileio/cfa.h); -1: its BAYERPAT
    // This run takes the frames whose position in `frames` (from 0) is
    // shard_index - 1 modulo shard_count: shard_count runs, one for each
    // index, write what one run writes.
    int shard_index = 1, shard_count = 1;
    // A frame whose output is newer than it and every master is skipped;
    // the temporary files an earlier, killed run left for this run's
    // outputs are removed first.
    bool skip_existing = false;
    std::string report;  // a JSON line a frame goes there; empty: none
    bool sync = false;   // each output on the disk before it is reported written
    FILE *out = stdout;
    FILE *progress = nullptr;  // progress lines; null: none
};

// Reads "I/N" (1 <= I <= N, decimal); false for anything else.
bool batch_parse_shard(const char *text, int *index, int *count);


// Runs the whole night (this run's shard of it); the result is the exit
// status: 0 when every frame was corrected or skipped, 1 otherwise. A map,
// flat or dark that fails, an output folder that cannot be made, or a
// report that cannot be created, stops the run before any frame is
// touched.
int run_batch(const BatchOptions &options);

#endif
