// Master flats: many flat frames combined into one, in row bands read
// through the frame reader, so that memory does not grow with the number
// of flats.
#ifndef LEVELKIT_STACK_STACK_H
#define LEVELKIT_STACK_STACK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stack/combine.h"

struct StackJob {
    StackMethod method = StackMethod::kMedian;
    double kappa = 3;             // sigma clipping only; at least 1
    bool normalize = true;        // scale every flat to the flats' mean level
    const char *bias = nullptr;   // subtracted from every flat, or null
    std::vector<const char *> flats;
    const char *output = nullptr;
    int threads = 0;              // 0: one per core
    int cfa = -1;                 // colour pattern (fileio/cfa.h); -1: the flats' BAYERPAT
    bool sync = false;            // the master on the disk before the program ends
    // Combine as floats, into a float master (BITPIX -32): a bias
    // difference below 0 is kept. Without it the frames combine as floats
    // only when one of them is not of 8- or 16-bit integers.
    bool float_output = false;
};

// The method's name on the command line and in the output.
const char *method_name(StackMethod method);

// The HISTORY texts of the master's header: the method (with kappa for
// sigma clipping), the number of flats, the normalisation (channel by
// channel for a colour `pattern`) and the bias.
std::vector<std::string> stack_history(const StackJob &job, int pattern = 0);

// Runs the job: one line per input, a summary, "Writing MASTER", and the
// master written beside its name and renamed into place. Returns the exit
// status: 0, or 1 after one message naming the file at fault, with no
// output left behind.
int run_stack(const StackJob &job);

// An input of stack_frames: a FITS file by name (pixels null), or a frame
// in memory of width x height samples of `type` (FRAME_U16 or FRAME_F32 of
// fileio/frame.h), row r (the top row first, as the programs load frames)
// at pixels + r * stride samples.
struct StackFrame {
    const char *name;  // the file, or the frame's name in messages
    const void *pixels;
    int type;
    ptrdiff_t stride;
    int width, height;
};

// Where stack_frames puts the master: 16-bit values as levelstack writes
// them (rounded, clamped; not-a-number 0), or the combined values unrounded
// as float; row r at u16 (or f32) + r * stride.
struct StackMaster {
    uint16_t *u16;
    float *f32;
    ptrdiff_t stride;
};

// The first fault of a run: the file (or frame) at fault and why; system is
// true for a file that cannot be opened or read, false for its content.
struct StackFault {
    std::string file, what;
    bool system = false;
    int error = 0;  // the system's error number, when it gave one
};

// Called once the inputs are open with the master's size: sets where it
// goes, or returns false when there is no room for it.
using StackPlace = std::function<bool(int width, int height, StackMaster *master)>;

// run_stack's combination for a caller that keeps the master (the Python
// module): the flats, then the bias when job.bias is set, from `frames`
// (job.flats and job.bias are then not read); job.output is not used. The
// master goes where `place` says; a colour pattern comes from job.cfa or
// the files' BAYERPAT (a frame in memory has none). Nothing is printed or
// written, no setting is changed, and several runs may go on at once on
// different threads. True with the master filled in
// (and the values sigma clipping dropped in *rejected, when not null), or
// false with the fault.
bool stack_frames(const StackJob &job, const std::vector<StackFrame> &frames, const StackPlace &place,
                  uint64_t *rejected, StackFault *fault);

#endif
