/*
 * Threads draw piece numbers from one shared atomic counter, so a faster thread takes more pieces
 * and none is handed out twice; the caller works as worker 0.
 */
#include "batch/bands.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

size_t rows_per_piece(size_t row_bytes, size_t bytes) { return std::max<size_t>(1, bytes / std::max<size_t>(row_bytes, 1)); }

bool for_each_piece(size_t rows, size_t per_piece, unsigned threads,
                    const std::function<bool(size_t, size_t, unsigned)> &work)
{
    per_piece = std::max<size_t>(per_piece, 1);
    // Rounded up: 10 rows by 4 make 3 pieces, the last of 2 rows; 0 rows make none.
    const size_t pieces = (rows + per_piece - 1) / per_piece;
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    auto run = [&](unsigned worker) {
        for (size_t p; ok && (p = next.fetch_add(1)) < pieces;) {
            const size_t first = p * per_piece;
            if (!work(first, std::min(per_piece, rows - first), worker))
                ok = false;
        }
    };
    const unsigned wanted = static_cast<unsigned>(std::min<size_t>(std::max(threads, 1u), pieces));
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < wanted; t++) {
        try {
            helpers.emplace_back(run, t);
        } catch (const std::system_error &) {
            break;  // fewer threads; the caller's still works
        }
    }
    run(0);
    // The helpers hold this call's locals by reference, so they must end before it returns.
    for (auto &t : helpers)
        t.join();
    return ok;
}
