// Fuzz harness: one gain map read as levelfix reads it, by the fast gain
// reader, checked against the reading it stands in for (fgets into 80 bytes
// and sscanf "%lf" on each piece): the same gains, bit for bit, and the
// same stop. The map is read twice: with levelfix's blocks (a fuzz input
// is one block, read in order) and with blocks of a few bytes that threads
// read side by side, the block and lookahead sizes taken from the input,
// once into an array and once handed on a block at a time.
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

// Small blocks and lookaheads, 2 to 4 threads, from the input's bytes, so
// that the fuzzer explores the cuts as it explores the text.
GainBlocks tiny_blocks(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        lkfuzz::Broken("cannot open the input");
    uint32_t h = 2166136261u;
    for (int c; (c = fgetc(f)) != EOF;)
        h = (h ^ static_cast<uint32_t>(c)) * 16777619u;
    fclose(f);
    return {1 + h % 97, 1 + (h >> 8) % 190, 2 + (h >> 16) % 3, 1};
}

void expect_reference(FILE *fast, int n, const GainBlocks *plan, GainRead expected, int want_index,
                      const std::vector<double> &want)
{
    // The reader makes room as levelfix lets it, from none.
    GainArray gains = {nullptr, 0, 0};
    int index = -1;
    GainRead got = plan ? read_gain_lines_in_blocks(fast, n, &gains, &index, *plan)
                        : read_gain_lines(fast, n, &gains, &index);
    if (got != expected)
        lkfuzz::Broken("the gain reader stops for another reason than fgets and sscanf");
    if (got != GAINS_READ && index != want_index)
        lkfuzz::Broken("the gain reader stops at another line than fgets and sscanf");
    if (gains.count != want.size())
        lkfuzz::Broken("the gain reader delivers another number of gains");
    if (gains.count && memcmp(gains.values, want.data(), gains.count * sizeof(double)) != 0)
        lkfuzz::Broken("the gain reader delivers another value than sscanf");
    free(gains.values);
}

// The same read with the gains handed on as each block is parsed: unless
// the reader refuses to stream the map, every gain the reference read is
// taken once, bit for bit, and the stop is the same.
void expect_reference_streamed(FILE *fast, int n, const GainBlocks &plan, GainRead expected, int want_index,
                               const std::vector<double> &want, size_t room)
{
    std::vector<double> values(room);
    std::vector<unsigned char> times(room);
    int index = -1;
    GainRead got = stream_gain_lines(fast, n, &index, plan, [&](size_t first, const double *gains, size_t count) {
        if (first > room || count > room - first)
            lkfuzz::Broken("the gain reader hands on more gains than the map has bytes");
        memcpy(values.data() + first, gains, count * sizeof(double));
        for (size_t i = first; i < first + count; i++)
            times[i]++;
        return true;
    });
    if (got == GAINS_REFUSED)
        return;
    if (got != expected)
        lkfuzz::Broken("the streamed gain reader stops for another reason than fgets and sscanf");
    if (got != GAINS_READ && index != want_index)
        lkfuzz::Broken("the streamed gain reader stops at another line than fgets and sscanf");
    for (size_t i = 0; i < want.size(); i++)
        if (times[i] != 1 || memcmp(&values[i], &want[i], sizeof(double)) != 0)
            lkfuzz::Broken("the streamed gain reader hands on another gain than sscanf, or not once");
}

void compare(const char *path)
{
    FILE *slow = fopen(path, "rb");
    if (!slow)
        lkfuzz::Broken("cannot open the input");
    int n = 0;
    if (!read_size(slow, &n)) {
        fclose(slow);
        return;
    }
    // The reference gets room for one gain a byte of the file.
    std::vector<double> want;
    long long left = platform::bytes_left(slow);
    want.reserve(static_cast<size_t>(left >= 0 && left < n ? left : n));
    int want_index = -1;
    GainRead expected = reference(slow, n, &want, &want_index);
    fclose(slow);

    const GainBlocks tiny = tiny_blocks(path);
    for (const GainBlocks *plan : {static_cast<const GainBlocks *>(nullptr), &tiny}) {
        FILE *fast = fopen(path, "rb");
        int m = 0;
        if (!fast || !read_size(fast, &m) || m != n)
            lkfuzz::Broken("the first line read twice gives two results");
        // The threads' own blocks (their start-up state, the C library's
        // per-thread records) are made on one thread and released on
        // another or cached for the next thread, which the per-thread heap
        // watch cannot follow: the side-by-side pass is compared bit for
        // bit, the heap limit holds the first pass.
        lkfuzz::run::tracking = plan == nullptr;
        expect_reference(fast, n, plan, expected, want_index, want);
        lkfuzz::run::tracking = true;
        fclose(fast);
    }
    FILE *fast = fopen(path, "rb");
    int m = 0;
    if (!fast || !read_size(fast, &m) || m != n)
        lkfuzz::Broken("the first line read twice gives two results");
    // A gain takes a byte at least.
    const size_t room = static_cast<size_t>(left >= 0 && left < n ? left : n);
    lkfuzz::run::tracking = false;
    expect_reference_streamed(fast, n, tiny, expected, want_index, want, room);
    lkfuzz::run::tracking = true;
    fclose(fast);
}

}  // namespace

// The reader's gains with room to grow, while it grows, and the
// reference's: a few doubles for each byte of the file. The threads'
// blocks are a few hundred bytes.
LKFUZZ_TARGET("txt", lkfuzz::kGainmapPerByte, compare)
