// Master flats: many flat frames combined into one, in row bands read at
// their offsets, so that memory does not grow with the number of flats.
#ifndef LEVELKIT_STACK_STACK_H
#define LEVELKIT_STACK_STACK_H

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

#endif
