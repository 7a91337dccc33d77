// Fuzz harness: one gain map read as levelfix reads it, by the fast gain
// reader, checked against the reading it stands in for (fgets into 80 bytes
// and sscanf "%lf" on each piece): the same gains, bit for bit, and the
// same stop.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/in_process.h"
#include "gainmap/gain_parse.h"
#include "util/platform.h"

namespace {

// The first line as levelfix takes it; false when levelfix refuses it.
bool read_size(FILE *f, int *n)
{
    char line[80];
    int w, h;
    if (!fgets(line, sizeof line, f) || sscanf(line, "%d %d", &w, &h) != 2 || w <= 0 || h <= 0 ||
        static_cast<long long>(w) * h > INT_MAX)
        return false;
    *n = w * h;
    return true;
}

GainRead reference(FILE *f, int n, std::vector<double> *gains, int *index)
{
    char line[80];
    for (int i = 0; i < n; i++) {
        double g;
        if (!fgets(line, sizeof line, f)) {
            *index = i;
            return GAINS_EOF;
        }
        if (sscanf(line, "%lf", &g) != 1) {
            *index = i;
            return GAINS_BAD;
        }
        gains->push_back(g);
    }
    return GAINS_READ;
}

void compare(const char *path)
{
    FILE *fast = fopen(path, "rb");
    FILE *slow = fopen(path, "rb");
    if (!fast || !slow)
        lkfuzz::Broken("cannot open the input");
    int n = 0, m = 0;
    bool sized = read_size(fast, &n);
    if (read_size(slow, &m) != sized || n != m)
        lkfuzz::Broken("the first line read twice gives two results");
    if (!sized) {
        fclose(fast);
        fclose(slow);
        return;
    }

    // The reader makes room as levelfix lets it, from none; the reference
    // gets room for one gain a byte of the file.
    GainArray gains = {nullptr, 0, 0};
    int index = -1;
    GainRead got = read_gain_lines(fast, n, &gains, &index);

    std::vector<double> want;
    long long left = platform::bytes_left(slow);
    want.reserve(static_cast<size_t>(left >= 0 && left < n ? left : n));
    int want_index = -1;
    GainRead expected = reference(slow, n, &want, &want_index);

    if (got != expected)
        lkfuzz::Broken("the gain reader stops for another reason than fgets and sscanf");
    if (got != GAINS_READ && index != want_index)
        lkfuzz::Broken("the gain reader stops at another line than fgets and sscanf");
    if (gains.count != want.size())
        lkfuzz::Broken("the gain reader delivers another number of gains");
    if (gains.count && memcmp(gains.values, want.data(), gains.count * sizeof(double)) != 0)
        lkfuzz::Broken("the gain reader delivers another value than sscanf");
    free(gains.values);
    fclose(fast);
    fclose(slow);
}

}  // namespace

// The reader's gains with room to grow, while it grows, and the
// reference's: a few doubles for each byte of the file.
LKFUZZ_TARGET("txt", 4 * sizeof(double), compare)
