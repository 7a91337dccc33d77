// Bad pixels: found in the masters, listed in a file, replaced in the
// calibrated frame by the median of their good neighbours.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "calib/calib.h"
#include "calib/internal.h"
#include "fileio/fileio.h"
#include "util/safe_output.h"

using calib::set_why;

namespace {

// A dead flat pixel sees at most this share of its channel's mean light;
// with a map, a gain of this or more is dead.
constexpr double kDeadShare = 0.10;
constexpr double kDeadGain = 10.0;
// The standard deviation of normal noise over its median absolute deviation.
constexpr double kMadSigma = 1.4826;

size_t words(size_t n) { return (n + 63) / 64; }

}  // namespace

int calib_bad_pixels_init(CalibBadPixels *bad, size_t width, size_t height, int top_first, char *why,
                          size_t why_size)
{
    memset(bad, 0, sizeof *bad);
    if (width == 0 || height == 0 || width > SIZE_MAX / height) {
        set_why(why, why_size, "a frame of %zu x %zu pixels", width, height);
        return 0;
    }
    bad->width = width;
    bad->height = height;
    bad->top_first = top_first;
    bad->bits = static_cast<uint64_t *>(calloc(words(width * height), sizeof(uint64_t)));
    if (!bad->bits) {
        set_why(why, why_size, "out of memory");
        return 0;
    }
    return 1;
}

void calib_bad_pixels_free(CalibBadPixels *bad)
{
    free(bad->index);
    free(bad->bits);
    memset(bad, 0, sizeof *bad);
}

int calib_bad_pixel_is(const CalibBadPixels *bad, size_t x, size_t y)
{
    if (x >= bad->width || y >= bad->height)
        return 0;
    const size_t i = y * bad->width + x;
    return static_cast<int>(bad->bits[i / 64] >> (i % 64) & 1);
}

int calib_bad_pixels_add(CalibBadPixels *bad, size_t x, size_t y, int kind)
{
    if (x >= bad->width || y >= bad->height || kind < 0 || kind >= CALIB_BAD_KINDS || calib_bad_pixel_is(bad, x, y))
        return 0;
    const size_t i = y * bad->width + x;
    // Room for one more, in steps of 1024 (a merge leaves an exact size).
    size_t *grown = static_cast<size_t *>(realloc(bad->index, (bad->count / 1024 + 1) * 1024 * sizeof(size_t)));
    if (!grown)
        return 0;
    bad->index = grown;
    // Kept in increasing order: the finders add in order, a list in any.
    size_t *end = bad->index + bad->count;
    size_t *place = bad->count == 0 || end[-1] < i ? end : std::lower_bound(bad->index, end, i);
    memmove(place + 1, place, static_cast<size_t>(end - place) * sizeof(size_t));
    *place = i;
    bad->count++;
    bad->bits[i / 64] |= uint64_t{1} << (i % 64);
    bad->kinds[kind]++;
    return 1;
}

namespace {

// Adds pixels given in increasing order as `kind`, merged with those
// there in one pass; those already there keep their kind.
bool add_sorted(CalibBadPixels *bad, const std::vector<size_t> &more, int kind)
{
    std::vector<size_t> fresh;
    for (size_t i : more)
        if (!(bad->bits[i / 64] >> (i % 64) & 1) && (fresh.empty() || fresh.back() != i))
            fresh.push_back(i);
    if (fresh.empty())
        return true;
    size_t *merged = static_cast<size_t *>(malloc((bad->count + fresh.size()) * sizeof(size_t)));
    if (!merged)
        return false;
    std::merge(bad->index, bad->index + bad->count, fresh.begin(), fresh.end(), merged);
    free(bad->index);
    bad->index = merged;
    bad->count += fresh.size();
    for (size_t i : fresh)
        bad->bits[i / 64] |= uint64_t{1} << (i % 64);
    bad->kinds[kind] += fresh.size();
    return true;
}

}  // namespace

namespace {

// The values of ranks r and r + 1 of a histogram's (counts[v] of value v).
void histogram_ranks(const std::vector<uint64_t> &counts, uint64_t r, size_t *at_r, size_t *at_next)
{
    uint64_t seen = 0;
    size_t v = 0;
    for (; v < counts.size(); v++) {
        seen += counts[v];
        if (seen > r)
            break;
    }
    *at_r = v;
    if (seen > r + 1) {
        *at_next = v;
        return;
    }
    size_t next = v + 1;
    while (next < counts.size() && counts[next] == 0)
        next++;
    *at_next = next < counts.size() ? next : v;
}

// Counts of D - B for 16-bit masters (a whole number within +-65535, at
// counts[kZero + D - B]). Four tallies taken in turn, so that runs of one
// value do not wait on their own increments, summed at the end.
constexpr size_t kZero = 65535, kSpan = 2 * kZero + 1;

template <typename B>
std::vector<uint64_t> difference_counts(const uint16_t *dark, const B *bias, size_t n)
{
    std::vector<uint64_t> counts(kSpan, 0);
    std::vector<uint32_t> tally(4 * kSpan, 0);
    // A tally holds at most 2^32 - 1: blocks of fewer pixels than that.
    constexpr size_t kBlock = size_t{1} << 30;
    for (size_t at = 0; at < n; at += kBlock) {
        const size_t end = std::min(n, at + kBlock);
        size_t i = at;
        for (; i + 4 <= end; i += 4)
            for (size_t t = 0; t < 4; t++) {
                const size_t j = i + t;
                tally[t * kSpan + kZero + dark[j] - (bias ? bias[j] : 0)]++;
            }
        for (; i < end; i++)
            tally[kZero + dark[i] - (bias ? bias[i] : 0)]++;
        for (size_t t = 0; t < 4; t++)
            for (size_t v = 0; v < kSpan; v++) {
                counts[v] += tally[t * kSpan + v];
                tally[t * kSpan + v] = 0;
            }
    }
    return counts;
}

// Hot and cold pixels of D - B appended to hot[] and cold[] (in
// increasing order), with the median and sigma. 16-bit masters: one pass
// counts D - B and the medians come from the counts. Otherwise the exact
// selection of calib/select.h, a few passes over the values.
template <typename D, typename B>
void hot_cold_of(const D *dark, const B *bias, size_t n, double kappa, std::vector<size_t> *hot,
                 std::vector<size_t> *cold, double *median_out, double *sigma_out)
{
    auto value = [&](size_t i) {
        return static_cast<double>(dark[i]) - (bias ? static_cast<double>(bias[i]) : 0.0);
    };
    double median, mad;
    constexpr bool kIntegers = std::is_same<D, uint16_t>::value && std::is_same<B, uint16_t>::value;
    if constexpr (kIntegers) {
        const std::vector<uint64_t> counts = difference_counts(dark, bias, n);
        size_t a, b;
        histogram_ranks(counts, (n - 1) / 2, &a, &b);
        // Twice the median and twice each deviation are whole numbers.
        const long twice = n % 2 ? 2 * static_cast<long>(a) : static_cast<long>(a + b);
        median = static_cast<double>(twice - 2 * static_cast<long>(kZero)) / 2;
        std::vector<uint64_t> devs(4 * kZero + 2, 0);
        for (size_t v = 0; v < counts.size(); v++)
            if (counts[v])
                devs[static_cast<size_t>(std::labs(2 * static_cast<long>(v) - twice))] += counts[v];
        histogram_ranks(devs, (n - 1) / 2, &a, &b);
        mad = n % 2 ? static_cast<double>(a) / 2 : static_cast<double>(a + b) / 4;
    } else {
        double lo = 0, hi = 0;
        median = calib::median_of(value, n, &lo, &hi);
        mad = calib::mad_of(value, n, median, lo, hi);
    }
    const double sigma = kMadSigma * mad;
    *median_out = median;
    *sigma_out = sigma;
    const double above = median + kappa * sigma, below = median - kappa * sigma;
    if constexpr (kIntegers) {
        // A whole number x lies above `above` just when it lies above its
        // floor, and below `below` just when below its ceiling: the test in
        // integers, with thresholds outside +-65536 standing for every or
        // no value (a threshold that is not a number finds none).
        auto bound = [](double t) {
            return t > 70000 ? 70000L : t < -70000 ? -70000L : static_cast<long>(t);
        };
        const long hot_above = above == above ? bound(std::floor(above)) : 70000L;
        const long cold_below = below == below ? bound(std::ceil(below)) : -70000L;
        for (size_t i = 0; i < n; i++) {
            const long x = static_cast<long>(dark[i]) - (bias ? static_cast<long>(bias[i]) : 0L);
            if (x > hot_above)
                hot->push_back(i);
            else if (x < cold_below)
                cold->push_back(i);
        }
    } else {
        for (size_t i = 0; i < n; i++) {
            const double x = value(i);
            if (x > above)
                hot->push_back(i);
            else if (x < below)
                cold->push_back(i);
        }
    }
}

template <typename D>
void hot_cold_with(const D *dark, const CalibPlane &bias, size_t n, double kappa, std::vector<size_t> *hot,
                   std::vector<size_t> *cold, double *median, double *sigma)
{
    if (bias.type == CALIB_FLOAT32)
        hot_cold_of(dark, static_cast<const float *>(bias.data), n, kappa, hot, cold, median, sigma);
    else  // 16-bit or none (a null bias is 0)
        hot_cold_of(dark, static_cast<const uint16_t *>(bias.type == CALIB_UINT16 ? bias.data : nullptr), n, kappa,
                    hot, cold, median, sigma);
}

void find_hot_cold(const CalibPlane &dark, const CalibPlane &bias, size_t n, double kappa, std::vector<size_t> *hot,
                   std::vector<size_t> *cold, double *median, double *sigma)
{
    if (dark.type == CALIB_FLOAT32)
        hot_cold_with(static_cast<const float *>(dark.data), bias, n, kappa, hot, cold, median, sigma);
    else
        hot_cold_with(static_cast<const uint16_t *>(dark.data), bias, n, kappa, hot, cold, median, sigma);
}

// The flat's dead pixels appended to dead[]: at most a tenth of their
// channel's mean, a row's columns phase by phase (each phase one channel).
template <typename T>
void find_dead(const CalibGains &g, const T *flat, std::vector<size_t> *dead)
{
    const size_t w = g.width, h = g.height, pw = static_cast<size_t>(g.pattern.width),
                 ph = static_cast<size_t>(g.pattern.height);
    // levelmap's markers, pixels 0 and 1, have gain 1 by definition.
    const size_t first = g.rule == CALIB_FLAT_LEVELMAP ? FITS_MARKER_PIXELS : 0;
    for (size_t y = 0; y < h; y++) {
        double at_most[4];
        for (size_t x = 0; x < pw; x++)
            at_most[x] = kDeadShare * g.mean[g.pattern.channel[(y % ph) * pw + x]];
        const T *row = flat + y * w;
        const size_t from = y == 0 ? std::min(first, w) : 0;
        if (pw == 1) {
            const double limit = at_most[0];
            for (size_t x = from; x < w; x++)
                if (!(static_cast<double>(row[x]) > limit))
                    dead->push_back(y * w + x);
            continue;
        }
        for (size_t x = from, phase = from % pw; x < w; x++) {
            if (!(static_cast<double>(row[x]) > at_most[phase]))
                dead->push_back(y * w + x);
            phase = phase + 1 == pw ? 0 : phase + 1;
        }
    }
}

}  // namespace

int calib_find_bad_pixels(const CalibMasters *m, const CalibCosmeticOptions *o, CalibBadPixels *bad,
                          double *median_out, double *sigma_out, char *why, size_t why_size)
{
    if (bad->width != m->width || bad->height != m->height) {
        set_why(why, why_size, "the bad pixels are of a frame of another size");
        return 0;
    }
    const size_t w = m->width, h = m->height, n = w * h;
    // Each kind in increasing order; a pixel counts in the first kind that
    // finds it (add_sorted keeps those already there).
    std::vector<size_t> kinds[3];
    if (o->find_hot_cold) {
        if (m->dark.type == CALIB_NONE) {
            set_why(why, why_size, "hot and cold pixels are found in a dark");
            return 0;
        }
        double median = 0, sigma = 0;
        find_hot_cold(m->dark, m->bias, n, o->kappa, &kinds[CALIB_BAD_HOT], &kinds[CALIB_BAD_COLD], &median, &sigma);
        if (median_out)
            *median_out = median;
        if (sigma_out)
            *sigma_out = sigma;
    }
    const CalibGains *g = m->gains;
    if (o->find_dead && g && g->kind != CALIB_GAINS_ONE) {
        std::vector<size_t> &dead = kinds[CALIB_BAD_DEAD];
        if (g->kind == CALIB_GAINS_MAP) {
            for (size_t i = 0; i < n; i++)
                if (!(g->map[i] < kDeadGain))
                    dead.push_back(i);
        } else if (g->flat.type == CALIB_UINT16) {
            find_dead(*g, static_cast<const uint16_t *>(g->flat.data), &dead);
        } else {
            find_dead(*g, static_cast<const float *>(g->flat.data), &dead);
        }
    }
    for (int k = 0; k < 3; k++)
        if (!add_sorted(bad, kinds[k], k)) {
            set_why(why, why_size, "out of memory");
            return 0;
        }
    return 1;
}

// ------------------------------------------------------------ the list

namespace {

// A whole number at p (blanks before it), as a size_t; false when there is none.
bool take_count(const char *&p, const char *end, size_t *out)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    if (p == end || *p < '0' || *p > '9')
        return false;
    size_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        const size_t digit = static_cast<size_t>(*p - '0');
        if (v > (SIZE_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

}  // namespace

int calib_parse_bad_pixels(const char *text, size_t len, CalibBadPixels *bad, char *why, size_t why_size)
{
    // Added at the end, merged in one pass with those there.
    std::vector<size_t> listed;
    size_t line = 0;
    for (const char *p = text, *limit = text + len; p < limit;) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(limit - p)));
        const char *end = eol ? eol : limit;
        line++;
        const char *hash = static_cast<const char *>(memchr(p, '#', static_cast<size_t>(end - p)));
        const char *stop = hash ? hash : end;
        const char *q = p;
        while (q < stop && (*q == ' ' || *q == '\t' || *q == '\r'))
            q++;
        if (q < stop) {
            size_t x = 0, y = 0;
            bool ok = take_count(q, stop, &x) && take_count(q, stop, &y);
            while (ok && q < stop && (*q == ' ' || *q == '\t' || *q == '\r'))
                q++;
            if (!ok || q != stop) {
                set_why(why, why_size, "line %zu: not \"x y\"", line);
                return 0;
            }
            if (x < 1 || x > bad->width || y < 1 || y > bad->height) {
                set_why(why, why_size, "line %zu: pixel %zu %zu lies outside the frame of %zu x %zu", line, x, y,
                        bad->width, bad->height);
                return 0;
            }
            const size_t row = bad->top_first ? bad->height - y : y - 1;
            listed.push_back(row * bad->width + (x - 1));
        }
        p = eol ? eol + 1 : limit;
    }
    std::sort(listed.begin(), listed.end());
    if (!add_sorted(bad, listed, CALIB_BAD_LISTED)) {
        set_why(why, why_size, "out of memory");
        return 0;
    }
    return 1;
}

int calib_read_bad_pixels(const char *path, CalibBadPixels *bad, char *why, size_t why_size)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        set_why(why, why_size, "%s", strerror(errno));
        return 0;
    }
    std::string text;
    char piece[65536];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, f)) > 0)
        text.append(piece, got);
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        set_why(why, why_size, "cannot be read");
        return 0;
    }
    return calib_parse_bad_pixels(text.data(), text.size(), bad, why, why_size);
}

int calib_write_bad_pixels(const char *path, const CalibBadPixels *bad, const char *comment, char *why,
                           size_t why_size)
{
    // In FITS order: by row as stored, then by column.
    std::vector<std::pair<size_t, size_t>> pixels;  // (y, x), 1-based
    pixels.reserve(bad->count);
    for (size_t k = 0; k < bad->count; k++) {
        const size_t i = bad->index[k], row = i / bad->width;
        pixels.emplace_back(bad->top_first ? bad->height - row : row + 1, i % bad->width + 1);
    }
    std::sort(pixels.begin(), pixels.end());
    SafeOutput out;
    if (!out.open(path, SafeOutput::kResolveLink)) {
        set_why(why, why_size, "%s", out.reason().c_str());
        return 0;
    }
    if (comment)
        fprintf(out.stream(), "# %s\n", comment);
    for (const auto &p : pixels)
        fprintf(out.stream(), "%zu %zu\n", p.second, p.first);
    if (!out.commit()) {
        set_why(why, why_size, "%s", out.reason().c_str());
        return 0;
    }
    return 1;
}

// ------------------------------------------------------------ replacement

namespace {

// Eight 16-bit values put in order by a sorting network (19 exchanges,
// no branches).
inline void sort8(unsigned *v)
{
    static const unsigned char net[19][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6},
                                             {3, 7}, {0, 1}, {2, 3}, {4, 5}, {6, 7}, {2, 4}, {3, 5},
                                             {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};
    for (const auto &c : net) {
        const unsigned a = v[c[0]], b = v[c[1]];
        v[c[0]] = a < b ? a : b;
        v[c[1]] = a < b ? b : a;
    }
}

// The median of `count` values (at most 8), sorted in place by insertion.
template <typename V>
double median_few(V *near, int count)
{
    for (int a = 1; a < count; a++)
        for (int b = a; b > 0 && near[b - 1] > near[b]; b--)
            std::swap(near[b - 1], near[b]);
    return count % 2 ? static_cast<double>(near[count / 2])
                     : (static_cast<double>(near[count / 2 - 1]) + static_cast<double>(near[count / 2])) / 2;
}

// The bad pixels of rows [y0, y1) replaced. Their positions come from
// the index in increasing order, so the row is followed without a
// division; a pixel whose 8 neighbours lie inside the frame takes the
// short way.
template <typename T>
size_t replace(const CalibBadPixels *bad, size_t sx, size_t sy, T *px, size_t y0, size_t y1)
{
    const size_t w = bad->width, h = bad->height;
    const uint64_t *bits = bad->bits;
    auto is_bad = [bits](size_t i) { return (bits[i / 64] >> (i % 64) & 1) != 0; };
    const size_t *first = bad->index, *last = bad->index + bad->count;
    const size_t *k = std::lower_bound(first, last, y0 * w);
    const size_t *end = std::lower_bound(k, last, y1 * w);
    // The first pixel's row by one division, then followed.
    size_t done = 0, y = k < end ? *k / w : y0, row = y * w;
    for (; k < end; k++) {
        const size_t i = *k;
        while (i >= row + w) {
            row += w;
            y++;
        }
        const size_t x = i - row;
        // Good neighbours are never bad pixels, so none of them is ever
        // replaced: the order of the replacements does not matter.
        if constexpr (std::is_same<T, uint16_t>::value) {
            if (x >= sx && x + sx < w && y >= sy && y + sy < h) {
                const size_t up = i - sy * w, down = i + sy * w;
                const size_t at[8] = {up - sx, up, up + sx, i - sx, i + sx, down - sx, down, down + sx};
                unsigned near[8];
                int count = 0;
                for (size_t j : at)
                    if (!is_bad(j))
                        near[count++] = static_cast<unsigned>(px[j]);
                if (count == 8) {
                    sort8(near);
                    px[i] = static_cast<T>((near[3] + near[4]) / 2);  // the mean truncated
                } else if (count > 0) {
                    px[i] = static_cast<T>(median_few(near, count));
                } else {
                    continue;
                }
                done++;
                continue;
            }
        }
        double near[8];
        int count = 0;
        for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++) {
                if (dx == 0 && dy == 0)
                    continue;
                if ((dx < 0 && x < sx) || (dy < 0 && y < sy))
                    continue;
                const size_t nx = dx < 0 ? x - sx : x + (dx > 0 ? sx : 0);
                const size_t ny = dy < 0 ? y - sy : y + (dy > 0 ? sy : 0);
                const size_t ni = ny * w + nx;
                if (nx >= w || ny >= h || is_bad(ni))
                    continue;
                const double v = static_cast<double>(px[ni]);
                if (v == v)
                    near[count++] = v;
            }
        if (count == 0)
            continue;
        px[i] = static_cast<T>(median_few(near, count));
        done++;
    }
    return done;
}

void replace_rows(const CalibBadPixels *bad, const CalibPattern *pattern, void *frame, int type, size_t y0,
                  size_t y1, size_t *replaced)
{
    const size_t sx = pattern ? static_cast<size_t>(std::max(1, pattern->width)) : 1;
    const size_t sy = pattern ? static_cast<size_t>(std::max(1, pattern->height)) : 1;
    y1 = std::min(y1, bad->height);
    size_t done = 0;
    if (y0 < y1 && bad->count > 0) {
        if (type == CALIB_UINT16)
            done = replace(bad, sx, sy, static_cast<uint16_t *>(frame), y0, y1);
        else if (type == CALIB_FLOAT32)
            done = replace(bad, sx, sy, static_cast<float *>(frame), y0, y1);
    }
    if (replaced)
        *replaced = done;
}

}  // namespace

void calib_replace_bad_pixels(const CalibBadPixels *bad, const CalibPattern *pattern, void *frame, int type,
                              size_t *replaced)
{
    replace_rows(bad, pattern, frame, type, 0, bad->height, replaced);
}

void calib_replace_bad_pixels_rows(const CalibBadPixels *bad, const CalibPattern *pattern, void *frame, int type,
                                   size_t y0, size_t y1, size_t *replaced)
{
    replace_rows(bad, pattern, frame, type, y0, y1, replaced);
}
