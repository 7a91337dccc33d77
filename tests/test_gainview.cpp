// levelview's measuring pass in-process: the exact ranks (median, colour
// scale) against a sort, whatever the sample or the room for kept gains;
// the block averages; a flat's figures against its expanded gains.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "calib/calib.h"
#include "gainmap/gainmap.h"
#include "gainview/measure.h"
#include "gainview/workers.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct Expected {
    uint64_t counted, dead;
    double min, median, max, low, high;
};

// Plain reference: sort the gains that take part and interpolate.
Expected reference(const std::vector<double> &g)
{
    std::vector<double> v;
    Expected e = {};
    for (size_t i = 2; i < g.size(); i++) {
        if (!std::isfinite(g[i]) || g[i] >= 10)
            e.dead++;
        if (std::isfinite(g[i]))
            v.push_back(g[i]);
    }
    std::sort(v.begin(), v.end());
    e.counted = v.size();
    auto pct = [&](double p) {
        double pos = p * static_cast<double>(v.size() - 1);
        size_t k = static_cast<size_t>(std::floor(pos));
        double a = v[k], b = v[std::min(k + 1, v.size() - 1)];
        return a + (pos - std::floor(pos)) * (b - a);
    };
    e.min = v.front();
    e.max = v.back();
    e.median = pct(0.5);
    e.low = pct(0.001);
    e.high = pct(0.999);
    return e;
}

// A fixed pseudo-random sequence in [0, 1).
struct Lcg {
    uint64_t x = 12345;
    double next()
    {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(x >> 11) / 9007199254740992.0;
    }
};

std::vector<double> make(const std::string &kind, size_t n)
{
    Lcg r;
    std::vector<double> g(n);
    for (size_t i = 0; i < n; i++) {
        const double u = r.next();
        if (kind == "noise")
            g[i] = 0.9 + 0.2 * u;
        else if (kind == "few values")  // as levelmap writes a quiet flat: few distinct gains
            g[i] = 1.0 + 0.000001 * std::floor(u * 7);
        else if (kind == "all equal")
            g[i] = 1.0;
        else if (kind == "ramp")  // the median's gains all in the middle rows
            g[i] = static_cast<double>(i) / static_cast<double>(n);
        else if (kind == "dead and not finite")
            g[i] = u < 0.01 ? 65535 : u < 0.02 ? kNaN : u < 0.025 ? kInf : u < 0.03 ? -kInf : 1 + u;
        else if (kind == "signs and zeros")
            g[i] = u < 0.3 ? 0.0 : u < 0.6 ? -0.0 : u - 0.8;
        else if (kind == "one tail")  // most gains equal, a thin tail above
            g[i] = u < 0.9995 ? 1.0 : 2 + u;
        else if (kind == "a cluster at the median")  // a fifth within 100 ulps of 1: the median's range narrowed twice
            g[i] = u < 0.2 ? 1.0 + std::ldexp(std::floor(u * 500), -52) : 0.9 + 0.2 * r.next();
    }
    return g;
}

TEST(GainviewRanks, MatchASortWhateverTheSampleOrRoom)
{
    struct Tuning {
        const char *name;
        RankTuning t;
        unsigned threads;
    };
    RankTuning tiny_room;
    tiny_room.keep = 16;
    tiny_room.keep_share = size_t{1} << 30;
    RankTuning bad_sample = tiny_room;
    bad_sample.sample = 64;  // too few to place brackets: histogram passes only
    RankTuning small_sample;
    small_sample.sample = 2000;  // brackets often missed
    small_sample.keep = 1000;
    RankTuning narrowing;
    narrowing.select = 1;  // the kept gains' ranges narrowed down to one key
    const Tuning tunings[] = {{"default", RankTuning(), 1},      {"default, 4 threads", RankTuning(), 4},
                              {"tiny room", tiny_room, 3},      {"no sample", bad_sample, 2},
                              {"small sample", small_sample, 4}, {"narrowing", narrowing, 3}};
    const char *kinds[] = {"noise", "few values", "all equal", "ramp", "dead and not finite", "signs and zeros",
                           "one tail", "a cluster at the median"};
    for (const Tuning &tu : tunings) {
        for (const char *kind : kinds) {
            // Above the default room, so that the default tuning brackets too.
            const int w = tu.t.keep > 1000 ? 1300 : 300, h = tu.t.keep > 1000 ? 1000 : 211;
            SCOPED_TRACE(std::string(tu.name) + ", " + kind);
            std::vector<double> g = make(kind, static_cast<size_t>(w) * h);
            const Expected e = reference(g);
            MeasureOptions opt;
            opt.tuning = tu.t;
            opt.threads = tu.threads;
            GainFigures f;
            ReducedMap m;
            measure_gains(g.data(), w, h, opt, &f, &m);
            EXPECT_EQ(f.counted, e.counted);
            EXPECT_EQ(f.dead, e.dead);
            EXPECT_EQ(f.min, e.min);
            EXPECT_EQ(f.max, e.max);
            EXPECT_EQ(f.median, e.median);
            EXPECT_EQ(f.low, e.low);
            EXPECT_EQ(f.high, e.high);
        }
    }
}

TEST(GainviewReduce, BlockMeansLeaveOutMarkersAndGainsNotFinite)
{
    // 5 x 3, gain i at pixel i; pixel 7 not a number. Longest side 2:
    // blocks of 3, so 2 x 1 blocks, the second cut short by the edge.
    std::vector<double> g(15);
    for (int i = 0; i < 15; i++)
        g[i] = i;
    g[7] = kNaN;
    MeasureOptions opt;
    opt.longest = 2;
    GainFigures f;
    ReducedMap m;
    measure_gains(g.data(), 5, 3, opt, &f, &m);
    EXPECT_EQ(m.block, 3);
    ASSERT_EQ(m.cols, 2);
    ASSERT_EQ(m.rows, 1);
    EXPECT_FLOAT_EQ(m.means[0], (2 + 5 + 6 + 10 + 11 + 12) / 6.0f);
    EXPECT_FLOAT_EQ(m.means[1], (3 + 4 + 8 + 9 + 13 + 14) / 6.0f);
    EXPECT_EQ(f.counted, 12u);
    EXPECT_EQ(f.dead, 6u);  // pixel 7 and the gains of 10 or more
}

TEST(GainviewReduce, SizesNeverEnlarged)
{
    struct Case {
        int w, h, longest;
        int block, cols, rows;
    } cases[] = {
        {1, 1, 1024, 1, 1, 1},     {7, 300, 1024, 1, 7, 300},  {300, 200, 100, 3, 100, 67},
        {1024, 10, 1024, 1, 1024, 10}, {1025, 10, 1024, 2, 513, 5}, {9576, 6388, 1024, 10, 958, 639},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", longest " << c.longest);
        std::vector<uint16_t> px(static_cast<size_t>(c.w) * c.h, 1000);
        std::vector<double> table(65536, 1.0);
        MeasureOptions opt;
        opt.longest = c.longest;
        GainFigures f;
        ReducedMap m;
        measure_flat(px.data(), table.data(), c.w, c.h, opt, &f, &m);
        EXPECT_EQ(m.block, c.block);
        EXPECT_EQ(m.cols, c.cols);
        EXPECT_EQ(m.rows, c.rows);
        EXPECT_EQ(m.means.size(), static_cast<size_t>(c.cols) * c.rows);
    }
}

// A flat's figures and blocks are those of the map levelmap would write.
TEST(GainviewFlat, SameAsItsGains)
{
    const int w = 517, h = 389;
    Lcg r;
    std::vector<uint16_t> px(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double d2 = (x - 300.0) * (x - 300.0) + (y - 150.0) * (y - 150.0);
            double v = 30000 * (1 - d2 / 800000.0) + 200 * r.next();
            if (r.next() < 0.001)
                v = r.next() < 0.5 ? 5 : 65535;  // dead (also in the map: not 0) and hot pixels
            px[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(v);
        }
    const CalibPlane plane = {CALIB_UINT16, px.data(), static_cast<size_t>(w), static_cast<size_t>(h)};
    const CalibFlatOptions rule = {CALIB_FLAT_LEVELMAP, nullptr};
    CalibGains flat;
    ASSERT_TRUE(calib_gains_from_flat(&plane, &rule, &flat, nullptr, 0));
    std::vector<double> table(flat.table, flat.table + 65536);
    calib_free_gains(&flat);
    std::vector<double> gains(px.size());
    for (size_t i = 0; i < px.size(); i++)
        gains[i] = table[px[i]];

    for (unsigned threads : {1u, 4u}) {
        MeasureOptions opt;
        opt.threads = threads;
        opt.longest = 200;
        GainFigures a, b;
        ReducedMap ma, mb;
        measure_flat(px.data(), table.data(), w, h, opt, &a, &ma);
        measure_gains(gains.data(), w, h, opt, &b, &mb);
        EXPECT_EQ(a.counted, b.counted);
        EXPECT_EQ(a.dead, b.dead);
        EXPECT_EQ(a.min, b.min);
        EXPECT_EQ(a.median, b.median);
        EXPECT_EQ(a.max, b.max);
        EXPECT_EQ(a.low, b.low);
        EXPECT_EQ(a.high, b.high);
        EXPECT_EQ(a.corners, b.corners);
        EXPECT_EQ(a.centre, b.centre);
        EXPECT_EQ(a.spot_x, b.spot_x);
        EXPECT_EQ(a.spot_y, b.spot_y);
        ASSERT_EQ(ma.means.size(), mb.means.size());
        for (size_t i = 0; i < ma.means.size(); i++)
            ASSERT_EQ(ma.means[i], mb.means[i]) << "block " << i;
        EXPECT_NEAR(a.spot_x, 300, 3);
        EXPECT_NEAR(a.spot_y, 150, 3);
    }
}

}  // namespace

namespace {

// A tall, narrow map: rows of blocks that cross the spot cells' edges, and
// figures that do not depend on which thread took which rows.
TEST(GainviewFigures, TallMapSameOnAnyNumberOfThreads)
{
    const int w = 2, h = 30000;
    std::vector<double> g(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            g[static_cast<size_t>(y) * w + x] = 1 + (y - 21000.0) * (y - 21000.0) / 9e8 + 0.001 * ((x + y) % 7);
    GainFigures one, many;
    ReducedMap m1, mm;
    MeasureOptions opt;
    opt.threads = 1;
    measure_gains(g.data(), w, h, opt, &one, &m1);
    opt.threads = 4;
    measure_gains(g.data(), w, h, opt, &many, &mm);
    EXPECT_EQ(m1.cols, 1);
    EXPECT_EQ(m1.rows, 1000);
    EXPECT_EQ(one.corners, many.corners);
    EXPECT_EQ(one.centre, many.centre);
    EXPECT_EQ(one.spot_x, many.spot_x);
    EXPECT_EQ(one.spot_y, many.spot_y);
    EXPECT_EQ(one.median, many.median);
    EXPECT_NEAR(one.spot_y, 21000, 2);
    EXPECT_EQ(m1.means, mm.means);
}

}  // namespace

namespace {

void ExpectSameFigures(const GainFigures &a, const GainFigures &b, const ReducedMap &ma, const ReducedMap &mb)
{
    EXPECT_EQ(a.counted, b.counted);
    EXPECT_EQ(a.dead, b.dead);
    EXPECT_EQ(a.min, b.min);
    EXPECT_EQ(a.median, b.median);
    EXPECT_EQ(a.max, b.max);
    EXPECT_EQ(a.low, b.low);
    EXPECT_EQ(a.high, b.high);
    EXPECT_EQ(a.corners, b.corners);
    EXPECT_EQ(a.centre, b.centre);
    EXPECT_EQ(a.spot_found, b.spot_found);
    EXPECT_EQ(a.spot_x, b.spot_x);
    EXPECT_EQ(a.spot_y, b.spot_y);
    EXPECT_EQ(ma.block, mb.block);
    EXPECT_EQ(ma.cols, mb.cols);
    ASSERT_EQ(ma.means.size(), mb.means.size());
    for (size_t i = 0; i < ma.means.size(); i++) {
        if (!(std::isnan(ma.means[i]) && std::isnan(mb.means[i]))) {
            ASSERT_EQ(ma.means[i], mb.means[i]) << "block " << i;
        }
    }
}

// The kept threads: every part done once, on a worker below the threads
// asked for, call after call with more and fewer threads; a call from a
// part, and calls from two threads at once, each get all their parts done.
TEST(GainviewWorkers, EveryPartOnceWhateverTheCalls)
{
    auto check = [](unsigned threads, size_t count, bool nest) {
        std::vector<std::atomic<int>> done(count);
        std::atomic<bool> worker_ok{true};
        run_parts(threads, count, [&](unsigned worker, size_t part) {
            if (worker >= std::max(threads, 1u))
                worker_ok = false;
            if (nest && part == 0) {
                std::atomic<size_t> inner{0};
                run_parts(3, 50, [&](unsigned, size_t) { inner++; });
                EXPECT_EQ(inner.load(), 50u);
            }
            done[part]++;
        });
        EXPECT_TRUE(worker_ok.load());
        for (size_t i = 0; i < count; i++)
            ASSERT_EQ(done[i].load(), 1) << "part " << i << " of " << count << " on " << threads;
    };
    const struct {
        unsigned threads;
        size_t count;
        bool nest;
    } calls[] = {{1, 5, false}, {8, 1000, false}, {3, 2, false}, {15, 15, false}, {0, 7, false},
                 {4, 0, false},  {6, 300, true},  {2, 100, false}, {12, 5000, false}};
    for (int round = 0; round < 20; round++)
        for (const auto &c : calls)
            check(c.threads, c.count, c.nest);
    std::thread other([&] {
        for (int round = 0; round < 50; round++)
            check(5, 200, false);
    });
    for (int round = 0; round < 50; round++)
        check(7, 300, false);
    other.join();
}

// The gains handed over as the reader does: blocks of any size, out of
// order, from several threads at once, into a store of their own; the
// figures are those of the map measured in memory, to the last bit.
TEST(GainviewStreamed, BlocksInAnyOrderGiveTheFiguresOfTheWholeMap)
{
    const int w = 641, h = 487;
    const size_t n = static_cast<size_t>(w) * h;
    Lcg r;
    std::vector<double> g(n);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double d2 = (x - 400.0) * (x - 400.0) + (y - 100.0) * (y - 100.0);
            const double u = r.next();
            g[static_cast<size_t>(y) * w + x] = u < 0.002 ? 5000 : u < 0.003 ? kNaN : 0.9 + d2 / 1e6 + 0.01 * u;
        }
    MeasureOptions opt;
    opt.longest = 100;
    opt.tuning.keep = 2000;  // brackets, not every gain kept
    opt.tuning.keep_share = size_t{1} << 30;
    GainFigures whole;
    ReducedMap whole_map;
    measure_gains(g.data(), w, h, opt, &whole, &whole_map);

    // A sample drawn from anywhere in the map, and one from its first
    // rows only, whose brackets miss: the ranks then take further passes.
    const GainMeasure::GainDraw anywhere = [&g](size_t at, double *v) {
        *v = g[at];
        return std::isfinite(*v);
    };
    const GainMeasure::GainDraw first_rows = [&g](size_t at, double *v) {
        *v = g[at % 3000];
        return std::isfinite(*v);
    };
    struct Cut {
        const char *what;
        size_t most;  // gains a block at most
        unsigned threads;
        const GainMeasure::GainDraw *draw;
    } cuts[] = {{"one gain a block", 1, 1, &anywhere},
                {"blocks shorter than a row", 97, 3, &anywhere},
                {"blocks of many rows", 20011, 4, &anywhere},
                {"blocks of many rows, a misleading sample", 20011, 4, &first_rows},
                {"the whole map", n, 1, &first_rows}};
    for (const Cut &c : cuts) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<size_t, size_t>> blocks;
        std::mt19937 pick(7);
        for (size_t at = 0; at < n;) {
            const size_t len = std::min(n - at, 1 + pick() % c.most);
            blocks.push_back({at, len});
            at += len;
        }
        std::shuffle(blocks.begin(), blocks.end(), pick);
        // Each block handed over from a copy of its own, as the reader's
        // threads hand over their buffers, on c.threads threads.
        auto hand_over = [&](const std::function<void(size_t, const double *, size_t)> &take) {
            std::atomic<size_t> next{0};
            auto work = [&] {
                for (size_t i; (i = next.fetch_add(1)) < blocks.size();) {
                    const std::vector<double> part(g.begin() + static_cast<long>(blocks[i].first),
                                                   g.begin() + static_cast<long>(blocks[i].first + blocks[i].second));
                    take(blocks[i].first, part.data(), part.size());
                }
            };
            std::vector<std::thread> threads;
            for (unsigned t = 1; t < c.threads; t++)
                threads.emplace_back(work);
            work();
            for (std::thread &t : threads)
                t.join();
        };
        // Every block taken, one past the map refused, the figures those
        // of the whole map.
        auto take_all = [&](GainMeasure &m) {
            hand_over([&](size_t first, const double *part, size_t count) { EXPECT_TRUE(m.take(first, part, count)); });
            EXPECT_FALSE(m.take(n - 1, g.data(), 2));
            GainFigures f;
            ReducedMap fm;
            m.finish(&f, &fm);
            ExpectSameFigures(f, whole, fm, whole_map);
        };
        {
            SCOPED_TRACE("kept in a store");
            std::vector<double> store(n, -1);
            GainMeasure m(store.data(), w, h, opt, *c.draw, n);
            take_all(m);
            EXPECT_EQ(std::memcmp(store.data(), g.data(), n * sizeof(double)), 0);
        }
        {
            // Kept nowhere: rows of blocks cut between blocks gathered
            // apart, and each further pass of the ranks hands every block
            // over again.
            SCOPED_TRACE("kept nowhere");
            std::atomic<int> again{0};
            GainMeasure m(w, h, opt, *c.draw, n, [&](const GainMeasure::Part &part) {
                again++;
                hand_over(part);
            });
            take_all(m);
            // The misleading sample's brackets miss, and only a further
            // pass finds the ranks.
            if (c.draw == &first_rows) {
                EXPECT_GT(again.load(), 0);
            }
        }
    }
}

// Dead pixels of a flat (at most a tenth of its mean) are counted, and the
// figures of the optics leave them out: the corners, the centre and the
// brightest spot of a flat with a cluster of them where the light is
// brightest and in a corner are those of the same flat without them. From
// its map, the pixels of 0 (gain 1) cannot be told from live ones.
TEST(GainviewDead, CountedAndLeftOutOfTheOpticsFigures)
{
    const int w = 400, h = 300;
    std::vector<uint16_t> clean(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double d2 = (x - 250.0) * (x - 250.0) + (y - 120.0) * (y - 120.0);
            clean[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(40000 * (1 - d2 / 400000.0));
        }
    std::vector<uint16_t> dirty = clean;
    int zeros = 0, fives = 0, tenths = 0;
    for (int i = 0; i < 300; i++) {
        // 20 x 15 pixels in the brightest cell, then 60 more in a corner.
        const int x = 240 + i % 20, y = 113 + i / 20;
        dirty[static_cast<size_t>(y) * w + x] = i % 2 ? 5 : 0;
        (i % 2 ? fives : zeros)++;
    }
    for (int i = 0; i < 60; i++) {
        dirty[static_cast<size_t>(2 + i / 10) * w + 3 + i % 10] = 3000;  // about a tenth of the mean
        tenths++;
    }
    std::vector<double> clean_table(kFlatGains), table(kFlatGains);
    flat_gain_table(flat_mean(clean.data(), clean.size()), clean_table.data());
    const double mean = flat_mean(dirty.data(), dirty.size());
    flat_gain_table(mean, table.data());
    ASSERT_GE(table[3000], 10);  // 3000 is at most a tenth of this flat's mean
    // The map of the flat, and of the flat without its pixels of 0.
    std::vector<double> gains(dirty.size()), gains_no_zeros(dirty.size());
    for (size_t i = 0; i < dirty.size(); i++) {
        gains[i] = table[dirty[i]];
        gains_no_zeros[i] = dirty[i] == 0 ? table[clean[i]] : gains[i];
    }

    MeasureOptions opt;
    GainFigures want, from_flat, from_map, from_map_no_zeros;
    ReducedMap m;
    measure_flat(clean.data(), clean_table.data(), w, h, opt, &want, &m);
    measure_flat(dirty.data(), table.data(), w, h, opt, &from_flat, &m);
    measure_gains(gains.data(), w, h, opt, &from_map, &m);
    measure_gains(gains_no_zeros.data(), w, h, opt, &from_map_no_zeros, &m);
    EXPECT_EQ(want.dead, 0u);
    EXPECT_EQ(from_flat.dead, static_cast<uint64_t>(zeros + fives + tenths));
    EXPECT_EQ(from_map.dead, static_cast<uint64_t>(fives + tenths));
    // The clean flat's mean differs a little: its gains are scaled by it.
    const double scale = table[20000] / clean_table[20000];
    for (const GainFigures *f : {&from_flat, &from_map_no_zeros}) {
        EXPECT_NEAR(f->spot_x, want.spot_x, 2);
        EXPECT_NEAR(f->spot_y, want.spot_y, 2);
        // 60 of the corners' 1200 pixels left out: close, where counting them
        // would add about 0.6.
        EXPECT_NEAR(f->corners / f->centre, want.corners / want.centre, 5e-3);
        EXPECT_NEAR(f->corners, want.corners * scale, 5e-3);
    }
    EXPECT_NEAR(want.spot_x, 250, 2);
    EXPECT_NEAR(want.spot_y, 120, 2);
}

}  // namespace
