#include "gainmap/gain_text.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A line's text in a slot of 16 bytes, its length in the last byte. The
// largest gain of a frame, 65535 / 1, takes 13 bytes with its LF.
constexpr size_t kSlot = 16;
constexpr size_t kLenByte = kSlot - 1;
constexpr int kLongestLine = 13;
constexpr size_t kValues = 65536;

// Output goes out in blocks of this size: a few hundred writes for the
// largest maps, each far beyond any stdio buffer.
constexpr size_t kOutBlock = size_t{1} << 20;

// False when the line is longer than a frame's gains can make it.
bool put_line(unsigned char *slot, double gain)
{
    char text[64];
    int len = snprintf(text, sizeof text, "%f\n", gain);
    memcpy(slot, text, kLenByte);
    slot[kLenByte] = static_cast<unsigned char>(len);
    return len > 0 && len <= kLongestLine;
}

// One fprintf a pixel, for a mean no frame has.
bool write_lines_plainly(FILE *out, const uint16_t *px, size_t n, double mean)
{
    for (size_t i = 0; i < n; i++)
        fprintf(out, "%f\n", i < 2 || px[i] == 0 ? 1.0 : mean / px[i]);
    return ferror(out) == 0;
}

}  // namespace

// A 16-bit frame has at most 65536 distinct values, so at most 65536
// distinct lines: each is formatted once into a table (about 10 ms), and a
// pixel then costs one 16-byte copy into the output block.
bool write_gain_lines(FILE *out, const uint16_t *px, size_t n, double mean)
{
    std::vector<unsigned char> table(kValues * kSlot);
    unsigned char one[kSlot];
    bool fit = put_line(one, 1.0);
    memcpy(&table[0], one, kSlot);
    for (size_t v = 1; v < kValues; v++)
        fit = put_line(&table[v * kSlot], mean / static_cast<double>(v)) && fit;
    if (!fit)
        return write_lines_plainly(out, px, n, mean);

    // Room for one more line past the block, so a slot is copied whole.
    std::vector<unsigned char> block(kOutBlock + kSlot);
    unsigned char *const start = block.data();
    unsigned char *const full = start + kOutBlock;
    unsigned char *o = start;
    for (size_t i = 0; i < n && i < 2; i++) {
        memcpy(o, one, kSlot);
        o += one[kLenByte];
    }
    const unsigned char *t = table.data();
    for (size_t i = 2; i < n;) {
        // Each pixel adds at most kLongestLine bytes: this many always fit.
        size_t room = static_cast<size_t>(full - o) / kLongestLine;
        size_t stop = i + room < n ? i + room : n;
        for (; i < stop; i++) {
            const unsigned char *slot = t + static_cast<size_t>(px[i]) * kSlot;
            memcpy(o, slot, kSlot);
            o += slot[kLenByte];
        }
        if (o + kLongestLine > full) {
            size_t len = static_cast<size_t>(o - start);
            if (fwrite(start, 1, len, out) != len)
                return false;
            o = start;
        }
    }
    size_t len = static_cast<size_t>(o - start);
    return fwrite(start, 1, len, out) == len;
}
