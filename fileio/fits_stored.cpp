// 16-bit FITS frames where the file holds their samples: the scan that
// tells LoadImage's decision from the samples alone, and the reads behind
// fix_fits_samples (fileio/fits_stored.h). Where a sample lies, its byte
// order and BZERO are known here and in the reader, nowhere else.
#include "fileio/fits_stored.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "util/platform.h"

namespace {

void set_reason(char *why, int why_size, const char *text)
{
    if (why && why_size > 0)
        snprintf(why, static_cast<size_t>(why_size), "%s", text);
}

}  // namespace

using fits_stored::position;

int fits_values_kept(const Image *img)
{
    if (!img || img->depth != 16 || !img->data || img->width <= 0 || img->height <= 0)
        return 0;
    const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
    const size_t n = static_cast<size_t>(img->width) * static_cast<size_t>(img->height);
    uint16_t max = 0;
    for (size_t i = FITS_MARKER_PIXELS; i < n; i++)
        max = std::max(max, px[i]);
    return max >= FITS_FAINT_BELOW;
}

// One read of 1 MiB a piece; per sample a swap, an add, a compare and a
// sum, in a loop the compiler does several at a time.
int scan_fits_values(FILE *f, const FitsLayout *l, int *kept, uint64_t *sum, char *why, int why_size)
{
    set_reason(why, why_size, "");
    *kept = 0;
    if (l->width <= 0 || l->height <= 0) {
        set_reason(why, why_size, "no frame");
        return 0;
    }
    const size_t w = static_cast<size_t>(l->width), h = static_cast<size_t>(l->height), n = w * h;
    // The samples of the marker pixels, which LoadImage clears.
    size_t skip[FITS_MARKER_PIXELS];
    const size_t skips = std::min<size_t>(n, FITS_MARKER_PIXELS);
    for (size_t k = 0; k < skips; k++)
        skip[k] = position(w, h, k);
    const uint16_t add = static_cast<uint16_t>(l->bzero);
    std::vector<unsigned char> piece(size_t{1} << 20);
    uint64_t total = 0;
    size_t bright = 0;
    for (size_t at = 0; at < n;) {
        const size_t count = std::min(n - at, piece.size() / 2);
        if (platform::read_at(f, l->data_offset + 2 * static_cast<long long>(at), piece.data(), 2 * count) !=
            static_cast<long long>(2 * count)) {
            set_reason(why, why_size, "the samples cannot be read");
            return 0;
        }
        const unsigned char *p = piece.data();
        auto value = [&](size_t i) { return static_cast<uint16_t>(be16(p + 2 * i) + add); };
        uint64_t piece_sum = 0;
        size_t piece_bright = 0;
        for (size_t i = 0; i < count; i++) {
            const uint16_t v = value(i);
            piece_sum += v;
            piece_bright += v >= FITS_FAINT_BELOW;
        }
        // The marker pixels taken out after the loop, which stays simple.
        for (size_t k = 0; k < skips; k++)
            if (skip[k] >= at && skip[k] < at + count) {
                piece_sum -= value(skip[k] - at);
                piece_bright -= value(skip[k] - at) >= FITS_FAINT_BELOW;
            }
        total += piece_sum;
        bright += piece_bright;
        if (bright && !sum)
            break;
        at += count;
    }
    if (sum)
        *sum = total;
    *kept = bright ? 1 : 0;
    return 1;
}

bool fits_stored::read_samples(FILE *f, const FitsLayout &l, size_t first, size_t count, unsigned char *data,
                               char *why, int why_size)
{
    set_reason(why, why_size, "");
    const size_t w = static_cast<size_t>(l.width), h = static_cast<size_t>(l.height);
    if (l.width <= 0 || l.height <= 0 || first > w * h || count > w * h - first) {
        set_reason(why, why_size, "pixels outside the frame");
        return false;
    }
    if (count == 0)
        return true;
    auto read = [&](size_t from, size_t to) {
        const size_t bytes = 2 * (to - from);
        if (platform::read_at(f, l.data_offset + 2 * static_cast<long long>(from), data + 2 * from, bytes) ==
            static_cast<long long>(bytes))
            return true;
        set_reason(why, why_size, "the samples cannot be read");
        return false;
    };
    const size_t end = first + count;
    const size_t r0 = first / w, r1 = (end - 1) / w;
    // The rows from the last up are in file order: each stretch of
    // consecutive samples is read in one call.
    size_t from = 0, to = 0;
    for (size_t r = r1 + 1; r-- > r0;) {
        const size_t row = position(w, h, r * w);
        const size_t a = row + (r == r0 ? first % w : 0), b = row + (r == r1 ? (end - 1) % w + 1 : w);
        if (to != a || from == to) {
            if (from < to && !read(from, to))
                return false;
            from = a;
        }
        to = b;
    }
    return read(from, to);
}
