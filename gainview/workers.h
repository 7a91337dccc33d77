// Threads kept between the short passes of a run (the sample, the ranks,
// the drawing, the picture's compression), so that each pass does not
// start and end threads of its own: fifteen of them took about a
// millisecond each time.
#ifndef LEVELKIT_GAINVIEW_WORKERS_H
#define LEVELKIT_GAINVIEW_WORKERS_H

#include <cstddef>
#include <functional>

// f(worker, part) for every part below `count`, the parts handed out in
// turn to up to `threads` threads: the caller's (worker 0) and kept ones
// (1 on). Returns once every part is done. A call made while another is
// under way, from another thread or from a part, starts threads of its own.
void run_parts(unsigned threads, size_t count, const std::function<void(unsigned worker, size_t part)> &f);

#endif
