// The correction: gains from a map or a flat, and a kernel a row for each
// combination of sample types, all built on calib/kernel.h's formula.
#include "calib/calib.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "calib/internal.h"
#include "calib/kernel.h"
#include "fileio/cfa.h"
#include "fileio/fileio.h"
#include "gainmap/gainmap.h"

namespace calib {

void set_why(char *why, size_t size, const char *format, ...)
{
    if (!why || size == 0)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(why, size, format, args);
    va_end(args);
}

size_t channel_of(const CalibPattern &p, size_t x, size_t y)
{
    return p.channel[(y % static_cast<size_t>(p.height)) * static_cast<size_t>(p.width) +
                     x % static_cast<size_t>(p.width)];
}

}  // namespace calib

using calib::set_why;

namespace {

constexpr size_t kValues = 65536;

CalibPattern mono_pattern()
{
    CalibPattern p;
    memset(&p, 0, sizeof p);
    p.width = p.height = 1;
    p.channels = 1;
    return p;
}

bool valid_pattern(const CalibPattern &p)
{
    if (p.width < 1 || p.width > 4 || p.height < 1 || p.height > 4 || p.channels < 1 || p.channels > 16)
        return false;
    for (int i = 0; i < p.width * p.height; i++)
        if (p.channel[i] >= p.channels)
            return false;
    return true;
}

template <typename T>
const T *samples(const CalibPlane &p)
{
    return static_cast<const T *>(p.data);
}

}  // namespace

int calib_pattern_from_cfa(int cfa, size_t height, int top_first, CalibPattern *p)
{
    *p = mono_pattern();
    if (cfa == CFA_NONE)
        return 1;
    const int seen = top_first ? cfa_top_down(cfa, height) : cfa;
    if (cfa_channel(seen, 0, 0) < 0)
        return 0;
    p->width = p->height = 2;
    p->channels = CFA_CHANNELS;
    for (size_t y = 0; y < 2; y++)
        for (size_t x = 0; x < 2; x++)
            p->channel[y * 2 + x] = static_cast<unsigned char>(cfa_channel(seen, x, y));
    return 1;
}

// ------------------------------------------------------------------ gains

void calib_gains_from_map(const double *map, size_t width, size_t height, CalibGains *g)
{
    memset(g, 0, sizeof *g);
    g->kind = CALIB_GAINS_MAP;
    g->width = width;
    g->height = height;
    g->map = map;
    g->pattern = mono_pattern();
}

int calib_flat_means(const CalibPlane *flat, const CalibFlatOptions *o, double *means, char *why, size_t why_size)
{
    const int rule = o ? o->rule : CALIB_FLAT_EXACT;
    const CalibPattern pattern = o && o->pattern ? *o->pattern : mono_pattern();
    if (!valid_pattern(pattern)) {
        set_why(why, why_size, "not a colour pattern");
        return 0;
    }
    const size_t w = flat->width, h = flat->height, n = w * h;
    if (n < 3 || (w != 0 && n / w != h)) {
        set_why(why, why_size, "the flat is too small for a gain map");
        return 0;
    }
    if (flat->type != CALIB_UINT16 && flat->type != CALIB_FLOAT32) {
        set_why(why, why_size, "the flat's samples are of no known type");
        return 0;
    }
    if (rule == CALIB_FLAT_LEVELMAP && flat->type != CALIB_UINT16) {
        set_why(why, why_size, "levelmap's gains are made from 16-bit flats only");
        return 0;
    }
    if (rule != CALIB_FLAT_LEVELMAP && rule != CALIB_FLAT_EXACT) {
        set_why(why, why_size, "no such rule for a flat's gains");
        return 0;
    }
    // Each channel's mean: integers add up exactly (the order does not
    // matter); float samples add up in long double, in pixel order (its 64
    // bits hold the exact sum of a real flat's values), and that sum as a
    // double over the count is the mean an exact summation gives.
    const int channels = pattern.channels;
    uint64_t isum[16] = {0};
    long double fsum[16] = {0};
    size_t count[16] = {0};
    const size_t first = rule == CALIB_FLAT_LEVELMAP ? FITS_MARKER_PIXELS : 0;  // levelmap leaves the markers out
    if (channels == 1 && flat->type == CALIB_UINT16 && rule == CALIB_FLAT_LEVELMAP) {
        means[0] = flat_mean(samples<uint16_t>(*flat), n);  // levelmap's own
        return 1;
    }
    if (flat->type == CALIB_UINT16) {
        // Integers: each column phase of a row adds up on its own, in a loop
        // the compiler does several at a time, and goes to its channel.
        const uint16_t *px = samples<uint16_t>(*flat);
        const size_t pw = static_cast<size_t>(pattern.width), ph = static_cast<size_t>(pattern.height);
        for (size_t y = 0; y < h; y++) {
            const uint16_t *row = px + y * w;
            const unsigned char *chan = pattern.channel + (y % ph) * pw;
            const size_t from = y == 0 ? std::min(first, w) : 0;
            if (pw == 2 && from < w) {
                // A Bayer row: its two phases in one pass.
                uint64_t even = 0, odd = 0;
                size_t x = from;
                for (; x + 2 <= w; x += 2) {
                    even += row[x];
                    odd += row[x + 1];
                }
                if (x < w)
                    even += row[x];
                const size_t c0 = chan[from % 2], c1 = chan[(from + 1) % 2];
                isum[c0] += even;
                count[c0] += (w - from + 1) / 2;
                isum[c1] += odd;
                count[c1] += (w - from) / 2;
                continue;
            }
            for (size_t x = from; x < std::min(w, from + pw); x++) {
                // Columns x, x + pw, x + 2 pw ...: one channel.
                uint64_t sum = 0;
                size_t n_phase = 0;
                if (pw == 1) {
                    for (size_t i = x; i < w; i++)
                        sum += row[i];
                    n_phase = w - x;
                } else {
                    for (size_t i = x; i < w; i += pw)
                        sum += row[i];
                    n_phase = (w - x + pw - 1) / pw;
                }
                isum[chan[x % pw]] += sum;
                count[chan[x % pw]] += n_phase;
            }
        }
    } else {
        // Floats add up in long double in pixel order, channel by channel:
        // the channels of a row's columns taken in turn.
        const float *px = samples<float>(*flat);
        const size_t pw = static_cast<size_t>(pattern.width), ph = static_cast<size_t>(pattern.height);
        for (size_t y = 0; y < h; y++) {
            const float *row = px + y * w;
            const unsigned char *chan = pattern.channel + (y % ph) * pw;
            size_t x = y == 0 ? std::min(first, w) : 0, phase = x % pw;
            for (; x < w; x++) {
                const size_t c = chan[phase];
                phase = phase + 1 == pw ? 0 : phase + 1;
                const float v = row[x];
                if (!std::isfinite(v))
                    continue;  // a sample that is no finite number takes no part
                fsum[c] += v;
                count[c]++;
            }
        }
    }
    for (int c = 0; c < channels; c++) {
        if (count[c] == 0) {
            set_why(why, why_size, "channel %d of the flat has no pixels", c);
            return 0;
        }
        means[c] = flat->type == CALIB_UINT16 ? static_cast<double>(isum[c]) / static_cast<double>(count[c])
                                             : static_cast<double>(fsum[c]) / static_cast<double>(count[c]);
        if (!std::isfinite(means[c])) {
            set_why(why, why_size, "the flat's mean level is %g", means[c]);
            return 0;
        }
    }
    return 1;
}

int calib_gains_from_flat(const CalibPlane *flat, const CalibFlatOptions *o, CalibGains *g, char *why,
                          size_t why_size)
{
    memset(g, 0, sizeof *g);
    double mean[16] = {0};
    if (!calib_flat_means(flat, o, mean, why, why_size))
        return 0;
    const int rule = o ? o->rule : CALIB_FLAT_EXACT;
    const CalibPattern pattern = o && o->pattern ? *o->pattern : mono_pattern();
    const int channels = pattern.channels;
    const size_t w = flat->width, h = flat->height;
    if (flat->type == CALIB_UINT16) {
        g->table = static_cast<double *>(malloc(sizeof(double) * kValues * static_cast<size_t>(channels)));
        if (!g->table) {
            set_why(why, why_size, "out of memory");
            return 0;
        }
        for (int c = 0; c < channels; c++) {
            double *table = g->table + static_cast<size_t>(c) * kValues;
            if (rule == CALIB_FLAT_LEVELMAP) {
                flat_gain_table(mean[c], table);  // levelmap's "%f" as levelfix reads it
                continue;
            }
            for (size_t v = 0; v < kValues; v++)
                table[v] = calib::flat_gain(mean[c], static_cast<double>(v));
        }
    }
    g->kind = CALIB_GAINS_FLAT;
    g->width = w;
    g->height = h;
    g->flat = *flat;
    g->rule = rule;
    g->pattern = pattern;
    memcpy(g->mean, mean, sizeof mean);
    return 1;
}

double calib_gain_at(const CalibGains *g, size_t x, size_t y)
{
    const size_t i = y * g->width + x;
    switch (g->kind) {
    case CALIB_GAINS_MAP:
        return g->map[i];
    case CALIB_GAINS_FLAT: {
        if (g->rule == CALIB_FLAT_LEVELMAP && i < 2)
            return 1.0;
        const size_t c = calib::channel_of(g->pattern, x, y);
        if (g->flat.type == CALIB_UINT16)
            return g->table[c * kValues + samples<uint16_t>(g->flat)[i]];
        return calib::flat_gain(g->mean[c], samples<float>(g->flat)[i]);
    }
    default:
        return 1.0;
    }
}

void calib_free_gains(CalibGains *g)
{
    free(g->table);
    g->table = nullptr;
}

// ------------------------------------------------------------------ rows

int calib_check_masters(const CalibMasters *m, char *why, size_t why_size)
{
    struct Named {
        const CalibPlane *plane;
        const char *name;
    } planes[] = {{&m->bias, "bias"}, {&m->dark, "dark"}};
    for (const Named &p : planes) {
        if (p.plane->type == CALIB_NONE)
            continue;
        if (p.plane->type != CALIB_UINT16 && p.plane->type != CALIB_FLOAT32) {
            set_why(why, why_size, "the %s's samples are of no known type", p.name);
            return 0;
        }
        if (p.plane->width != m->width || p.plane->height != m->height) {
            set_why(why, why_size, "the %s is %zu x %zu, the frames %zu x %zu", p.name, p.plane->width,
                    p.plane->height, m->width, m->height);
            return 0;
        }
    }
    if (m->gains && m->gains->kind != CALIB_GAINS_ONE &&
        (m->gains->width != m->width || m->gains->height != m->height)) {
        set_why(why, why_size, "the gains are %zu x %zu, the frames %zu x %zu", m->gains->width, m->gains->height,
                m->width, m->height);
        return 0;
    }
    return 1;
}

namespace {

// What a term is made of in a kernel: absent, or samples of one type.
struct Absent {};

enum GainForm { kOne, kMap, kTable, kFloatFlat, kPatternTable, kPatterned };

struct RowContext {
    const void *bias, *dark;
    const double *map;
    const uint16_t *flat16;
    const float *flat32;
    const double *table;  // the table of the row's one channel (kTable)
    const double *tables[4];  // kPatternTable: the table of column x at x & 3 (a period of 1, 2 or 4)
    size_t period;
    double mean;          // kFloatFlat: the mean of the one channel
    const CalibGains *gains;
    size_t row, width;
    double k, pedestal;
};

template <typename Out>
inline Out store(double x);
template <>
inline uint16_t store<uint16_t>(double x)
{
    return calib::to_u16(x);
}
template <>
inline float store<float>(double x)
{
    return static_cast<float>(x);
}

// Where the C library picks among clones at load time, the row loops also
// come in AVX2 and AVX-512 builds, four or eight pixels a vector. The
// formula's operations (conversions, add, subtract, multiply, divide,
// compare) give the same bits in every build: no fused multiply-add is
// enabled or contracted. Clang 14 does not resolve clones called from
// another file, so its builds keep the one version.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define LK_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
constexpr bool kPieces = true;
#else
#define LK_VECTOR_CLONES
// Two doubles a vector do not repay the pieces' extra passes (below): one
// loop a pixel at a time.
constexpr bool kPieces = false;
#endif

// A row is done in pieces of this many pixels: the piece's values and
// gains are gathered into arrays of the loop's own first (a lookup a
// pixel, which no vector does well), and then the formula runs over
// arrays that nothing else writes, several pixels a vector, also when the
// result overwrites the samples.
constexpr size_t kPiece = 512;

// The gain of column x of the row (base its first pixel).
template <int G>
inline double gain_of(const RowContext &c, size_t base, size_t x)
{
    if constexpr (G == kTable)
        return c.table[c.flat16[base + x]];
    else if constexpr (G == kPatternTable)
        return c.tables[x & 3][c.flat16[base + x]];
    else if constexpr (G == kFloatFlat)
        return calib::flat_gain(c.mean, static_cast<double>(c.flat32[base + x]));
    else if constexpr (G == kPatterned)
        return calib_gain_at(c.gains, x, c.row);
    else if constexpr (G == kMap)
        return c.map[base + x];
    else
        return 1.0;
}

// The gains of the piece of columns [x, x + n) of the row into g[].
template <int G>
inline void piece_gains(const RowContext &c, size_t base, size_t x, size_t n, double *g)
{
    if constexpr (G == kTable) {
        const uint16_t *f = c.flat16 + base + x;
        const double *table = c.table;
        for (size_t j = 0; j < n; j++)
            g[j] = table[f[j]];
    } else if constexpr (G == kPatternTable) {
        // The tables of a period of 1, 2 or 4 columns, x & 3 picking them.
        const uint16_t *f = c.flat16 + base + x;
        if (c.period == 2) {
            const double *t0 = c.tables[x & 3], *t1 = c.tables[(x + 1) & 3];
            size_t j = 0;
            for (; j + 2 <= n; j += 2) {
                g[j] = t0[f[j]];
                g[j + 1] = t1[f[j + 1]];
            }
            if (j < n)
                g[j] = t0[f[j]];
        } else {
            for (size_t j = 0; j < n; j++)
                g[j] = c.tables[(x + j) & 3][f[j]];
        }
    } else if constexpr (G == kFloatFlat) {
        const float *f = c.flat32 + base + x;
        const double mean = c.mean;
        for (size_t j = 0; j < n; j++)
            g[j] = calib::flat_gain(mean, static_cast<double>(f[j]));
    } else if constexpr (G == kPatterned) {
        for (size_t j = 0; j < n; j++)
            g[j] = calib_gain_at(c.gains, x + j, c.row);
    } else if constexpr (G == kMap) {
        const double *m = c.map + base + x;
        for (size_t j = 0; j < n; j++)
            g[j] = m[j];
    } else {
        (void)c, (void)base, (void)x, (void)n, (void)g;
    }
}

// One row's pixels [from, to). Each combination is its own loop, so that
// the absent terms cost nothing: without a bias or a dark nothing falls
// below zero by subtraction and nothing is counted, and a pedestal of 0 is
// not added (which changes no result: x + 0 is x, or 0 for -0).
template <typename In, typename B, typename D, int G, typename Out, bool kPedestal>
LK_VECTOR_CLONES size_t kernel_loop(const RowContext &c, const In *in, Out *out, size_t from, size_t to)
{
    const size_t base = c.row * c.width;
    const B *bias = static_cast<const B *>(c.bias) + (std::is_same<B, Absent>::value ? 0 : base);
    const D *dark = static_cast<const D *>(c.dark) + (std::is_same<D, Absent>::value ? 0 : base);
    const double k = c.k, pedestal = c.pedestal;
    constexpr bool kTerms = !std::is_same<B, Absent>::value || !std::is_same<D, Absent>::value;
    // Samples and results of one type may be the same memory: the samples
    // are copied first. Of two types they are not (nor may they be).
    constexpr bool kCopy = std::is_same<In, Out>::value;
    size_t below = 0;
    auto term = [&](double v, size_t x) {
        if constexpr (std::is_same<D, Absent>::value) {
            if constexpr (std::is_same<B, Absent>::value)
                return v;
            else
                return v - static_cast<double>(bias[x]);
        } else if constexpr (std::is_same<B, Absent>::value) {
            return calib::dark_term(v, 0.0, static_cast<double>(dark[x]), k);
        } else {
            return calib::dark_term(v, static_cast<double>(bias[x]), static_cast<double>(dark[x]), k);
        }
    };
    if constexpr (!kPieces) {
        for (size_t x = from; x < to; x++) {
            const double t = term(static_cast<double>(in[x]), x);
            const double x0 = G == kOne ? t : t * gain_of<G>(c, base, x);
            if (kTerms)
                below += x0 < 0;
            out[x] = store<Out>(kPedestal ? x0 + pedestal : x0);
        }
        return below;
    }
    double copy[kCopy ? kPiece : 1], g[kPiece];
    for (size_t x = from; x < to; x += kPiece) {
        const size_t n = std::min(kPiece, to - x);
        const In *src = in + x;
        if constexpr (kCopy)
            for (size_t j = 0; j < n; j++)
                copy[j] = static_cast<double>(src[j]);
        auto value = [&](size_t j) { return kCopy ? copy[j] : static_cast<double>(src[j]); };
        piece_gains<G>(c, base, x, n, g);
        Out *o = out + x;
        for (size_t j = 0; j < n; j++) {
            const double t = term(value(j), x + j);
            const double x0 = G == kOne ? t : t * g[j];
            if (kTerms)
                below += x0 < 0;
            o[j] = store<Out>(kPedestal ? x0 + pedestal : x0);
        }
    }
    return below;
}

template <typename In, typename B, typename D, int G, typename Out>
size_t kernel(const RowContext &c, const In *in, Out *out, size_t from, size_t to)
{
    if (c.pedestal == 0)
        return kernel_loop<In, B, D, G, Out, false>(c, in, out, from, to);
    return kernel_loop<In, B, D, G, Out, true>(c, in, out, from, to);
}

// levelbatch's -d in integers: a 16-bit dark, k = 1, no bias, no pedestal,
// a 16-bit result.
template <int G>
LK_VECTOR_CLONES size_t kernel_int_dark(const RowContext &c, const uint16_t *in, uint16_t *out, size_t from,
                                        size_t to)
{
    const size_t base = c.row * c.width;
    const uint16_t *dark = static_cast<const uint16_t *>(c.dark) + base;
    size_t below = 0;
    if constexpr (!kPieces) {
        for (size_t x = from; x < to; x++) {
            below += in[x] < dark[x];
            const unsigned v = calib::less_dark(in[x], dark[x]);
            out[x] = G == kOne ? calib::to_u16(v) : calib::corrected(v, gain_of<G>(c, base, x));
        }
        return below;
    }
    int v[kPiece];
    double g[kPiece];
    for (size_t x = from; x < to; x += kPiece) {
        const size_t n = std::min(kPiece, to - x);
        for (size_t j = 0; j < n; j++)
            v[j] = in[x + j];
        piece_gains<G>(c, base, x, n, g);
        uint16_t *o = out + x;
        for (size_t j = 0; j < n; j++) {
            // calib::corrected(calib::less_dark(v, D), g) in int, which
            // vectors convert: the same 16-bit difference, the same double.
            const int a = v[j], dk = dark[x + j];
            below += a < dk;
            const double d = static_cast<double>(std::max(a - dk, 0));
            o[j] = calib::to_u16(G == kOne ? d : d * g[j]);
        }
    }
    return below;
}

template <typename In, typename B, typename D, typename Out>
size_t by_gain(int form, const RowContext &c, const In *in, Out *out, size_t from, size_t to)
{
    switch (form) {
    case kMap:
        return kernel<In, B, D, kMap, Out>(c, in, out, from, to);
    case kTable:
        return kernel<In, B, D, kTable, Out>(c, in, out, from, to);
    case kFloatFlat:
        return kernel<In, B, D, kFloatFlat, Out>(c, in, out, from, to);
    case kPatternTable:
        return kernel<In, B, D, kPatternTable, Out>(c, in, out, from, to);
    case kPatterned:
        return kernel<In, B, D, kPatterned, Out>(c, in, out, from, to);
    default:
        return kernel<In, B, D, kOne, Out>(c, in, out, from, to);
    }
}

template <typename In, typename B, typename Out>
size_t by_dark(int dark, int form, const RowContext &c, const In *in, Out *out, size_t from, size_t to)
{
    if (dark == CALIB_UINT16)
        return by_gain<In, B, uint16_t, Out>(form, c, in, out, from, to);
    if (dark == CALIB_FLOAT32)
        return by_gain<In, B, float, Out>(form, c, in, out, from, to);
    return by_gain<In, B, Absent, Out>(form, c, in, out, from, to);
}

template <typename In, typename Out>
size_t by_bias(int bias, int dark, int form, const RowContext &c, const In *in, Out *out, size_t from, size_t to)
{
    if (bias == CALIB_UINT16)
        return by_dark<In, uint16_t, Out>(dark, form, c, in, out, from, to);
    if (bias == CALIB_FLOAT32)
        return by_dark<In, float, Out>(dark, form, c, in, out, from, to);
    return by_dark<In, Absent, Out>(dark, form, c, in, out, from, to);
}

template <typename In, typename Out>
size_t run_row(const CalibMasters *m, const CalibParams *p, const RowContext &c, int form, const In *in, Out *out,
               size_t from, size_t to)
{
    if constexpr (std::is_same<In, uint16_t>::value && std::is_same<Out, uint16_t>::value) {
        if (m->bias.type == CALIB_NONE && m->dark.type == CALIB_UINT16 && p->dark_factor == 1.0 &&
            p->pedestal == 0.0) {
            switch (form) {
            case kMap:
                return kernel_int_dark<kMap>(c, in, out, from, to);
            case kTable:
                return kernel_int_dark<kTable>(c, in, out, from, to);
            case kPatternTable:
                return kernel_int_dark<kPatternTable>(c, in, out, from, to);
            case kPatterned:
                return kernel_int_dark<kPatterned>(c, in, out, from, to);
            case kOne:
                return kernel_int_dark<kOne>(c, in, out, from, to);
            default:
                break;
            }
        }
    }
    return by_bias<In, Out>(m->bias.type, m->dark.type, form, c, in, out, from, to);
}

}  // namespace

size_t calib_row(const CalibMasters *m, const CalibParams *p, size_t row, const void *in, int in_type, void *out)
{
    RowContext c = {};
    c.bias = m->bias.data;
    c.dark = m->dark.data;
    c.gains = m->gains;
    c.row = row;
    c.width = m->width;
    c.k = p->dark_factor;
    c.pedestal = p->pedestal;
    int form = kOne;
    const CalibGains *g = m->gains;
    size_t from = 0;
    if (g && g->kind == CALIB_GAINS_MAP) {
        form = kMap;
        c.map = g->map;
    } else if (g && g->kind == CALIB_GAINS_FLAT) {
        const CalibPattern &pt = g->pattern;
        if ((pt.channels > 1 || pt.width > 1 || pt.height > 1) && g->flat.type == CALIB_UINT16 && pt.width > 0 &&
            4 % pt.width == 0) {
            // The row's columns take their channels' tables in turn: a
            // period that divides 4 (a Bayer cell's 2) needs no division.
            form = kPatternTable;
            c.flat16 = samples<uint16_t>(g->flat);
            c.period = static_cast<size_t>(pt.width);
            for (size_t x = 0; x < 4; x++)
                c.tables[x] = g->table + calib::channel_of(pt, x % c.period, row) * kValues;
        } else if (pt.channels > 1 || pt.width > 1 || pt.height > 1) {
            form = kPatterned;
        } else if (g->flat.type == CALIB_UINT16) {
            form = kTable;
            c.flat16 = samples<uint16_t>(g->flat);
            c.table = g->table;
        } else {
            form = kFloatFlat;
            c.flat32 = samples<float>(g->flat);
            c.mean = g->mean[0];
        }
    }
    size_t below = 0;
    const size_t w = m->width;
    auto run = [&](auto *src, auto *dst) {
        // levelmap's gains give pixels 0 and 1 (its markers) a gain of 1.
        if (row == 0 && g && g->kind == CALIB_GAINS_FLAT && g->rule == CALIB_FLAT_LEVELMAP) {
            from = std::min(w, static_cast<size_t>(FITS_MARKER_PIXELS));
            below += run_row(m, p, c, kOne, src, dst, 0, from);
        }
        below += run_row(m, p, c, form, src, dst, from, w);
    };
    if (in_type == CALIB_UINT16 && p->out_type == CALIB_UINT16)
        run(static_cast<const uint16_t *>(in), static_cast<uint16_t *>(out));
    else if (in_type == CALIB_UINT16 && p->out_type == CALIB_FLOAT32)
        run(static_cast<const uint16_t *>(in), static_cast<float *>(out));
    else if (in_type == CALIB_FLOAT32 && p->out_type == CALIB_UINT16)
        run(static_cast<const float *>(in), static_cast<uint16_t *>(out));
    else if (in_type == CALIB_FLOAT32 && p->out_type == CALIB_FLOAT32)
        run(static_cast<const float *>(in), static_cast<float *>(out));
    return below;
}

int calib_frame(const CalibMasters *m, const CalibParams *p, const CalibPlane *frame, void *out,
                size_t *below_zero, char *why, size_t why_size)
{
    if (!calib_check_masters(m, why, why_size))
        return 0;
    if (frame->width != m->width || frame->height != m->height) {
        set_why(why, why_size, "the frame is %zu x %zu, the masters %zu x %zu", frame->width, frame->height,
                m->width, m->height);
        return 0;
    }
    if ((frame->type != CALIB_UINT16 && frame->type != CALIB_FLOAT32) ||
        (p->out_type != CALIB_UINT16 && p->out_type != CALIB_FLOAT32)) {
        set_why(why, why_size, "samples of no known type");
        return 0;
    }
    const size_t in_size = frame->type == CALIB_UINT16 ? 2 : 4, out_size = p->out_type == CALIB_UINT16 ? 2 : 4;
    size_t below = 0;
    for (size_t y = 0; y < frame->height; y++)
        below += calib_row(m, p, y, static_cast<const unsigned char *>(frame->data) + y * frame->width * in_size,
                           frame->type, static_cast<unsigned char *>(out) + y * frame->width * out_size);
    if (below_zero)
        *below_zero = below;
    return 1;
}
