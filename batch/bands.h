// A frame's rows shared among threads: pieces of rows handed out in turn,
// so that reading, calibrating and writing one frame use several cores.
#ifndef LEVELKIT_BATCH_BANDS_H
#define LEVELKIT_BATCH_BANDS_H

#include <cstddef>
#include <functional>

// Rows of a piece: about `bytes` of rows of `row_bytes`, at least one.
size_t rows_per_piece(size_t row_bytes, size_t bytes);

// Calls work(first, count, worker) for every piece of `per_piece` rows of
// rows 0 ... rows - 1, on up to `threads` threads (the caller's among
// them; fewer when the system gives no more), each worker numbered from 0
// below `threads`. Once a call returns false no further piece is started;
// the result is whether every call returned true.
bool for_each_piece(size_t rows, size_t per_piece, unsigned threads,
                    const std::function<bool(size_t first, size_t count, unsigned worker)> &work);

#endif
