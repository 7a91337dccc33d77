#include "levelmap/gain_text.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A line's text in a slot of 16 bytes, its length in the last byte. The
// largest gain, 65535 / 1, takes 13 bytes with its LF: every line fits.
constexpr size_t kSlot = 16;
constexpr size_t kLenByte = kSlot - 1;
constexpr size_t kValues = 65536;

// Output goes out in blocks of this size: a few hundred writes for the
// largest maps, each far beyond any stdio buffer.
constexpr size_t kOutBlock = size_t{1} << 20;

void put_line(unsigned char *slot, double gain)
{
    char text[32];
    int len = snprintf(text, sizeof text, "%f\n", gain);
    memcpy(slot, text, kLenByte);
    slot[kLenByte] = static_cast<unsigned char>(len);
}

}  // namespace

// A 16-bit frame has at most 65536 distinct values, so at most 65536
// distinct lines: each is formatted once into a table (about 10 ms), and a
// pixel then costs one 16-byte copy into the output block.
bool write_gain_lines(FILE *out, const uint16_t *px, size_t n, double mean)
{
    std::vector<unsigned char> table(kValues * kSlot);
    unsigned char one[kSlot];
    put_line(one, 1.0);
    memcpy(&table[0], one, kSlot);
    for (size_t v = 1; v < kValues; v++)
        put_line(&table[v * kSlot], mean / static_cast<double>(v));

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
        // Each pixel adds at most 13 bytes: this many always fit.
        size_t room = static_cast<size_t>(full - o) / 13;
        size_t stop = i + room < n ? i + room : n;
        for (; i < stop; i++) {
            const unsigned char *slot = t + static_cast<size_t>(px[i]) * kSlot;
            memcpy(o, slot, kSlot);
            o += slot[kLenByte];
        }
        if (o + 13 > full) {
            size_t len = static_cast<size_t>(o - start);
            if (fwrite(start, 1, len, out) != len)
                return false;
            o = start;
        }
    }
    size_t len = static_cast<size_t>(o - start);
    return fwrite(start, 1, len, out) == len;
}
