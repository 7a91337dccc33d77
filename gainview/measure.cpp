#include "gainview/measure.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fileio/fileio.h"
#include "gainview/workers.h"
#include "util/platform.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct Acc {
    double sum = 0;
    uint64_t n = 0;
    void add(const Acc &o)
    {
        sum += o.sum;
        n += o.n;
    }
    double mean() const { return n ? sum / static_cast<double>(n) : kNaN; }
};


// A run of a row's pixels that lies in one block, one spot cell and on
// one side of every corner and centre edge.
struct Segment {
    int x0, x1;
    int block_col, spot_col;
    bool corner, centre;
};

struct Layout {
    int w, h;
    int block, cols, rows;         // the reduced map
    int cell, spot_cols, spot_rows;  // the cells the brightest spot is looked for in
    int corner_w, corner_h;        // each corner, and the centre, this big
    int centre_x, centre_y;        // the centre's top left
    std::vector<Segment> segments;

    Layout(int width, int height, int longest, int multiple) : w(width), h(height)
    {
        const int side = std::max(w, h);
        longest = std::max(longest, 1);
        // side + longest - 1 overflows int for the largest widths.
        block = side / longest + (side % longest != 0);
        if (multiple > 1 && block % multiple != 0 && block <= INT_MAX - multiple)
            block += multiple - block % multiple;
        cols = (w + block - 1) / block;
        rows = (h + block - 1) / block;
        cell = std::max(1, (side + kSpotCells - 1) / kSpotCells);
        spot_cols = (w + cell - 1) / cell;
        spot_rows = (h + cell - 1) / cell;
        corner_w = std::max(1, w / kCornerShare);
        corner_h = std::max(1, h / kCornerShare);
        centre_x = (w - corner_w) / 2;
        centre_y = (h - corner_h) / 2;

        std::vector<int> cuts = {0, w, corner_w, w - corner_w, centre_x, centre_x + corner_w};
        for (long long x = block; x < w; x += block)
            cuts.push_back(static_cast<int>(x));
        for (long long x = cell; x < w; x += cell)
            cuts.push_back(static_cast<int>(x));
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        for (size_t i = 0; i + 1 < cuts.size(); i++) {
            int x = cuts[i];
            if (x < 0 || cuts[i + 1] > w)
                continue;
            segments.push_back({x, cuts[i + 1], x / block, x / cell, x < corner_w || x >= w - corner_w,
                                x >= centre_x && x < centre_x + corner_w});
        }
    }
    bool corner_row(int y) const { return y < corner_h || y >= h - corner_h; }
    bool centre_row(int y) const { return y >= centre_y && y < centre_y + corner_h; }
};

// A row of blocks' gains added up column by column, rows in order: every
// gain that takes part, and those of the pixels that are not dead, which
// alone speak for the optics (these over a run of rows that lie in one row
// of spot cells and on one side of every corner and centre edge). A
// column's sums are the same however many gains a register holds, and the
// runs' and blocks' sums are taken from them in column order: the figures
// never depend on the kernel's width. The counts are kept as the gains a
// column leaves out (the markers, gains not finite, dead ones), which are
// few: the rows less those.
struct Columns {
    std::vector<double> all, live;
    std::vector<uint32_t> all_out, live_out;
    std::vector<Acc> blocks;  // the row of blocks' sums
    // Room for reset(w), none of it touched yet.
    void reserve(int w)
    {
        const size_t n = static_cast<size_t>(w) + 2;
        all.reserve(n);
        live.reserve(n);
        all_out.reserve(n);
        live_out.reserve(n);
    }
    void reset(int w)
    {
        const size_t n = static_cast<size_t>(w) + 2;  // a pair's room past the last column
        all.assign(n, 0);
        live.assign(n, 0);
        all_out.assign(n, 0);
        live_out.assign(n, 0);
    }
    void reset_live()
    {
        std::fill(live.begin(), live.end(), 0);
        std::fill(live_out.begin(), live_out.end(), 0);
    }
    // The markers' columns in a row that holds them.
    void leave_out(int skip)
    {
        for (int x = 0; x < skip && x < static_cast<int>(all.size()); x++) {
            all_out[x]++;
            live_out[x]++;
        }
    }
};

// Columns [x0, x1) of sums s, over `rows` rows less the gains left out,
// added in column order.
inline Acc column_sum(const std::vector<double> &s, const std::vector<uint32_t> &out, int rows, int x0, int x1)
{
    Acc a;
    uint64_t left_out = 0;
    for (int x = x0; x < x1; x++) {
        a.sum += s[x];
        left_out += out[x];
    }
    a.n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(x1 - x0) - left_out;
    return a;
}

// What one row of blocks adds to the figures: the sums of its part of each
// spot cell it crosses (spot rows first_spot_row on), and of its corner and
// centre parts, dead pixels left out. Kept by row of blocks and added up in
// their order, so that the figures never depend on which thread took which
// row, nor on where the reader cut the map.
struct BandSums {
    int first_spot_row = 0;
    std::vector<Acc> spot;
    Acc corner, centre;
};

unsigned pick_threads(const MeasureOptions &opt, size_t n)
{
    if (opt.threads)
        return opt.threads;
    if (n < (size_t{1} << 21))
        return 1;
    return std::max(1u, std::min(platform::usable_cores(), 8u));
}

// Where the processor has AVX-512, rows with the usual three brackets (the
// scale's two ends about the lowest and highest gains, the median's in the
// middle) are measured eight gains a vector. Each column's sums take the
// same additions in the same order as in the two-gain kernel, and the
// counts are whole numbers: the figures are the same on any processor.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define LK_WIDE_ROWS 1
#include <immintrin.h>

bool wide_rows()
{
    static const bool wide = __builtin_cpu_supports("avx512f");
    return wide;
}

// Row gains g[0, n), their columns' sums from all and live: each gain that
// is finite goes to its column's sum, one that is also alive to its live
// sum; bit j of rare[i / 8] says whether gain i = 8 (i / 8) + j is rare
// (dead, not finite, within a bracket or beyond the outer two). k: the
// first bracket's end, the middle one's start and end, the last one's
// start. Returns the finite gains below the middle bracket.
__attribute__((target("avx512f"))) uint64_t row_three_wide(const double *g, int n, double *all, double *live,
                                                             uint8_t *rare, const double *k)
{
    const __m512d zero = _mm512_setzero_pd(), dead = _mm512_set1_pd(kDeadGain);
    const __m512d hi0 = _mm512_set1_pd(k[0]), lo1 = _mm512_set1_pd(k[1]);
    const __m512d hi1 = _mm512_set1_pd(k[2]), lo2 = _mm512_set1_pd(k[3]);
    uint64_t below = 0;
    for (int i = 0; i < n; i += 8) {
        // The last few gains of a row: the lanes past it load nothing and
        // take no part.
        const __mmask8 lanes = n - i >= 8 ? 0xff : static_cast<__mmask8>((1u << (n - i)) - 1);
        const __m512d v = _mm512_maskz_loadu_pd(lanes, g + i);
        // v - v is 0 only for a finite v; a gain masked out adds +0.
        const __mmask8 finite = _mm512_mask_cmp_pd_mask(lanes, _mm512_sub_pd(v, v), zero, _CMP_EQ_OQ);
        const __mmask8 alive = _mm512_mask_cmp_pd_mask(finite, v, dead, _CMP_LT_OS);
        const __m512d a = _mm512_maskz_loadu_pd(lanes, all + i), l = _mm512_maskz_loadu_pd(lanes, live + i);
        _mm512_mask_storeu_pd(all + i, lanes, _mm512_add_pd(a, _mm512_maskz_mov_pd(finite, v)));
        _mm512_mask_storeu_pd(live + i, lanes, _mm512_add_pd(l, _mm512_maskz_mov_pd(alive, v)));
        below += static_cast<uint64_t>(__builtin_popcount(_mm512_mask_cmp_pd_mask(finite, v, lo1, _CMP_LT_OS)));
        const __mmask8 within = _mm512_cmp_pd_mask(lo1, v, _CMP_LE_OS) & _mm512_cmp_pd_mask(v, hi1, _CMP_LE_OS);
        const __mmask8 outer = _mm512_cmp_pd_mask(v, hi0, _CMP_LE_OS) | _mm512_cmp_pd_mask(lo2, v, _CMP_LE_OS);
        rare[i / 8] = static_cast<uint8_t>(lanes & (static_cast<__mmask8>(~alive) | within | outer));
    }
    return below;
}
#endif

// The gains of a map, a row at a time, into the columns' sums. The
// brackets of the ranks lie in increasing order, one near the lowest gains,
// one (or more) in the middle, one near the highest; nearly every gain lies
// between them. Per gain, two at a time in SSE2 registers, with no call and
// no branch on a gain's value: a finiteness test and the dead test, its
// column's two sums, a count against each middle bracket's start, and one
// test whether the gain is a rare one (within a bracket, beyond the outer
// two, dead or not finite), kept as a bit. The rare gains, a few in a
// hundred, are handled after each row: the extremes, the brackets' counts
// and kept gains, and the counts of the dead and of the gains not finite
// are all theirs.
struct MapKernel {
    const double *gains;  // gain `origin` of the map, and those after it
    size_t origin;
    const RankFinder *finder;
    struct alignas(64) Local {
        double min = kInf, max = -kInf;
        uint64_t seen = 0, not_finite = 0, dead = 0;
        uint64_t from_last = 0;  // gains at or above the last bracket's start
        BracketTally tally;
        std::vector<uint8_t> rare;  // a row's rare lanes, a byte a pair
        Columns cols;
    };
#if defined(__SSE2__)
    template <int NB>
    void row_with(const double *g, int skip, int w, Local &l) const
    {
        // A compare gives all ones in a lane where it holds, so a count goes
        // down by its mask; a gain that is not finite (g - g is 0 only for
        // a finite g) is masked out of the sums and the counts.
        __m128d lo[NB], hi[NB];
        for (int b = 0; b < NB; b++) {
            lo[b] = _mm_set1_pd(finder->bracket_list()[b].lo);
            hi[b] = _mm_set1_pd(finder->bracket_list()[b].hi);
        }
        const __m128d dead_gain = _mm_set1_pd(kDeadGain), zero = _mm_setzero_pd();
        const __m128d ones = _mm_castsi128_pd(_mm_set1_epi64x(-1));
        __m128i below[NB];
        for (int b = 0; b < NB; b++)
            below[b] = _mm_setzero_si128();
        uint8_t *rare_lanes = l.rare.data();
        double *all = l.cols.all.data(), *live = l.cols.live.data();
        int x = skip;
        for (; x + 2 <= w; x += 2) {
            const __m128d v = _mm_loadu_pd(g + x);
            const __m128d finite = _mm_cmpeq_pd(_mm_sub_pd(v, v), zero);
            const __m128d alive = _mm_andnot_pd(_mm_cmple_pd(dead_gain, v), finite);
            _mm_storeu_pd(all + x, _mm_add_pd(_mm_loadu_pd(all + x), _mm_and_pd(v, finite)));
            _mm_storeu_pd(live + x, _mm_add_pd(_mm_loadu_pd(live + x), _mm_and_pd(v, alive)));
            __m128d rare = _mm_or_pd(_mm_cmple_pd(v, hi[0]), _mm_cmple_pd(lo[NB - 1], v));
            rare = _mm_or_pd(rare, _mm_andnot_pd(alive, ones));
            for (int b = 1; b + 1 < NB; b++) {
                below[b] = _mm_sub_epi64(below[b], _mm_castpd_si128(_mm_and_pd(_mm_cmplt_pd(v, lo[b]), finite)));
                rare = _mm_or_pd(rare, _mm_and_pd(_mm_cmple_pd(lo[b], v), _mm_cmple_pd(v, hi[b])));
            }
            rare_lanes[(x - skip) >> 1] = static_cast<uint8_t>(_mm_movemask_pd(rare));
        }
        for (int b = 1; b + 1 < NB; b++) {
            uint64_t n[2];
            _mm_storeu_si128(reinterpret_cast<__m128i *>(n), below[b]);
            l.tally.below[b] += n[0] + n[1];
        }
        // The rare lanes, eight pairs at a time (the bytes past the row's
        // pairs cleared: a longer row may have left some).
        const int pairs = (x - skip) >> 1;
        memset(rare_lanes + pairs, 0, 8);
        for (int p = 0; p < pairs; p += 8) {
            uint64_t word = 0;
            memcpy(&word, rare_lanes + p, sizeof word);
            for (int q = p; word != 0; q++, word >>= 8) {
                if (word & 1)
                    take_rare(g[skip + 2 * q], skip + 2 * q, l);
                if (word & 2)
                    take_rare(g[skip + 2 * q + 1], skip + 2 * q + 1, l);
            }
        }
        // An odd last gain, on its own.
        if (x < w) {
            const double v = g[x];
            const bool finite = v - v == 0, alive = finite && v < kDeadGain;
            all[x] += finite ? v : 0;
            live[x] += alive ? v : 0;
            for (int b = 1; b + 1 < NB; b++)
                l.tally.below[b] += finite && v < finder->bracket_list()[b].lo;
            take_rare(v, x, l);
        }
        l.seen += static_cast<uint64_t>(std::max(0, w - skip));
    }
#else
    // Without SSE2 (a 32-bit x86 build): a gain at a time, each taken as a
    // rare one, which gives the same figures.
    template <int NB>
    void row_with(const double *g, int skip, int w, Local &l) const
    {
        double *all = l.cols.all.data(), *live = l.cols.live.data();
        const Bracket *k = finder->bracket_list();
        for (int x = skip; x < w; x++) {
            const double v = g[x];
            const bool finite = v - v == 0, alive = finite && v < kDeadGain;
            all[x] += finite ? v : 0;
            live[x] += alive ? v : 0;
            for (int b = 1; b + 1 < NB; b++)
                l.tally.below[b] += finite && v < k[b].lo;
            take_rare(v, x, l);
        }
        l.seen += static_cast<uint64_t>(std::max(0, w - skip));
    }
#endif
    // A gain that is dead or not finite, within a bracket or beyond the
    // outer two (or any gain, taken as one): the lowest gain is at most the
    // first bracket's end and the highest at least the last one's start
    // (both ends are gains of the sample, or infinite where every gain is
    // kept).
    [[gnu::noinline]] void take_rare(double v, int x, Local &l) const
    {
        if (!(v - v == 0)) {
            l.not_finite++;
            l.dead++;
            l.cols.all_out[x]++;
            l.cols.live_out[x]++;
            return;
        }
        if (!(v < kDeadGain)) {
            l.dead++;
            l.cols.live_out[x]++;
        }
        l.min = std::min(l.min, v);
        l.max = std::max(l.max, v);
        const Bracket *k = finder->bracket_list();
        const int nb = finder->brackets();
        l.tally.below[0] += v < k[0].lo;
        l.from_last += v >= k[nb - 1].lo;
        for (int b = 0; b < nb; b++)
            if (v >= k[b].lo && v <= k[b].hi)
                finder->take_within(b, v, &l.tally);
    }
#if defined(LK_WIDE_ROWS)
    void row_of_three(const double *g, int skip, int w, Local &l) const
    {
        const Bracket *k = finder->bracket_list();
        const double ends[4] = {k[0].hi, k[1].lo, k[1].hi, k[2].lo};
        const int n = std::max(0, w - skip);
        uint8_t *rare = l.rare.data();
        l.tally.below[1] += row_three_wide(g + skip, n, l.cols.all.data() + skip, l.cols.live.data() + skip, rare, ends);
        // The rare gains, 64 at a time.
        const int bytes = (n + 7) / 8;
        memset(rare + bytes, 0, 8);
        for (int i = 0; i < bytes; i += 8) {
            uint64_t word = 0;
            memcpy(&word, rare + i, sizeof word);
            for (; word != 0; word &= word - 1) {
                const int x = skip + 8 * i + __builtin_ctzll(word);
                take_rare(g[x], x, l);
            }
        }
        l.seen += static_cast<uint64_t>(n);
    }
#endif
    void row(size_t first, int skip, int w, Local &l) const
    {
        const double *g = gains + (first - origin);
        // Room for every pair's byte (or eight gains' bit), and eight
        // bytes past them.
        const size_t room = (static_cast<size_t>(w) + 1) / 2 + 8;
        if (l.rare.size() < room)
            l.rare.assign(room, 0);
        l.cols.leave_out(skip);
        switch (finder->brackets()) {
        case 1:
            return row_with<1>(g, skip, w, l);
        case 2:
            return row_with<2>(g, skip, w, l);
        case 3:
#if defined(LK_WIDE_ROWS)
            if (wide_rows())
                return row_of_three(g, skip, w, l);
#endif
            return row_with<3>(g, skip, w, l);
        case 4:
            return row_with<4>(g, skip, w, l);
        case 5:
            return row_with<5>(g, skip, w, l);
        default:
            return row_with<kMaxRanks>(g, skip, w, l);
        }
    }
    // The last bracket's count of gains below it, once all are counted.
    static void finish(const RankFinder &finder, Local &l)
    {
        const int nb = finder.brackets();
        if (nb > 1)
            l.tally.below[nb - 1] = l.seen - l.not_finite - l.from_last;
    }
};

// Whether a flat pixel of value v is dead: at most a tenth of the flat's
// mean, its gain 10 or more (through the map's text, as the map kernel
// sees it), or 0, whose gain levelmap writes as 1.
inline bool flat_dead(const double *table, uint32_t v)
{
    return v == 0 || !(table[v] < kDeadGain);
}

// A flat frame's pixels with the gain table: per pixel a histogram count,
// from which the ranks follow exactly, and table look-ups for the sums
// (`live` holds 0 for the values of dead pixels).
struct FlatKernel {
    const uint16_t *px;
    const double *table, *live;
    const uint8_t *is_live;
    struct alignas(64) Local {
        std::vector<uint32_t> hist = std::vector<uint32_t>(65536, 0);
        Columns cols;
    };
    // The map kernel's sums for the same gains, column by column.
    void row(size_t first, int skip, int w, Local &l) const
    {
        const uint16_t *p = px + first;
        uint32_t *hist = l.hist.data();
        double *all = l.cols.all.data(), *live_sum = l.cols.live.data();
        uint32_t *live_out = l.cols.live_out.data();
        l.cols.leave_out(skip);
        for (int x = skip; x < w; x++) {
            all[x] += table[p[x]];
            live_sum[x] += live[p[x]];
            live_out[x] += 1u - is_live[p[x]];
            hist[p[x]]++;
        }
    }
};

// One row of blocks of the reduced map, by = its index: every block of it
// is summed here, rows in order into the columns, and its parts of the
// figures go to *band: a run of rows' live sums at the run's end, the
// blocks' sums at the band's.
template <class K>
void measure_band(const K &k, const Layout &L, size_t by, typename K::Local &local, ReducedMap *map,
                  BandSums *band)
{
    // The same arrays for every row of blocks: no memory is taken or given
    // back while the reader's threads map in the gains' pages.
    Columns &c = local.cols;
    c.reset(L.w);
    std::vector<Acc> &acc = c.blocks;
    acc.assign(L.cols, Acc());
    const int y0 = static_cast<int>(by) * L.block, y1 = std::min(L.h, y0 + L.block);
    int run = y0;  // the first row of the run of rows
    for (int y = y0; y < y1; y++) {
        const size_t first = static_cast<size_t>(y) * L.w;
        // Pixels 0 and 1 carry the frame's markers, not gains.
        const int skip = first < FITS_MARKER_PIXELS
                             ? static_cast<int>(std::min<size_t>(FITS_MARKER_PIXELS - first, L.w))
                             : 0;
        k.row(first, skip, L.w, local);
        const bool corner = L.corner_row(y), centre = L.centre_row(y);
        if (y + 1 < y1 && (y + 1) / L.cell == y / L.cell && L.corner_row(y + 1) == corner &&
            L.centre_row(y + 1) == centre)
            continue;
        Acc *spot = &band->spot[static_cast<size_t>(y / L.cell - band->first_spot_row) * L.spot_cols];
        for (const Segment &s : L.segments) {
            const Acc live = column_sum(c.live, c.live_out, y + 1 - run, s.x0, s.x1);
            spot[s.spot_col].add(live);
            if (corner && s.corner)
                band->corner.add(live);
            if (centre && s.centre)
                band->centre.add(live);
        }
        c.reset_live();
        run = y + 1;
    }
    for (const Segment &s : L.segments)
        acc[s.block_col].add(column_sum(c.all, c.all_out, y1 - y0, s.x0, s.x1));
    for (int bx = 0; bx < L.cols; bx++)
        map->means[by * L.cols + bx] = static_cast<float>(acc[bx].mean());
}

void prepare_map(const Layout &L, ReducedMap *map, std::vector<BandSums> *bands)
{
    map->block = L.block;
    map->cols = L.cols;
    map->rows = L.rows;
    map->means.assign(static_cast<size_t>(L.cols) * L.rows, std::numeric_limits<float>::quiet_NaN());
    bands->assign(L.rows, BandSums());
    // Each row of blocks' part of the spot cells, made before any is measured.
    for (int by = 0; by < L.rows; by++) {
        BandSums &band = (*bands)[by];
        const int y0 = by * L.block, y1 = std::min(L.h, y0 + L.block);
        band.first_spot_row = y0 / L.cell;
        band.spot.assign(static_cast<size_t>((y1 - 1) / L.cell - band.first_spot_row + 1) * L.spot_cols, Acc());
    }
}

// The measuring pass over a frame in memory: each task is one row of
// blocks, with each thread's own local part.
template <class K>
void reduce(const K &k, const Layout &L, unsigned threads, std::vector<typename K::Local> &locals,
            ReducedMap *map, std::vector<BandSums> *bands)
{
    prepare_map(L, map, bands);
    locals.resize(threads);
    run_parts(threads, static_cast<size_t>(L.rows),
              [&](unsigned t, size_t by) { measure_band(k, L, by, locals[t], map, &(*bands)[by]); });
}

// Solves the n x n system a x = b (n <= 5) by elimination with pivoting;
// false when it is singular.
bool solve(double a[5][5], double b[5], int n, double x[5])
{
    for (int c = 0; c < n; c++) {
        int p = c;
        for (int r = c + 1; r < n; r++)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c]))
                p = r;
        if (!(std::fabs(a[p][c]) > 1e-300))
            return false;
        std::swap(a[p], a[c]);
        std::swap(b[p], b[c]);
        for (int r = c + 1; r < n; r++) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k < n; k++)
                a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    for (int c = n - 1; c >= 0; c--) {
        double v = b[c];
        for (int k = c + 1; k < n; k++)
            v -= a[c][k] * x[k];
        x[c] = v / a[c][c];
    }
    return true;
}

// Corners against centre, and the brightest spot: the cell of the lowest
// mean gain, placed between cells by a bowl fitted to it and its
// neighbours (exact for a quadratic falloff).
void place_figures(const Layout &L, const std::vector<BandSums> &bands, GainFigures *fig)
{
    Acc corners, centre;
    std::vector<Acc> cells(static_cast<size_t>(L.spot_cols) * L.spot_rows);
    for (const BandSums &b : bands) {
        corners.add(b.corner);
        centre.add(b.centre);
        for (size_t i = 0; i < b.spot.size(); i++)
            cells[static_cast<size_t>(b.first_spot_row) * L.spot_cols + i].add(b.spot[i]);
    }
    fig->corners_measured = corners.n > 0 && centre.n > 0;
    fig->corners = corners.mean();
    fig->centre = centre.mean();

    // Cells cut short by the edge are noisier: only when no full-ish cell has gains.
    const uint64_t enough = std::max<uint64_t>(1, static_cast<uint64_t>(L.cell) * L.cell / 4);
    long best = -1;
    for (uint64_t need : {enough, uint64_t{1}}) {
        for (size_t i = 0; i < cells.size(); i++)
            if (cells[i].n >= need && (best < 0 || cells[i].mean() < cells[best].mean()))
                best = static_cast<long>(i);
        if (best >= 0)
            break;
    }
    // An even map has no brightest spot.
    bool uneven = false;
    for (const Acc &c : cells)
        uneven = uneven || (c.n > 0 && best >= 0 && c.mean() != cells[best].mean());
    fig->spot_found = uneven;
    if (!uneven)
        return;
    const int bx = static_cast<int>(best % L.spot_cols), by = static_cast<int>(best / L.spot_cols);
    auto centre_of = [&](int i, int len) { return (i * L.cell + std::min(len, (i + 1) * L.cell) - 1) / 2.0; };
    double x = centre_of(bx, L.w), y = centre_of(by, L.h);
    // Least squares of m = a + b u + d u^2 (+ c v + e v^2) over the cells
    // up to two away (u, v: their centres less the lowest cell's, in
    // cells); a direction with fewer than three cells has no terms.
    const int x0 = std::max(0, bx - 2), x1 = std::min(L.spot_cols - 1, bx + 2);
    const int y0 = std::max(0, by - 2), y1 = std::min(L.spot_rows - 1, by + 2);
    const bool fit_x = x1 - x0 >= 2, fit_y = y1 - y0 >= 2;
    const int n = 1 + 2 * fit_x + 2 * fit_y;
    double ata[5][5] = {}, atm[5] = {};
    int used = 0;
    for (int cy = y0; cy <= y1; cy++)
        for (int cx = x0; cx <= x1; cx++) {
            const Acc &c = cells[static_cast<size_t>(cy) * L.spot_cols + cx];
            if (c.n == 0)
                continue;
            const double u = (centre_of(cx, L.w) - x) / L.cell, v = (centre_of(cy, L.h) - y) / L.cell;
            double row[5] = {1, 0, 0, 0, 0};
            int k = 1;
            if (fit_x) {
                row[k++] = u;
                row[k++] = u * u;
            }
            if (fit_y) {
                row[k++] = v;
                row[k++] = v * v;
            }
            for (int i = 0; i < n; i++) {
                for (int j = 0; j < n; j++)
                    ata[i][j] += row[i] * row[j];
                atm[i] += row[i] * c.mean();
            }
            used++;
        }
    double q[5];
    if (n > 1 && used >= n + 2 && solve(ata, atm, n, q)) {
        // Only a bowl that opens upward has a lowest point; it is kept
        // within the cells fitted.
        int k = 1;
        if (fit_x) {
            if (q[k + 1] > 0)
                x += std::min(2.0, std::max(-2.0, -q[k] / (2 * q[k + 1]))) * L.cell;
            k += 2;
        }
        if (fit_y && q[k + 1] > 0)
            y += std::min(2.0, std::max(-2.0, -q[k] / (2 * q[k + 1]))) * L.cell;
    }
    fig->spot_x = std::min(L.w - 1, std::max(0, static_cast<int>(std::lround(x))));
    fig->spot_y = std::min(L.h - 1, std::max(0, static_cast<int>(std::lround(y))));
}

// The shares and ranks of the three figures that are ranks: the scale's
// two ends and the median, each between two neighbouring ranks.
const double kShares[3] = {kScaleLow, 0.5, kScaleHigh};

std::vector<double> rank_shares()
{
    std::vector<double> s;
    for (double p : kShares) {
        s.push_back(p);
        s.push_back(p);
    }
    return s;
}

std::vector<uint64_t> ranks_for(uint64_t counted)
{
    std::vector<uint64_t> r;
    for (double p : kShares) {
        const double at = p * static_cast<double>(counted - 1);
        const uint64_t k = static_cast<uint64_t>(std::floor(at));
        r.push_back(k);
        r.push_back(std::min(k + 1, counted - 1));
    }
    return r;
}

// The percentiles from the gains at the ranks, interpolated linearly.
void set_ranked(uint64_t counted, const std::vector<double> &at, GainFigures *fig)
{
    double v[3];
    for (int i = 0; i < 3; i++) {
        const double pos = kShares[i] * static_cast<double>(counted - 1);
        const double frac = pos - std::floor(pos);
        const double a = at[2 * i], b = at[2 * i + 1];
        v[i] = frac > 0 && b != a ? a + frac * (b - a) : a;
    }
    fig->low = v[0];
    fig->median = v[1];
    fig->high = v[2];
}

}  // namespace

struct GainMeasure::Parts {
    double *store;
    const double *gains;
    size_t n;
    Layout L;
    MeasureOptions opt;
    unsigned threads;
    GainDraw draw;
    size_t positions;
    // Placed from the sample once, before any row of blocks is measured;
    // rows of blocks taken before wait in `pending`.
    std::unique_ptr<RankFinder> finder;
    std::mutex placing;  // guards the four below
    bool placed = false, settled = false;  // settled: the rows that waited measured too
    std::condition_variable now_settled;
    std::vector<size_t> pending;
    std::atomic<bool> ready{false};  // placed, and the pending rows handed out
    ReducedMap map;
    std::vector<BandSums> bands;
    // Gains of each row of blocks not yet taken: the take that brings it
    // to 0 measures that row of blocks.
    std::unique_ptr<std::atomic<size_t>[]> left;
    // Each measuring thread's own part of the figures: a thread measures
    // one row of blocks at a time, and each sees about its share of the
    // gains, as the room for kept gains assumes.
    std::mutex lock;
    std::vector<std::unique_ptr<MapKernel::Local>> locals;
    std::vector<std::thread::id> owners;
    // Without a store: the gains of each row of blocks that takes cut,
    // gathered until the row is whole, in arrays used again.
    GainsAgain again;
    std::mutex gathering;
    std::vector<std::unique_ptr<double[]>> gathered, unused, fresh;
    size_t band_gains() const { return static_cast<size_t>(L.block) * L.w; }
    // Parts made ready before the first take, one for each thread the
    // reader may run: memory taken while the reader's threads map in the
    // gains' pages (a kept array growing and its old copy unmapped above
    // all) stalls every one of them.
    std::vector<std::unique_ptr<MapKernel::Local>> spare;

    std::unique_ptr<MapKernel::Local> new_local() const
    {
        std::unique_ptr<MapKernel::Local> l(new MapKernel::Local);
        // Room for the gains the thread may keep: a thread sees about its
        // share of them. Pages are taken only as the room fills.
        const size_t share = n / std::max<size_t>(1, spare_count()) + 1024;
        for (int b = 0; b < finder->brackets(); b++)
            l->tally.kept[b].reserve(std::min(finder->room(), share));
        finder->prepare(&l->tally);
        // The rest is only reserved: its pages are touched by the thread
        // that measures with it, beside the others.
        l->cols.reserve(L.w);
        l->cols.blocks.reserve(L.cols);
        l->rare.reserve((static_cast<size_t>(L.w) + 1) / 2 + 8);
        return l;
    }
    // The reader's threads, and one that places the brackets.
    size_t spare_count() const { return std::max<size_t>(threads, std::min(platform::usable_cores(), 16u)) + 1; }

    Parts(double *to, const double *from, int w, int h, const MeasureOptions &o, const GainDraw &draw,
          size_t positions)
        : store(to), gains(from), n(static_cast<size_t>(w) * h), L(w, h, o.longest, o.block_multiple), opt(o),
          threads(pick_threads(o, n)), draw(draw), positions(positions),
          left(new std::atomic<size_t>[L.rows])
    {
        prepare_map(L, &map, &bands);
        for (int by = 0; by < L.rows; by++) {
            const size_t y0 = static_cast<size_t>(by) * L.block;
            const size_t y1 = std::min(static_cast<size_t>(L.h), y0 + L.block);
            left[by].store((y1 - y0) * L.w, std::memory_order_relaxed);
        }
    }
    void measure(size_t by) { measure(by, gains, 0); }
    // Row of blocks `by` from g, which holds the map's gains from `origin`.
    void measure(size_t by, const double *g, size_t origin)
    {
        MapKernel::Local *local = nullptr;
        const std::thread::id me = std::this_thread::get_id();
        std::unique_ptr<MapKernel::Local> mine;
        {
            std::lock_guard<std::mutex> hold(lock);
            for (size_t i = 0; i < owners.size() && !local; i++)
                if (owners[i] == me)
                    local = locals[i].get();
            if (!local && !spare.empty()) {
                mine = std::move(spare.back());
                spare.pop_back();
            }
        }
        if (!local) {
            // Made on the thread that needs it, beside the others' work.
            if (!mine)
                mine = new_local();
            local = mine.get();
            std::lock_guard<std::mutex> hold(lock);
            locals.push_back(std::move(mine));
            owners.push_back(me);
        }
        measure_band(MapKernel{g, origin, finder.get()}, L, by, *local, &map, &bands[by]);
    }
    // The brackets from the sample, then the rows of blocks that waited.
    // A second caller waits until the first is through.
    void place()
    {
        {
            std::unique_lock<std::mutex> hold(placing);
            if (placed) {
                now_settled.wait(hold, [this] { return settled; });
                return;
            }
            placed = true;
        }
        finder.reset(new RankFinder(rank_shares(), n > 2 ? n - 2 : 0, opt.tuning, draw, positions, threads));
        for (size_t i = 0; i < spare_count(); i++)
            spare.push_back(new_local());
        // Kept nowhere, the gains of rows of blocks cut between takes
        // wait in arrays made now, two for each thread (their pages are
        // touched as they are first used).
        for (size_t i = 0; !gains && i < 2 * spare_count(); i++)
            fresh.emplace_back(new double[band_gains()]);
        std::vector<size_t> waited;
        {
            std::lock_guard<std::mutex> hold(placing);
            waited.swap(pending);
            ready.store(true, std::memory_order_release);
        }
        // Shared out, so that each thread still sees about its share of
        // the gains, as the room for kept gains assumes.
        run_parts(threads, waited.size(), [&](unsigned, size_t i) { measure(waited[i]); });
        std::lock_guard<std::mutex> hold(placing);
        settled = true;
        now_settled.notify_all();
    }
    // Row of blocks `by`, whose gains are all in, measured now, or kept
    // for the brackets when they are not placed yet.
    void complete(size_t by)
    {
        if (!ready.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> hold(placing);
            if (!ready.load(std::memory_order_relaxed)) {
                pending.push_back(by);
                return;
            }
        }
        measure(by);
    }
};

GainMeasure::GainMeasure(double *store, int w, int h, const MeasureOptions &opt, const GainDraw &draw,
                         size_t positions)
    : parts_(new Parts(store, store, w, h, opt, draw, positions))
{
}

void GainMeasure::place_brackets()
{
    parts_->place();
}

GainMeasure::GainMeasure(const double *gains, int w, int h, const MeasureOptions &opt)
{
    const size_t n = static_cast<size_t>(w) * h, positions = n > 2 ? n - 2 : 0;
    auto draw = [gains](size_t i, double *g) {
        *g = gains[i + 2];
        return std::isfinite(*g);
    };
    parts_.reset(new Parts(nullptr, gains, w, h, opt, draw, positions));
    parts_->place();
}

GainMeasure::GainMeasure(int w, int h, const MeasureOptions &opt, const GainDraw &draw, size_t positions,
                         const GainsAgain &again)
    : parts_(new Parts(nullptr, nullptr, w, h, opt, draw, positions))
{
    parts_->again = again;
    parts_->gathered.resize(parts_->L.rows);
}

GainMeasure::~GainMeasure() = default;

size_t GainMeasure::band_gains() const
{
    return static_cast<size_t>(parts_->L.block) * parts_->L.w;
}

bool GainMeasure::take(size_t first, const double *g, size_t count)
{
    Parts &p = *parts_;
    if (first > p.n || count > p.n - first)
        return false;
    if (p.store && g != p.store + first) {
        // The store's fresh pages mapped in with one call, not one fault each.
        platform::prefault_for_writing(p.store + first, count * sizeof *g);
        memcpy(p.store + first, g, count * sizeof *g);
    }
    const size_t band = band_gains();
    if (!p.gains) {
        take_unkept(first, g, count);
        return true;
    }
    for (size_t at = first, end = first + count; at < end;) {
        const size_t by = at / band, to = std::min(end, (by + 1) * band);
        // The gains copied in before, by this thread and by those that
        // took the row of blocks' other gains, are seen by the one that
        // measures it.
        if (p.left[by].fetch_sub(to - at, std::memory_order_acq_rel) == to - at)
            p.complete(by);
        at = to;
    }
    return true;
}

void GainMeasure::take_unkept(size_t first, const double *g, size_t count)
{
    Parts &p = *parts_;
    if (!p.ready.load(std::memory_order_acquire))
        p.place();
    const size_t band = band_gains();
    for (size_t at = first, end = first + count; at < end;) {
        const size_t by = at / band, from = by * band, to = std::min(end, from + band);
        const size_t whole = std::min(p.n, from + band) - from;
        if (to - at == whole) {
            // The whole row of blocks at once: measured where it lies.
            p.measure(by, g + (at - first), from);
            at = to;
            continue;
        }
        double *into;
        bool untouched = false;
        {
            std::lock_guard<std::mutex> hold(p.gathering);
            std::unique_ptr<double[]> &slot = p.gathered[by];
            if (!slot) {
                if (!p.unused.empty()) {
                    slot = std::move(p.unused.back());
                    p.unused.pop_back();
                } else if (!p.fresh.empty()) {
                    slot = std::move(p.fresh.back());
                    p.fresh.pop_back();
                    untouched = true;
                } else {
                    slot.reset(new double[band]);
                    untouched = true;
                }
            }
            into = slot.get();
        }
        // Mapped in with one call, not a fault a page.
        if (untouched)
            platform::prefault_for_writing(into, band * sizeof(double));
        memcpy(into + (at - from), g + (at - first), (to - at) * sizeof *g);
        // The gains gathered by every thread that took part of the row
        // are seen by the one that measures it.
        if (p.left[by].fetch_sub(to - at, std::memory_order_acq_rel) == to - at) {
            p.measure(by, into, from);
            std::lock_guard<std::mutex> hold(p.gathering);
            p.unused.push_back(std::move(p.gathered[by]));
        }
        at = to;
    }
}

void GainMeasure::finish(GainFigures *fig, ReducedMap *map)
{
    Parts &p = *parts_;
    p.place();
    *fig = GainFigures();
    double min = kInf, max = -kInf;
    std::vector<BracketTally> tallies;
    for (std::unique_ptr<MapKernel::Local> &l : p.locals) {
        MapKernel::finish(*p.finder, *l);
        fig->counted += l->seen - l->not_finite;
        fig->dead += l->dead;
        min = std::min(min, l->min);
        max = std::max(max, l->max);
        tallies.push_back(std::move(l->tally));
    }
    place_figures(p.L, p.bands, fig);
    *map = std::move(p.map);
    if (fig->counted == 0)
        return;
    fig->min = min;
    fig->max = max;

    // Further passes, when a rank fell outside its bracket: every gain
    // that takes part, in equal shares of the map, or as `again` hands
    // them over, each thread that takes a part its own index.
    const size_t n = p.n, threads = p.threads, share = (n + threads - 1) / threads;
    const double *gains = p.gains;
    const unsigned scan_threads = gains ? p.threads : static_cast<unsigned>(p.spare_count());
    auto scan_again = [&](const RankFinder::Visit &visit) {
        std::mutex naming, last;
        std::vector<std::thread::id> ids;
        p.again([&](size_t first, const double *g, size_t count) {
            unsigned t = 0;
            {
                std::lock_guard<std::mutex> hold(naming);
                const std::thread::id me = std::this_thread::get_id();
                while (t < ids.size() && ids[t] != me)
                    t++;
                if (t == ids.size())
                    ids.push_back(me);
            }
            // More threads than were counted on share the last index, one
            // at a time.
            std::unique_lock<std::mutex> shared(last, std::defer_lock);
            if (t >= scan_threads - 1) {
                t = scan_threads - 1;
                shared.lock();
            }
            for (size_t i = first < 2 ? 2 - first : 0; i < count; i++)
                if (std::isfinite(g[i]))
                    visit(t, g[i]);
        });
    };
    auto scan = [&](const RankFinder::Visit &visit) {
        if (!gains)
            return scan_again(visit);
        run_parts(p.threads, threads, [&](unsigned t, size_t part) {
            const size_t from = std::max<size_t>(2, part * share), to = std::min(n, (part + 1) * share);
            for (size_t i = from; i < to; i++)
                if (std::isfinite(gains[i]))
                    visit(t, gains[i]);
        });
    };
    std::vector<double> at =
        p.finder->finish(ranks_for(fig->counted), tallies, fig->counted, min, max, scan_threads, scan);
    set_ranked(fig->counted, at, fig);
}

void measure_gains(const double *gains, int w, int h, const MeasureOptions &opt, GainFigures *fig,
                   ReducedMap *map)
{
    GainMeasure m(gains, w, h, opt);
    const size_t n = static_cast<size_t>(w) * h, band = m.band_gains();
    run_parts(pick_threads(opt, n), (n + band - 1) / band, [&](unsigned, size_t by) {
        const size_t first = by * band;
        m.take(first, gains + first, std::min(band, n - first));
    });
    m.finish(fig, map);
}

void measure_flat(const uint16_t *px, const double *table, int w, int h, const MeasureOptions &opt,
                  GainFigures *fig, ReducedMap *map)
{
    *fig = GainFigures();
    const Layout L(w, h, opt.longest, opt.block_multiple);
    const unsigned threads = pick_threads(opt, static_cast<size_t>(w) * h);
    std::vector<double> live(65536);
    std::vector<uint8_t> is_live(65536);
    for (uint32_t v = 0; v < 65536; v++) {
        is_live[v] = !flat_dead(table, v);
        live[v] = is_live[v] ? table[v] : 0;
    }
    std::vector<FlatKernel::Local> locals;
    std::vector<BandSums> bands;
    reduce(FlatKernel{px, table, live.data(), is_live.data()}, L, threads, locals, map, &bands);

    std::vector<uint64_t> hist(65536, 0);
    for (const FlatKernel::Local &l : locals)
        for (size_t v = 0; v < hist.size(); v++)
            hist[v] += l.hist[v];
    place_figures(L, bands, fig);

    // Each pixel value stands for its gain: the values in the order of
    // their gains give every rank exactly.
    std::vector<uint32_t> order;
    for (uint32_t v = 0; v < 65536; v++) {
        if (!hist[v])
            continue;
        order.push_back(v);
        fig->counted += hist[v];
        if (flat_dead(table, v))
            fig->dead += hist[v];
    }
    if (fig->counted == 0)
        return;
    std::sort(order.begin(), order.end(), [table](uint32_t a, uint32_t b) { return table[a] < table[b]; });
    fig->min = table[order.front()];
    fig->max = table[order.back()];
    const std::vector<uint64_t> ranks = ranks_for(fig->counted);
    std::vector<double> at(ranks.size());
    for (size_t i = 0; i < ranks.size(); i++) {
        uint64_t seen = 0;
        for (uint32_t v : order) {
            seen += hist[v];
            if (seen > ranks[i]) {
                at[i] = table[v];
                break;
            }
        }
    }
    set_ranked(fig->counted, at, fig);
}
