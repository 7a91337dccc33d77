/*
 * Turns a map file's text, or a flat's pixels, into gains. A map is opened once and its size line
 * consumed; the same stream then goes to one of the readers, which leave the parsing to the block
 * readers of gain_parse.h. The readers that print their outcome share conclude_gain_map, which
 * picks between the fault message with an exit and the "Loaded" line, while the _or_reason pair
 * hands the message back to its caller. The flat functions touch no file: they work out means and
 * the table of gains that a written map would give.
 */
#include "gainmap/gainmap.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fileio/cfa.h"
#include "calib/kernel.h"
#include "util/platform.h"
#include "util/printable.h"

// *map is set only on success. It keeps the `name` pointer itself, so the string has to outlive
// the map, whose later messages print it.
bool open_gain_map_or_reason(const char *name, GainMapFile *map, std::string *why, int *error)
{
    if (error)
        *error = 0;
    FILE *f = fopen(name, "rb");
    if (!f) {
        // errno is taken before the message is built, since the calls that build it may change it.
        if (error)
            *error = errno;
        *why = "Cannot open reference image " + printable(name);
        return false;
    }
    char line[80];
    int w, h;
    // The product is checked in 64 bits because the readers pass width * height as an int: 50000 x
    // 50000 is 2500000000, above INT_MAX, and is refused here.
    if (!fgets(line, sizeof line, f) || sscanf(line, "%d %d", &w, &h) != 2 || w <= 0 || h <= 0 ||
        static_cast<long long>(w) * h > INT_MAX) {
        fclose(f);
        *why = "cannot parse reference file " + printable(name);
        return false;
    }
    *map = {f, name, w, h};
    return true;
}

GainMapFile open_gain_map(const char *name)
{
    GainMapFile map;
    std::string why;
    if (!open_gain_map_or_reason(name, &map, &why)) {
        printf("%s\n", why.c_str());
        exit(1);
    }
    printf("Reference: (%d x %d)\n", map.width, map.height);
    return map;
}

namespace {

// levelfix's message for a read that ended in a fault, or "" for one
// that did not.
std::string gain_map_fault(const GainMapFile *map, GainRead result, int index)
{
    // Holds just the fixed words and the index. The name is added as a string afterwards, so a
    // long path is not cut.
    char text[100];
    switch (result) {
    case GAINS_READ:
    case GAINS_REFUSED:
        return "";
    case GAINS_EOF:
        snprintf(text, sizeof text, "Line %d: Unexpected eof reading gain data from ", index);
        return text + printable(map->name);
    case GAINS_BAD:
        snprintf(text, sizeof text, "Line %d: Error parsing compensation values from ", index);
        return text + printable(map->name);
    }
    return "";
}

// The messages of a read that did not refuse: a bad map ends the process.
// The map is closed after the messages unless `keep_open`.
void conclude_gain_map(GainMapFile *map, GainRead result, int index, bool keep_open = false)
{
    // An empty text is the sign of success here, so a result without a message goes on to the
    // "Loaded" line.
    const std::string fault = gain_map_fault(map, result, index);
    if (!fault.empty()) {
        printf("%s\n", fault.c_str());
        exit(1);
    }
    printf("Loaded %d compensation values from %s\n", map->width * map->height, printable(map->name).c_str());
    if (keep_open)
        return;
    fclose(map->f);
    // A null stream marks the map as closed; with `keep_open` the pointer stays usable.
    map->f = nullptr;
}

}  // namespace

GainArray read_gain_map(GainMapFile *map, const std::function<void()> &meanwhile)
{
    // A short file never drives an allocation bigger than its own size.
    GainArray gains = {nullptr, 0, 0};
    int i = 0;
    GainRead result =
        read_gain_lines_in_blocks(map->f, map->width * map->height, &gains, &i, default_gain_blocks(), meanwhile);
    conclude_gain_map(map, result, i);
    return gains;
}

namespace {

bool stream_and_conclude(GainMapFile *map, const GainTake &take, const std::function<void()> &meanwhile,
                         bool keep_open)
{
    int i = 0;
    GainRead result = stream_gain_lines(map->f, map->width * map->height, &i, default_gain_blocks(), take, meanwhile);
    // This has to come before conclude_gain_map, which finds no fault text for a refusal and would
    // print the "Loaded" line and close a map that the caller still needs.
    if (result == GAINS_REFUSED)
        return false;
    conclude_gain_map(map, result, i, keep_open);
    return true;
}

}  // namespace

bool stream_gain_map(GainMapFile *map, const GainTake &take, const std::function<void()> &meanwhile)
{
    return stream_and_conclude(map, take, meanwhile, false);
}

bool stream_gain_map_open(GainMapFile *map, const GainTake &take)
{
    return stream_and_conclude(map, take, {}, true);
}

bool stream_gain_map_again(GainMapFile *map, long long base, const GainTake &take)
{
    int i = 0;
    // The seek rewinds the stream from where the earlier pass left it, and a failed seek skips the
    // parsing. No outcome prints or closes anything; a refusal counts as false like a bad map.
    return fseek(map->f, base, SEEK_SET) == 0 &&
           stream_gain_lines(map->f, map->width * map->height, &i, default_gain_blocks(), take) == GAINS_READ;
}

bool read_gain_map_or_reason(GainMapFile *map, GainArray *gains, std::string *why, const GainBlocks &plan)
{
    *gains = {nullptr, 0, 0};
    int i = 0;
    const GainRead result = read_gain_lines_in_blocks(map->f, map->width * map->height, gains, &i, plan);
    // The stream can go before the message is built, as gain_map_fault uses only the name and the
    // index.
    fclose(map->f);
    map->f = nullptr;
    *why = gain_map_fault(map, result, i);
    if (why->empty())
        return true;
    // A fault may come after some gains were stored, so the array is released and reset; free
    // accepts the null of a read that stored none.
    free(gains->values);
    *gains = {nullptr, 0, 0};
    return false;
}

bool read_gain_map_placed(GainMapFile *map, GainArray *gains, const GainPlaced &placed)
{
    int i = 0;
    const GainRead result =
        read_gain_lines_placed(map->f, map->width * map->height, gains, &i, default_gain_blocks(), placed);
    if (result == GAINS_REFUSED)
        return false;
    conclude_gain_map(map, result, i);
    return true;
}

bool gain_near(FILE *f, long long base, long long at, double *gain)
{
    // Room for the rest of the line that `at` falls in and for the line after it. A second newline
    // beyond this window counts as not found.
    char text[2 * kGainPiece + 2];
    const long long got = platform::read_at(f, base + at, text, sizeof text);
    if (got <= 0)
        return false;
    const char *end = text + got;
    // The bytes up to the first newline are skipped even when `at` is a line's start, because the
    // text alone does not tell. With "0.98\n1.02\n" and `at` 0, p lands on the second line and the
    // gain is 1.02.
    const char *p = static_cast<const char *>(memchr(text, '\n', static_cast<size_t>(got)));
    if (!p)
        return false;
    p++;
    const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!lf)
        return false;
    bool ok = false;
    // The end is the line's own newline or kGainPiece bytes, whichever comes first, so the parser
    // is never given the next line's bytes.
    take_gain(p, std::min(p + kGainPiece, lf + 1), gain, &ok);
    return ok && std::isfinite(*gain);
}

GainArray load_gain_map(const char *name, int *width, int *height, const std::function<void()> &meanwhile)
{
    GainMapFile map = open_gain_map(name);
    *width = map.width;
    *height = map.height;
    return read_gain_map(&map, meanwhile);
}

double flat_mean(const uint16_t *px, size_t n)
{
    // At most 2^31 values below 2^16 add up to less than 2^53, so the sum in
    // integers converts exactly: the same double as adding up in doubles.
    uint64_t sum = 0;
    // The divisor leaves out the same pixels as the loop. n must be above FITS_MARKER_PIXELS: at
    // equality the result is 0 / 0, and below it the unsigned difference wraps.
    for (size_t i = FITS_MARKER_PIXELS; i < n; i++)
        sum += px[i];
    return static_cast<double>(sum) / static_cast<double>(n - FITS_MARKER_PIXELS);
}

void flat_channel_means(const uint16_t *px, size_t w, size_t h, int pattern, double *mean)
{
    // Exact in integers, as flat_mean's sum.
    uint64_t sum[CFA_CHANNELS] = {0, 0, 0}, count[CFA_CHANNELS] = {0, 0, 0};
    // A negative channel means that the pattern has no colours; it could not index the sums.
    if (cfa_channel(pattern, 0, 0) < 0) {
        for (int c = 0; c < CFA_CHANNELS; c++)
            mean[c] = 0;
        return;
    }
    for (size_t r = 0; r < h; r++) {
        const uint16_t *row = px + r * w;
        // The row's even and odd columns, each one channel.
        uint64_t even = 0, odd = 0;
        // The row's pixels from the first past the marker pixels.
        const size_t k0 = r * w;
        // Marker pixels can spread over two rows: at width 1, rows 0 and 1 both start at x = 1 and
        // add nothing, and row 2 starts at 0.
        size_t x = k0 >= FITS_MARKER_PIXELS ? 0 : std::min<size_t>(FITS_MARKER_PIXELS - k0, w);
        const size_t first = x;
        // Even and odd count from `first`, not from column 0, so the channels below are looked up
        // from there too.
        for (; x + 1 < w; x += 2) {
            even += row[x];
            odd += row[x + 1];
        }
        if (x < w)
            even += row[x];
        // The pixels before `first` are left out.
        const size_t pairs_from = first;
        // At width 5 the first row has columns 2, 3 and 4 left: n_even is 4 / 2 = 2 and n_odd is 3
        // / 2 = 1, which agrees with the leftover pixel going to `even`.
        const uint64_t n_even = (w - pairs_from + 1) / 2, n_odd = (w - pairs_from) / 2;
        const int c_even = cfa_channel(pattern, pairs_from, r), c_odd = cfa_channel(pattern, pairs_from + 1, r);
        sum[c_even] += even;
        count[c_even] += n_even;
        sum[c_odd] += odd;
        count[c_odd] += n_odd;
    }
    for (int c = 0; c < CFA_CHANNELS; c++)
        mean[c] = count[c] ? static_cast<double>(sum[c]) / static_cast<double>(count[c]) : 0;
}

// Each gain goes through text because "%f" keeps six decimals: a mean of 1000 over the value 3 has
// to be 333.333333, not the full quotient.
void flat_gain_table(double mean, double *table)
{
    for (size_t v = 0; v < kFlatGains; v++) {
        char text[400];
        // "%f" writes at most 309 digits before the point for a finite double, so 400 bytes hold
        // the line and `len` stays inside the buffer.
        int len = snprintf(text, sizeof text, "%f\n", calib::flat_gain(mean, static_cast<double>(v)));
        bool ok = false;
        // A 16-bit flat's mean is below 65536, so every line is short and
        // holds a number; the reader gives back exactly what levelfix reads.
        take_gain(text, text + len, &table[v], &ok);
        if (!ok)
            table[v] = 0;
    }
}
