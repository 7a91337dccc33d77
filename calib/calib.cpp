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

// The row's gains, each form read through its own pointers, held in
// locals so that the loops keep them in registers.
template <int G>
struct Gains {
    const double *map, *table, *const *tables;
    const uint16_t *flat16;
    const float *flat32;
    double mean;
    size_t period;
    const CalibGains *all;
    size_t row;
    explicit Gains(const RowContext &c, size_t base)
        : map(c.map ? c.map + base : nullptr), table(c.table), tables(c.tables),
          flat16(c.flat16 ? c.flat16 + base : nullptr), flat32(c.flat32 ? c.flat32 + base : nullptr), mean(c.mean),
          period(c.period), all(c.gains), row(c.row)
    {
    }
    // The gain of column x.
    double operator()(size_t x) const
    {
        if (G == kMap)
            return map[x];
        if (G == kTable)
            return table[flat16[x]];
        if (G == kFloatFlat)
            return calib::flat_gain(mean, flat32[x]);
        if (G == kPatternTable)
            return tables[x & 3][flat16[x]];
        if (G == kPatterned)
            return calib_gain_at(all, x, row);
        return 1.0;
    }
};

// One row's pixels [from, to). Each combination is its own loop, so that
// the absent terms cost nothing: without a bias or a dark nothing falls
// below zero by subtraction and nothing is counted, and a pedestal of 0 is
// not added (which changes no result: x + 0 is x, or 0 for -0).
template <typename In, typename B, typename D, int G, typename Out, bool kPedestal>
size_t kernel_loop(const RowContext &c, const In *in, Out *out, size_t from, size_t to)
{
    const size_t base = c.row * c.width;
    const B *bias = static_cast<const B *>(c.bias) + (std::is_same<B, Absent>::value ? 0 : base);
    const D *dark = static_cast<const D *>(c.dark) + (std::is_same<D, Absent>::value ? 0 : base);
    const Gains<G> gain(c, base);
    const double k = c.k, pedestal = c.pedestal;
    constexpr bool kTerms = !std::is_same<B, Absent>::value || !std::is_same<D, Absent>::value;
    size_t below = 0;
    for (size_t x = from; x < to; x++) {
        const double v = static_cast<double>(in[x]);
        double t;
        if constexpr (std::is_same<D, Absent>::value) {
            if constexpr (std::is_same<B, Absent>::value)
                t = v;
            else
                t = v - static_cast<double>(bias[x]);
        } else if constexpr (std::is_same<B, Absent>::value) {
            t = calib::dark_term(v, 0.0, static_cast<double>(dark[x]), k);
        } else {
            t = calib::dark_term(v, static_cast<double>(bias[x]), static_cast<double>(dark[x]), k);
        }
        const double x0 = G == kOne ? t : t * gain(x);
        if (kTerms)
            below += x0 < 0;
        out[x] = store<Out>(kPedestal ? x0 + pedestal : x0);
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
size_t kernel_int_dark(const RowContext &c, const uint16_t *in, uint16_t *out, size_t from, size_t to)
{
    const size_t base = c.row * c.width;
    const uint16_t *dark = static_cast<const uint16_t *>(c.dark) + base;
    const Gains<G> gain(c, base);
    size_t below = 0;
    for (size_t x = from; x < to; x++) {
        below += in[x] < dark[x];
        const unsigned v = calib::less_dark(in[x], dark[x]);
        out[x] = G == kOne ? calib::to_u16(v) : calib::corrected(v, gain(x));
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
