// The calibration core against plain reference loops: the formula for
// every combination of sample types and terms, a flat's gains, the exact
// medians, bad pixels found, listed and replaced, the dark factor found,
// and the capture-card checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "calib/calib.h"
#include "calib/select.h"
#include "test_support.h"

namespace {

// A 64-bit linear congruential generator whose state wraps modulo 2^64. With a fixed seed a test
// sees the same samples on each run, so adding, dropping or reordering a draw changes the data
// that follow it.
struct Lcg {
    uint64_t x;
    explicit Lcg(uint64_t seed = 12345) : x(seed) {}
    double next()
    {
        // The shift keeps the top 53 bits and the divisor is 2^53, so the quotient is an exact
        // double in [0, 1); 1.0 itself is not reached.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(x >> 11) / 9007199254740992.0;
    }
    double normal()
    {
        // Box-Muller with only the cosine half kept, so a call uses two draws. The lower bound on
        // u keeps the logarithm finite when next() returns exactly 0.
        const double u = std::max(next(), 1e-300), v = next();
        return std::sqrt(-2 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
};

// A plane's samples, held in either type.
struct Samples {
    // The type decides which one of the two vectors make() fills; with CALIB_NONE both stay empty
    // and at() reads neither.
    int type = CALIB_NONE;
    std::vector<uint16_t> u16;
    std::vector<float> f32;
    // Both sample types widen to double without loss. An absent plane reads as 0, so the reference
    // formula can subtract a bias without asking whether there is one.
    double at(size_t i) const { return type == CALIB_UINT16 ? u16[i] : type == CALIB_FLOAT32 ? f32[i] : 0.0; }
    // The plane borrows the vector's memory: the Samples must outlive it and must not grow while
    // it is in use. An absent plane still carries w and h, with null data.
    CalibPlane plane(size_t w, size_t h) const
    {
        const void *data = type == CALIB_UINT16 ? static_cast<const void *>(u16.data())
                                                : static_cast<const void *>(f32.data());
        return {type, type == CALIB_NONE ? nullptr : data, w, h};
    }
};

// Makes n samples spread evenly from base to base + spread. The draw comes before the type is
// looked at, so an absent plane uses up as many numbers as a present one and the samples made
// after it do not depend on its type.
Samples make(int type, size_t n, double base, double spread, Lcg &r)
{
    Samples s;
    s.type = type;
    for (size_t i = 0; i < n; i++) {
        const double v = base + spread * r.next();
        // The value is clamped before the cast because converting a double outside the range of
        // uint16_t is undefined.
        if (type == CALIB_UINT16)
            s.u16.push_back(static_cast<uint16_t>(std::min(65535.0, std::max(0.0, v))));
        else if (type == CALIB_FLOAT32)
            s.f32.push_back(static_cast<float>(v - 0.25));  // a fraction of an ADU
    }
    return s;
}

// The 16-bit conversion the results are held to: negative values and NaN give 0, anything above
// 65535 gives 65535, and the fraction is cut off, so 537.8 becomes 537.
double reference_to_u16(double x)
{
    // Written as a negated comparison because NaN fails x >= 0 as well; with x < 0 a NaN would
    // pass on to the lines below.
    if (!(x >= 0))
        return 0;
    return std::trunc(std::min(x, 65535.0));
}

const char *type_name(int t) { return t == CALIB_UINT16 ? "u16" : t == CALIB_FLOAT32 ? "f32" : "none"; }

}  // namespace

// Every combination of frame, bias, dark, gains and result types, with and
// without a pedestal and at k = 1 and another factor, against the formula
// written out: (v - B - k (D - B)) g + P, 16-bit clamped and truncated.
TEST(CalibFormula, EveryCombinationMatchesThePlainFormula)
{
    // Both sides are odd, so the 2 x 2 colour cells are cut at the right and bottom edges, and the
    // channel must be worked out from row and column rather than from the index alone.
    const size_t w = 37, h = 11, n = w * h;
    Lcg r(7);
    const int types[] = {CALIB_UINT16, CALIB_FLOAT32};
    const int masters[] = {CALIB_NONE, CALIB_UINT16, CALIB_FLOAT32};
    // The order matters: values from kFlat16Levelmap on are made from a flat, and those from
    // kFlat16Colour on use the colour pattern. The code below tests for both with >=, so a new
    // form has to go into the right group, before kForms.
    enum { kOne, kMap, kFlat16Levelmap, kFlat16Exact, kFlat32, kFlat16Colour, kFlat32Colour, kForms };
    // GRBG from the first pixel: the channels of a 2 x 2 cell.
    const CalibPattern grbg = {2, 2, {1, 0, 2, 1}, 3};
    std::vector<double> map(n);
    for (size_t i = 0; i < n; i++)
        map[i] = 0.5 + r.next();
    // A gain that is not a number: the 16-bit result must be 0, and the float result must be NaN.
    map[5] = std::nan("");
    map[6] = 70000;  // clamps any result
    // The 16-bit flat lies between 20000 and 40000 and the float flat between 0.05 and 0.75 once
    // make() has taken off its 0.25, so the float flat has no zeros and its gains are finite.
    Samples flat16 = make(CALIB_UINT16, n, 20000, 20000, r), flat32 = make(CALIB_FLOAT32, n, 0.3, 0.7, r);
    // The zero sample still counts in the flat's mean, which the reference below follows by
    // summing it like any other.
    flat16.u16[9] = 0;  // gain 1
    // The gains of each form, made once.
    CalibGains made[kForms] = {};
    // Starts after kOne, whose entry stays zeroed: that form passes a null gains pointer to
    // calib_frame instead.
    for (int form = kMap; form < kForms; form++) {
        const bool f32 = form == kFlat32 || form == kFlat32Colour;
        CalibPlane fp = f32 ? flat32.plane(w, h) : flat16.plane(w, h);
        // A null pattern makes the whole flat one channel with one mean; the colour forms point to
        // grbg, which lives as long as the test.
        CalibFlatOptions fo = {form == kFlat16Levelmap ? CALIB_FLAT_LEVELMAP : CALIB_FLAT_EXACT,
                               form >= kFlat16Colour ? &grbg : nullptr};
        if (form == kMap)
            calib_gains_from_map(map.data(), w, h, &made[form]);
        else
            ASSERT_TRUE(calib_gains_from_flat(&fp, &fo, &made[form], nullptr, 0));
    }
    int cases = 0;
    for (int in : types)
        for (int bias_type : masters)
            for (int dark_type : masters)
                for (int gain_form = kOne; gain_form < kForms; gain_form++)
                    for (int out : types)
                        for (double k : {1.0, 0.437})
                            for (double pedestal : {0.0, 100.0}) {
                                SCOPED_TRACE(testing::Message()
                                             << "in " << type_name(in) << " bias " << type_name(bias_type) << " dark "
                                             << type_name(dark_type) << " gains " << gain_form << " out "
                                             << type_name(out) << " k " << k << " P " << pedestal);
                                // New samples for each combination. Frames run from 0 to 30000 and
                                // darks from 900 to 4900, so some pixels fall below their dark and
                                // the clamp at 0 and the count of such pixels are exercised.
                                Samples v = make(in, n, 0, 30000, r), b = make(bias_type, n, 300, 50, r),
                                        d = make(dark_type, n, 900, 4000, r);
                                // For kOne this refers to the zeroed entry, which is not used: the
                                // masters below get a null pointer then.
                                const CalibGains &gains = made[gain_form];
                                // The reference's gains, from the flat as written out.
                                std::vector<double> g(n, 1.0);
                                // The map is used as it was given, including its NaN and its
                                // 70000.
                                if (gain_form == kMap)
                                    g = map;
                                if (gain_form >= kFlat16Levelmap) {
                                    const bool f32 = gain_form == kFlat32 || gain_form == kFlat32Colour;
                                    const bool colour = gain_form >= kFlat16Colour;
                                    const Samples &f = f32 ? flat32 : flat16;
                                    // Levelmap's mean leaves out the first two samples, and their
                                    // gains stay at the 1.0 that g was filled with.
                                    const size_t first = gain_form == kFlat16Levelmap ? 2 : 0;
                                    // Row parity and column parity pick the entry of the 2 x 2
                                    // cell. For i = 38 and w = 37 the pixel is in row 1, column 1,
                                    // so entry 1 * 2 + 1 = 3 gives channel 1. Without a pattern
                                    // there is only channel 0.
                                    auto channel = [&](size_t i) {
                                        return colour ? grbg.channel[(i / w % 2) * 2 + i % w % 2] : 0;
                                    };
                                    double sum[3] = {0}, count[3] = {0};
                                    // The sums must be complete before the next loop divides by
                                    // them, hence two passes over the flat.
                                    for (size_t i = first; i < n; i++) {
                                        sum[channel(i)] += f.at(i);
                                        count[channel(i)]++;
                                    }
                                    for (size_t i = first; i < n; i++) {
                                        const double mean = sum[channel(i)] / count[channel(i)];
                                        // A zero sample gets gain 1, since mean / 0 would be
                                        // infinite. A sample at half its channel's mean gets gain
                                        // 2.
                                        g[i] = f.at(i) == 0 ? 1.0 : mean / f.at(i);
                                        // Levelmap's gains are rounded to six decimals by a trip
                                        // through text: 1.23456789 is printed as 1.234568 and read
                                        // back as that. Comparing against the unrounded quotient
                                        // would give other results for bright pixels.
                                        if (gain_form == kFlat16Levelmap) {
                                            char text[64];
                                            snprintf(text, sizeof text, "%f", g[i]);
                                            g[i] = strtod(text, nullptr);
                                        }
                                    }
                                }
                                // The masters only point at b, d and the gains, so all three must
                                // stay alive until calib_frame has returned.
                                CalibMasters m = {w, h, b.plane(w, h), d.plane(w, h),
                                                  gain_form == kOne ? nullptr : &gains};
                                CalibParams p = {k, pedestal, out};
                                // Four bytes a pixel are enough for either result type; a 16-bit
                                // result uses the first half. The samples are read back with
                                // memcpy, as the buffer is not declared as either type.
                                std::vector<unsigned char> result(n * 4);
                                CalibPlane frame = v.plane(w, h);
                                size_t below = 0;
                                char why[200];
                                ASSERT_TRUE(calib_frame(&m, &p, &frame, result.data(), &below, why, sizeof why))
                                    << why;
                                size_t want_below = 0, wrong = 0;
                                for (size_t i = 0; i < n; i++) {
                                    const double bb = b.at(i), dd = d.at(i);
                                    // With v = 1000, B = 300, D = 900, k = 0.437 and a gain of 1
                                    // this is 700 - 0.437 * 600 = 437.8; a pedestal of 100 makes
                                    // it 537.8, stored as 537 in 16 bits. Without a dark the whole
                                    // k term drops out, not just D, as otherwise k * B would be
                                    // added back.
                                    double x = (v.at(i) - bb - (dark_type ? k * (dd - bb) : 0.0)) * g[i];
                                    // Counted before the pedestal is added: a pixel at -50 counts
                                    // as below even though a pedestal of 100 brings it to 50. NaN
                                    // is not counted, as NaN < 0 is false.
                                    want_below += x < 0;
                                    x += pedestal;
                                    double got, want;
                                    if (out == CALIB_UINT16) {
                                        uint16_t s;
                                        memcpy(&s, &result[2 * i], 2);
                                        got = s;
                                        want = reference_to_u16(x);
                                    } else {
                                        // The reference works in double and is narrowed to float
                                        // only at the end, so a match means calib_frame gave the
                                        // nearest float to the same double.
                                        float s;
                                        memcpy(&s, &result[4 * i], 4);
                                        got = s;
                                        want = static_cast<float>(x);
                                    }
                                    // Exact equality, with no tolerance. NaN needs its own test
                                    // because it does not compare equal to itself.
                                    if (!(got == want || (std::isnan(got) && std::isnan(want)))) {
                                        // Only the first three wrong pixels of a combination are
                                        // printed; the total is checked after the loop.
                                        if (wrong++ < 3)
                                            ADD_FAILURE() << "pixel " << i << ": " << got << ", want " << want;
                                    }
                                }
                                EXPECT_EQ(wrong, 0u);
                                // The integer dark path counts v < D; the formula's
                                // count agrees wherever the gain is a positive number.
                                if (gain_form != kMap) {
                                    // The map is left out because of its NaN gain: there v < D can
                                    // hold while the formula's product is NaN and not below 0.
                                    EXPECT_EQ(below, want_below);
                                }
                                cases++;
                            }
    // 2 frame types, 3 biases, 3 darks, 7 gain forms, 2 results, 2 factors and 2 pedestals make
    // 1008. The check fails if a loop is shortened without changing this line.
    EXPECT_EQ(cases, 2 * 3 * 3 * kForms * 2 * 2 * 2);
    for (CalibGains &g : made)
        calib_free_gains(&g);
}

// levelbatch's dark: (v - D) clamped at 0 before the gain, in integers,
// the same bytes as the formula for every gain a map or a flat can give.
TEST(CalibFormula, IntegerDarkEqualsTheFormulaForGainsOfZeroOrMore)
{
    const size_t w = 64, h = 4, n = w * h;
    Lcg r(3);
    std::vector<uint16_t> v(n), d(n);
    std::vector<double> map(n);
    // Frame and dark are drawn independently over nearly the whole 16-bit range, so about half of
    // the pixels lie below their dark. The first matching rule sets the gain: pixel 35 is
    // divisible by both 5 and 7 and gets 0, not infinity.
    for (size_t i = 0; i < n; i++) {
        v[i] = static_cast<uint16_t>(65535 * r.next());
        d[i] = static_cast<uint16_t>(65535 * r.next());
        map[i] = i % 5 == 0 ? 0.0 : i % 7 == 0 ? INFINITY : i % 11 == 0 ? NAN : 3 * r.next();
    }
    CalibGains g;
    calib_gains_from_map(map.data(), w, h, &g);
    // No bias, a 16-bit dark, k = 1, no pedestal and 16-bit in and out: the combination in which
    // the dark can be subtracted in integers.
    CalibMasters m = {w, h, {CALIB_NONE, nullptr, 0, 0}, {CALIB_UINT16, d.data(), w, h}, &g};
    CalibParams p = {1.0, 0.0, CALIB_UINT16};
    std::vector<uint16_t> out(n);
    CalibPlane frame = {CALIB_UINT16, v.data(), w, h};
    ASSERT_TRUE(calib_frame(&m, &p, &frame, out.data(), nullptr, nullptr, 0));
    for (size_t i = 0; i < n; i++) {
        // The special gains meet both signs here. A positive difference times infinity is stored
        // as 65535 and a negative one as 0; a zero difference times infinity is NaN and so is any
        // difference times NaN, and both are stored as 0. Clamping the difference at 0 first must
        // lead to the same values.
        const double x = (static_cast<double>(v[i]) - d[i]) * map[i];
        ASSERT_EQ(out[i], reference_to_u16(x)) << "pixel " << i << " gain " << map[i];
    }
}

TEST(CalibFormula, MismatchedMastersAreRefused)
{
    std::vector<uint16_t> a(12), b(6);
    // The bias is 3 x 2 and its buffer holds just those 6 samples, while masters and frame agree
    // on 4 x 3, so the bias is the only thing to refuse.
    CalibMasters m = {4, 3, {CALIB_UINT16, b.data(), 3, 2}, {CALIB_NONE, nullptr, 0, 0}, nullptr};
    CalibParams p = {1, 0, CALIB_UINT16};
    CalibPlane frame = {CALIB_UINT16, a.data(), 4, 3};
    char why[200];
    EXPECT_FALSE(calib_frame(&m, &p, &frame, a.data(), nullptr, why, sizeof why));
    EXPECT_STREQ(why, "the bias is 3 x 2, the frames 4 x 3");
    // Setting the type alone takes the bias away; its old 3 x 2 size stays in the struct and must
    // no longer matter. The frame's width is then the one mismatch left.
    m.bias.type = CALIB_NONE;
    frame.width = 3;
    EXPECT_FALSE(calib_frame(&m, &p, &frame, a.data(), nullptr, why, sizeof why));
    EXPECT_STREQ(why, "the frame is 3 x 3, the masters 4 x 3");
}

// ------------------------------------------------------------ flats

// Per channel: a 2 x 2 pattern's channels each get their own mean.
TEST(CalibFlat, ColourPatternGivesEachChannelItsOwnMean)
{
    const size_t w = 6, h = 4, n = w * h;
    std::vector<float> f(n);
    // The position in the cell sets the level, 1000 to 4000, and x + y makes the samples differ
    // within a level: pixel (3, 1) is 4 * 1000 + 4 = 4004.
    for (size_t y = 0; y < h; y++)
        for (size_t x = 0; x < w; x++)
            f[y * w + x] = static_cast<float>((x % 2 + 2 * (y % 2) + 1) * 1000 + x + y);
    // Channel 1 stands at two places of the cell, with levels near 2000 and 3000. They share one
    // mean, 2504, so their gains lie near 1.25 and 0.83; a mean for each place would give gains
    // near 1 for both.
    CalibPattern rggb = {2, 2, {0, 1, 1, 2}, 3};
    CalibFlatOptions o = {CALIB_FLAT_EXACT, &rggb};
    CalibPlane plane = {CALIB_FLOAT32, f.data(), w, h};
    CalibGains g;
    ASSERT_TRUE(calib_gains_from_flat(&plane, &o, &g, nullptr, 0));
    double sum[3] = {0}, count[3] = {0};
    for (size_t y = 0; y < h; y++)
        for (size_t x = 0; x < w; x++) {
            const int c = rggb.channel[(y % 2) * 2 + x % 2];
            sum[c] += f[y * w + x];
            count[c]++;
        }
    for (size_t y = 0; y < h; y++)
        for (size_t x = 0; x < w; x++) {
            const int c = rggb.channel[(y % 2) * 2 + x % 2];
            // The comparison allows a few units in the last place, so the order of summing and
            // dividing need not be the same in both.
            EXPECT_DOUBLE_EQ(calib_gain_at(&g, x, y), sum[c] / count[c] / f[y * w + x]) << x << " " << y;
        }
    calib_free_gains(&g);
}

TEST(CalibFlat, RefusalsNameTheReason)
{
    // Each case is wrong in one way only, so the message names the reason under test: too few
    // pixels, a float flat under levelmap's rule, or a type number that is none of the known ones.
    std::vector<float> f(4, 1.0f);
    std::vector<uint16_t> u(2, 5);
    struct Case {
        CalibPlane plane;
        int rule;
        const char *why;
    } cases[] = {
        {{CALIB_UINT16, u.data(), 2, 1}, CALIB_FLAT_EXACT, "the flat is too small for a gain map"},
        {{CALIB_FLOAT32, f.data(), 2, 2}, CALIB_FLAT_LEVELMAP,
         "levelmap's gains are made from 16-bit flats only"},
        {{7, f.data(), 2, 2}, CALIB_FLAT_EXACT, "the flat's samples are of no known type"},
    };
    for (const Case &c : cases) {
        CalibFlatOptions o = {c.rule, nullptr};
        CalibGains g;
        char why[200] = "";
        EXPECT_FALSE(calib_gains_from_flat(&c.plane, &o, &g, why, sizeof why));
        EXPECT_STREQ(why, c.why);
    }
    // NaN samples take no part in the mean, so a flat of nothing else leaves its channel with a
    // count of 0 and no mean to divide by.
    std::vector<float> nan_flat(4, NAN);
    CalibPlane plane = {CALIB_FLOAT32, nan_flat.data(), 2, 2};
    CalibGains g;
    char why[200] = "";
    // Null options are accepted: the call gets as far as the samples and refuses those, speaking
    // of channel 0, as there is no pattern.
    EXPECT_FALSE(calib_gains_from_flat(&plane, nullptr, &g, why, sizeof why));
    EXPECT_STREQ(why, "channel 0 of the flat has no pixels");
}

// ------------------------------------------------------------ medians

TEST(CalibSelect, MedianAndMadEqualSorting)
{
    Lcg r(11);
    // The kinds are 0 for normal noise, 1 for the five integers -2 to 2 with very many ties, 2 for
    // one constant, whose deviations are all 0, and 3 for values in [0, 1) mixed with some of up
    // to 5e299 either way and with NaN.
    struct Case {
        const char *name;
        size_t n;
        int kind;
    } cases[] = {
        {"odd, distinct", 10001, 0}, {"even, distinct", 10000, 0}, {"few integer values", 300001, 1},
        {"all equal", 5000, 2},      {"one value", 1, 0},         {"huge range and NaN", 200000, 3},
        {"two values", 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> v(c.n);
        for (size_t i = 0; i < c.n; i++) {
            switch (c.kind) {
            case 0: v[i] = r.normal() * 100; break;
            case 1: v[i] = std::floor(r.next() * 5) - 2; break;
            case 2: v[i] = 42.5; break;
            // The order of the tests matters where the divisors meet: at i = 0 the value is NaN,
            // not a huge one.
            default: v[i] = i % 97 == 0 ? NAN : i % 13 == 0 ? 1e300 * (r.next() - 0.5) : r.next(); break;
            }
        }
        std::vector<double> sorted;
        // NaN is dropped first, as std::sort needs a consistent order and NaN has none. Each case
        // leaves at least one number, so the middle elements below exist.
        for (double x : v)
            if (x == x)
                sorted.push_back(x);
        std::sort(sorted.begin(), sorted.end());
        const size_t m = sorted.size();
        const double median = m % 2 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2;
        std::vector<double> dev;
        for (double x : sorted)
            dev.push_back(std::fabs(x - median));
        std::sort(dev.begin(), dev.end());
        const double mad = m % 2 ? dev[m / 2] : (dev[m / 2 - 1] + dev[m / 2]) / 2;
        // The functions under test read their values by index through this and are given the full
        // count, NaN included, so leaving NaN out is their job.
        auto value = [&](size_t i) { return v[i]; };
        double lo, hi;
        // The order of the two calls is fixed: median_of fills lo and hi, and mad_of takes them
        // back together with the median. Both results must equal the sorted ones to the last bit.
        EXPECT_EQ(calib::median_of(value, v.size(), &lo, &hi), median);
        EXPECT_EQ(calib::mad_of(value, v.size(), median, lo, hi), mad);
    }
}

// ------------------------------------------------------------ bad pixels

namespace {

// Ties a bad pixel set to a scope, so that it is freed when an ASSERT leaves the test early. Use
// it in place rather than copying it, as each destructor calls calib_bad_pixels_free.
struct BadSet {
    CalibBadPixels b;
    // EXPECT and not ASSERT, because a fatal assertion returns a value-less return from the
    // function it stands in and cannot be used in a constructor.
    BadSet(size_t w, size_t h, int top_first = 1) { EXPECT_TRUE(calib_bad_pixels_init(&b, w, h, top_first, nullptr, 0)); }
    ~BadSet() { calib_bad_pixels_free(&b); }
    // Copies the indices, y * w + x, in the order they are held. The tests compare this with
    // ascending lists, so that order is checked too.
    std::vector<size_t> list() const { return std::vector<size_t>(b.index, b.index + b.count); }
};

}  // namespace

// Hot and cold pixels of D - B beyond median +- K sigma, dead flat pixels at
// most 10 % of the mean, each counted once; against sorting.
TEST(CalibBadPixels, FoundAsDefinedAndCountedOnce)
{
    const size_t w = 50, h = 40, n = w * h;
    Lcg r(5);
    std::vector<float> dark(n), bias(n);
    std::vector<uint16_t> flat(n);
    // The noise of the bias is also in the dark, so it cancels in D - B, which comes out near 50
    // with a sigma near 5. The planted changes of 400 and more are far beyond either limit.
    for (size_t i = 0; i < n; i++) {
        bias[i] = static_cast<float>(300 + 3 * r.normal());
        dark[i] = static_cast<float>(bias[i] + 50 + 5 * r.normal());
        flat[i] = static_cast<uint16_t>(30000 + 100 * r.normal());
    }
    dark[101] += 500;   // hot
    dark[777] -= 400;   // cold
    dark[1500] += 900;  // hot, and dead in the flat too: counted as hot
    flat[1500] = 100;
    flat[42] = 0;       // dead
    flat[43] = 2999;    // 10 % of about 30000: dead when the mean is at least 29990
    CalibPlane fp = {CALIB_UINT16, flat.data(), w, h};
    CalibFlatOptions fo = {CALIB_FLAT_EXACT, nullptr};
    CalibGains g;
    // The flat reaches the search through its gains: the masters have no plane for the flat
    // itself.
    ASSERT_TRUE(calib_gains_from_flat(&fp, &fo, &g, nullptr, 0));
    CalibMasters m = {w, h, {CALIB_FLOAT32, bias.data(), w, h}, {CALIB_FLOAT32, dark.data(), w, h}, &g};
    // At 3 sigma noise alone puts some 5 of the 2000 pixels beyond the limits, at 5 sigma
    // practically none. That is why the exact list is computed below and the planted pixels only
    // give lower bounds.
    for (double kappa : {3.0, 5.0}) {
        SCOPED_TRACE(kappa);
        BadSet bad(w, h);
        CalibCosmeticOptions o = {kappa, 1, 1};
        double median = 0, sigma = 0;
        ASSERT_TRUE(calib_find_bad_pixels(&m, &o, &bad.b, &median, &sigma, nullptr, 0));
        std::vector<double> d;
        for (size_t i = 0; i < n; i++)
            d.push_back(static_cast<double>(dark[i]) - bias[i]);
        std::vector<double> s = d;
        std::sort(s.begin(), s.end());
        // n is 2000, an even count, so the median is the mean of the two middle values.
        const double med = (s[n / 2 - 1] + s[n / 2]) / 2;
        std::vector<double> dev;
        for (double x : d)
            dev.push_back(std::fabs(x - med));
        std::sort(dev.begin(), dev.end());
        // 1.4826 turns the median absolute deviation of normal noise into its standard deviation.
        // Halving is exact in binary, so the place of the division does not disturb the exact
        // comparison.
        const double sig = 1.4826 * (dev[n / 2 - 1] + dev[n / 2]) / 2;
        EXPECT_EQ(median, med);
        EXPECT_EQ(sigma, sig);
        // The mean includes the dead pixels. The three low samples pull it down by about 43, to
        // about 29957, so the limit is about 2996 and pixel 43 with 2999 stays just on the good
        // side.
        double mean = 0;
        for (uint16_t f : flat)
            mean += f;
        mean /= n;
        std::vector<size_t> want;
        size_t kinds[4] = {0};
        for (size_t i = 0; i < n; i++) {
            // The first match wins, which is how a pixel that is both hot and dead is counted
            // once, as hot. 0, 1 and 2 index the counts for hot, cold and dead in the order the
            // set keeps them; -1 is a good pixel.
            int kind = d[i] > med + kappa * sig ? 0 : d[i] < med - kappa * sig ? 1 : flat[i] <= 0.1 * mean ? 2 : -1;
            if (kind >= 0) {
                want.push_back(i);
                kinds[kind]++;
            }
        }
        EXPECT_EQ(bad.list(), want);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(bad.b.kinds[k], kinds[k]) << "kind " << k;
        // Pixel 1500 is column 0 of row 30.
        EXPECT_TRUE(calib_bad_pixel_is(&bad.b, 1500 % w, 1500 / w));
        EXPECT_GE(kinds[0], 2u);
        EXPECT_GE(kinds[1], 1u);
        EXPECT_GE(kinds[2], 1u);
    }
    calib_free_gains(&g);
}

// 16-bit masters take their medians from counts of D - B: the same figures
// as sorting, odd and even counts, with a bias and without.
TEST(CalibBadPixels, IntegerMastersGiveTheSortedMedians)
{
    Lcg r(13);
    // With 17 columns these heights give 527 and 544 pixels, an odd and an even count, so both
    // forms of the median are used.
    for (size_t h : {31u, 32u})
        for (bool with_bias : {true, false}) {
            SCOPED_TRACE(testing::Message() << h << " rows, bias " << with_bias);
            const size_t w = 17, n = w * h;
            std::vector<uint16_t> dark(n), bias(n);
            for (size_t i = 0; i < n; i++) {
                bias[i] = static_cast<uint16_t>(1000 + 40 * r.next());
                // Plants 11 pixels at 60000 and 8 at 10 for either height; the two rules never
                // pick the same pixel. With the bias, D - B is near -1000 for the low ones, so the
                // counts must cover negative differences too.
                dark[i] = static_cast<uint16_t>(i % 50 == 3 ? 60000 : i % 70 == 5 ? 10 : 1100 + 120 * r.next());
            }
            // The bias keeps its data and size in both rounds; only the type says whether it is
            // there.
            CalibMasters m = {w, h, {with_bias ? CALIB_UINT16 : CALIB_NONE, bias.data(), w, h},
                              {CALIB_UINT16, dark.data(), w, h}, nullptr};
            BadSet bad(w, h);
            // A factor of 3, hot and cold pixels on, dead ones off: there are no gains to find
            // dead pixels in.
            CalibCosmeticOptions o = {3, 1, 0};
            double median = 0, sigma = 0;
            ASSERT_TRUE(calib_find_bad_pixels(&m, &o, &bad.b, &median, &sigma, nullptr, 0));
            std::vector<double> d;
            for (size_t i = 0; i < n; i++)
                d.push_back(static_cast<double>(dark[i]) - (with_bias ? bias[i] : 0));
            std::vector<double> sorted = d;
            std::sort(sorted.begin(), sorted.end());
            const double med = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
            std::vector<double> dev;
            for (double x : d)
                dev.push_back(std::fabs(x - med));
            std::sort(dev.begin(), dev.end());
            const double sig = 1.4826 * (n % 2 ? dev[n / 2] : (dev[n / 2 - 1] + dev[n / 2]) / 2);
            EXPECT_EQ(median, med);
            EXPECT_EQ(sigma, sig);
            std::vector<size_t> want;
            // The limits themselves are not bad: the comparisons are strict on both sides.
            for (size_t i = 0; i < n; i++)
                if (d[i] > med + 3 * sig || d[i] < med - 3 * sig)
                    want.push_back(i);
            EXPECT_EQ(bad.list(), want);
            // Guards against a comparison of two empty or nearly empty lists; the planted pixels
            // alone are 19.
            EXPECT_GT(want.size(), 10u);
        }
}

TEST(CalibBadPixels, MapGainsOfTenOrMoreAreDead)
{
    // A gain of 10 is a flat sample at 10 % of the mean, and the limit itself counts as dead,
    // while 9.999 does not. NaN and infinity must be caught as well, so a bare g >= 10 would miss
    // the NaN at index 3.
    std::vector<double> map = {1.0, 9.999, 10.0, NAN, INFINITY, 0.5};
    CalibGains g;
    calib_gains_from_map(map.data(), 3, 2, &g);
    CalibMasters m = {3, 2, {CALIB_NONE, nullptr, 0, 0}, {CALIB_NONE, nullptr, 0, 0}, &g};
    BadSet bad(3, 2);
    // With hot and cold pixels off no dark is needed; switching them on below, still without a
    // dark, must be refused.
    CalibCosmeticOptions o = {5, 0, 1};
    ASSERT_TRUE(calib_find_bad_pixels(&m, &o, &bad.b, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(bad.list(), (std::vector<size_t>{2, 3, 4}));
    EXPECT_EQ(bad.b.kinds[CALIB_BAD_DEAD], 3u);
    o.find_hot_cold = 1;
    char why[200];
    EXPECT_FALSE(calib_find_bad_pixels(&m, &o, &bad.b, nullptr, nullptr, why, sizeof why));
    EXPECT_STREQ(why, "hot and cold pixels are found in a dark");
}

// FITS coordinates: x the column, y the row as stored (row 1 is the last
// row of a frame loaded top row first).
TEST(CalibBadPixels, ListsParseAsFitsCoordinates)
{
    // The frame is 4 x 3. With the top row first, "4 3" is column 3 of memory row 3 - 3 = 0, index
    // 3, and "1 1" is memory row 2, index 8. With the bottom row first the same lines give 2 * 4 +
    // 3 = 11 and index 0. A pixel listed twice is kept once, and the last line may lack its
    // newline.
    struct Case {
        const char *text;
        int top_first;
        std::vector<size_t> want;  // indices in memory
        const char *why;           // null: parses
    } cases[] = {
        {"1 1\n4 3\n", 1, {3, 8}, nullptr},
        {"1 1\n4 3\n", 0, {0, 11}, nullptr},
        {"# hot pixels\n\n  2 2   # a comment\r\n2 2\n", 1, {5}, nullptr},
        {"3 1", 1, {10}, nullptr},
        {"0 1\n", 1, {}, "line 1: pixel 0 1 lies outside the frame of 4 x 3"},
        {"1 1\n5 1\n", 1, {}, "line 2: pixel 5 1 lies outside the frame of 4 x 3"},
        {"1 4\n", 1, {}, "line 1: pixel 1 4 lies outside the frame of 4 x 3"},
        {"1\n", 1, {}, "line 1: not \"x y\""},
        {"1 2 3\n", 1, {}, "line 1: not \"x y\""},
        {"1.5 2\n", 1, {}, "line 1: not \"x y\""},
        {"-1 2\n", 1, {}, "line 1: not \"x y\""},
        {"99999999999999999999999 1\n", 1, {}, "line 1: not \"x y\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        BadSet bad(4, 3, c.top_first);
        char why[200] = "";
        // The length is passed along with the text.
        const int ok = calib_parse_bad_pixels(c.text, strlen(c.text), &bad.b, why, sizeof why);
        // A refused list is checked for its message only; what the set holds after a refusal is
        // not tested.
        if (c.why) {
            EXPECT_FALSE(ok);
            EXPECT_STREQ(why, c.why);
            continue;
        }
        ASSERT_TRUE(ok) << why;
        EXPECT_EQ(bad.list(), c.want);
        // Pixels read from a list are counted as listed, and repeated lines do not raise the
        // count: "2 2" given twice counts 1.
        EXPECT_EQ(bad.b.kinds[CALIB_BAD_LISTED], c.want.size());
    }
}

TEST(CalibBadPixels, SavedListReadsBackTheSameSet)
{
    lk::TempDir dir;
    const std::string path = dir / "bad.txt";
    BadSet found(30, 20);
    Lcg r(9);
    // Points may coincide, and the kinds 0, 1 and 2 take turns. Only the positions are compared
    // after reading back, not the kinds.
    for (int i = 0; i < 60; i++)
        calib_bad_pixels_add(&found.b, static_cast<size_t>(r.next() * 30), static_cast<size_t>(r.next() * 20),
                             i % 3);
    char why[200];
    ASSERT_TRUE(calib_write_bad_pixels(path.c_str(), &found.b, "levelbatch bad pixels of 30 x 20", why, sizeof why))
        << why;
    const std::string text = lk::ReadFile(path);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // title stands first, as a comment line that the reader has to skip.
    EXPECT_EQ(text.rfind("# levelbatch bad pixels of 30 x 20\n", 0), 0u);
    BadSet back(30, 20);
    ASSERT_TRUE(calib_read_bad_pixels(path.c_str(), &back.b, why, sizeof why)) << why;
    EXPECT_EQ(back.list(), found.list());
    // A file that cannot be opened is reported in the system's own words.
    EXPECT_FALSE(calib_read_bad_pixels((dir / "none.txt").c_str(), &back.b, why, sizeof why));
    EXPECT_STREQ(why, "No such file or directory");
}

// The median of the good neighbours among the 8 (one pattern period away
// on a colour frame), the mean of the two middle ones for an even count.
TEST(CalibBadPixels, ReplacedByTheMedianOfGoodNeighbours)
{
    const size_t w = 6, h = 5;
    // Row-major, top row first; bad pixels marked in `mask`.
    const std::vector<uint16_t> frame = {
        10, 20, 30, 40, 50, 60,   //
        11, 900, 31, 41, 51, 61,  //
        12, 22, 32, 42, 52, 62,   //
        13, 23, 33, 43, 0, 63,    //
        14, 24, 34, 44, 54, 64,   //
    };
    // In the second case pixel 7 loses its neighbour 0, which leaves 11 12 20 22 30 31 32 with 22
    // in the middle. Each of the two bad pixels is replaced from good ones only, so neither result
    // depends on which is done first.
    struct Case {
        const char *name;
        std::vector<size_t> bad;
        bool pattern;
        std::vector<std::pair<size_t, uint16_t>> want;  // index, value after
    } cases[] = {
        // 8 good neighbours of 900: 10 20 30 11 31 12 22 32 -> (20 + 22) / 2.
        {"eight", {7}, false, {{7, 21}}},
        // A corner: 20, 11 and 900 is bad too -> 20, 11: (11 + 20) / 2 = 15.5, truncated.
        {"corner next to a bad one", {0, 7}, false, {{0, 15}, {7, 22}}},
        // Same colour two away: pixel (4, 3) has (2, 1) 31, (4, 1) 51, (2, 3) 33; rows 5 are outside.
        {"colour", {22}, true, {{22, 33}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BadSet bad(w, h);
        for (size_t i : c.bad)
            calib_bad_pixels_add(&bad.b, i % w, i / w, CALIB_BAD_LISTED);
        std::vector<uint16_t> px = frame;
        CalibPattern rggb = {2, 2, {0, 1, 1, 2}, 3};
        size_t replaced = 0;
        calib_replace_bad_pixels(&bad.b, c.pattern ? &rggb : nullptr, px.data(), CALIB_UINT16, &replaced);
        EXPECT_EQ(replaced, c.bad.size());
        // The whole frame is compared, so a change to any pixel that is not listed fails the test
        // as well.
        std::vector<uint16_t> want = frame;
        for (const auto &p : c.want)
            want[p.first] = p.second;
        EXPECT_EQ(px, want);
    }
    // Float: the mean of the two middle values is kept whole; a pixel
    // whose neighbours are all bad stays as it was.
    std::vector<float> f = {1, 2, 3, 4};
    // Both pixels of the top row are bad, so each has just 3 and 4 as good neighbours and becomes
    // 3.5.
    BadSet bad(2, 2);
    calib_bad_pixels_add(&bad.b, 0, 0, CALIB_BAD_HOT);
    calib_bad_pixels_add(&bad.b, 1, 0, CALIB_BAD_HOT);
    size_t replaced = 0;
    calib_replace_bad_pixels(&bad.b, nullptr, f.data(), CALIB_FLOAT32, &replaced);
    EXPECT_EQ(f, (std::vector<float>{3.5f, 3.5f, 3, 4}));
    BadSet all(2, 1);
    calib_bad_pixels_add(&all.b, 0, 0, CALIB_BAD_HOT);
    calib_bad_pixels_add(&all.b, 1, 0, CALIB_BAD_HOT);
    std::vector<float> two = {7, 8};
    // The count still holds the figure of the call before and must come back as 0: it is set anew,
    // not added to.
    calib_replace_bad_pixels(&all.b, nullptr, two.data(), CALIB_FLOAT32, &replaced);
    EXPECT_EQ(replaced, 0u);
    EXPECT_EQ(two, (std::vector<float>{7, 8}));
}

namespace {

// The replacement as defined, pixel by pixel: the good neighbours (those
// one pattern period away on a colour frame) inside the frame, sorted,
// the middle one or the mean of the middle two.
template <typename T>
std::vector<T> plain_replacement(const std::vector<T> &px, size_t w, size_t h, const std::vector<bool> &bad,
                                 size_t sx, size_t sy)
{
    // Results go to a copy while neighbours are read from the untouched input, so a replaced value
    // never feeds another replacement. sx and sy are the distances to the neighbours, 1 on a plain
    // frame and 2 for a 2 x 2 pattern.
    std::vector<T> out = px;
    for (size_t y = 0; y < h; y++)
        for (size_t x = 0; x < w; x++) {
            if (!bad[y * w + x])
                continue;
            std::vector<double> near;
            for (long dy = -1; dy <= 1; dy++)
                for (long dx = -1; dx <= 1; dx++) {
                    // Signed arithmetic, because a neighbour left of or above the frame must come
                    // out negative: x = 1 with a step of 2 gives -1. In size_t it would wrap to a
                    // huge number.
                    const long nx = static_cast<long>(x) + dx * static_cast<long>(sx);
                    const long ny = static_cast<long>(y) + dy * static_cast<long>(sy);
                    // The bounds are tested before the lookup in bad; the short circuit keeps an
                    // outside position from being used as an index.
                    if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= static_cast<long>(w) ||
                        ny >= static_cast<long>(h) || bad[static_cast<size_t>(ny) * w + static_cast<size_t>(nx)])
                        continue;
                    const double v = px[static_cast<size_t>(ny) * w + static_cast<size_t>(nx)];
                    // False only for NaN, which has no place in the sort below.
                    if (v == v)
                        near.push_back(v);
                }
            // With no good neighbour there is nothing to take a median of, and the pixel keeps its
            // value.
            if (near.empty())
                continue;
            std::sort(near.begin(), near.end());
            const size_t m = near.size();
            // The cast cuts the fraction for 16-bit samples, so 15.5 becomes 15, and rounds to the
            // nearest float for float samples.
            out[y * w + x] = static_cast<T>(m % 2 ? near[m / 2] : (near[m / 2 - 1] + near[m / 2]) / 2);
        }
    return out;
}

// Compares the library's replacement with plain_replacement for one sample type, plain and colour,
// over the whole frame and in bands. T and type must name the same sample type, as the library is
// told only the number.
template <typename T>
void check_replacement_against_plain(int type)
{
    const size_t w = 37, h = 29, n = w * h;
    Lcg r(type == CALIB_UINT16 ? 31 : 32);
    std::vector<T> px(n);
    for (size_t i = 0; i < n; i++)
        px[i] = static_cast<T>(type == CALIB_UINT16 ? std::floor(65535 * r.next()) : 1000 * r.normal());
    if (type == CALIB_FLOAT32)
        px[5 * w + 6] = static_cast<T>(NAN);  // a neighbour that is not a number takes no part
    // Single bad pixels, clusters and the edges.
    BadSet bad(w, h);
    std::vector<bool> mask(n, false);
    // About 12 % of the pixels at random, the whole left column and top row, and a run from 401 to
    // 409 that crosses from the end of row 10 into row 11. The draw stands first in the condition,
    // so one number is used for each pixel whatever the other terms say. The mask mirrors the set
    // for the reference.
    for (size_t i = 0; i < n; i++)
        if (r.next() < 0.12 || i % w == 0 || i < w || (i > 400 && i < 410)) {
            calib_bad_pixels_add(&bad.b, i % w, i / w, CALIB_BAD_HOT);
            mask[i] = true;
        }
    const CalibPattern rggb = {2, 2, {0, 1, 1, 2}, 3};
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "monochrome");
        const size_t step = colour ? 2 : 1;
        const std::vector<T> want = plain_replacement(px, w, h, mask, step, step);
        std::vector<T> whole = px;
        size_t replaced = 0;
        calib_replace_bad_pixels(&bad.b, colour ? &rggb : nullptr, whole.data(), type, &replaced);
        // Bytes are compared because a NaN pixel left as it was would not equal itself under ==.
        EXPECT_EQ(0, memcmp(whole.data(), want.data(), n * sizeof(T)));
        // Some bad pixels may have no good neighbour and stay, so the count may fall short of the
        // set, but by less than about a tenth; this keeps the test from passing with next to
        // nothing replaced.
        EXPECT_GT(replaced, bad.b.count * 9 / 10);
        // Bands of rows of any height, in any order, make the same frame.
        std::vector<T> banded = px;
        size_t total = 0;
        // Band i covers the rows from one cut up to, not including, the next: several of a single
        // row and some wider. They run from the bottom up, in place. That works only because bad
        // pixels are never read as neighbours, so what an earlier band has written does not
        // matter.
        const size_t cuts[] = {0, 1, 2, 7, 8, 20, 21, h};
        for (size_t c = sizeof cuts / sizeof cuts[0] - 1; c > 0; c--) {
            size_t part = 0;
            calib_replace_bad_pixels_rows(&bad.b, colour ? &rggb : nullptr, banded.data(), type, cuts[c - 1],
                                          cuts[c], &part);
            total += part;
        }
        EXPECT_EQ(0, memcmp(banded.data(), want.data(), n * sizeof(T)));
        // Each bad pixel belongs to exactly one band, so the parts add up to the count for the
        // whole frame.
        EXPECT_EQ(total, replaced);
    }
}

}  // namespace

// Every bad pixel, inside the frame and at its edges, alone or among other
// bad ones, as the plain definition replaces it; in bands of rows too.
TEST(CalibBadPixels, ReplacementMatchesThePlainDefinitionWholeAndInBands)
{
    check_replacement_against_plain<uint16_t>(CALIB_UINT16);
    check_replacement_against_plain<float>(CALIB_FLOAT32);
}

// ------------------------------------------------------------ dark factor

// A frame made with a known share of a dark (a pattern of dark current,
// amplifier glow and hot pixels) over a sky with stars and noise: the
// factor found is the one it was made with.
TEST(CalibDarkFactor, RecoversTheFactorAFrameWasMadeWith)
{
    const size_t w = 400, h = 300, n = w * h;
    Lcg r(21);
    std::vector<float> bias(n), dark(n);
    for (size_t y = 0; y < h; y++)
        for (size_t x = 0; x < w; x++) {
            const size_t i = y * w + x;
            bias[i] = static_cast<float>(500 + 2 * r.normal());
            // The glow falls off along the rows, from 400 at the left edge to about 147 at column
            // 60.
            const double glow = 400.0 * std::exp(-static_cast<double>(x) / 60.0);
            // About 1 % of the pixels are hot, by up to 3000.
            const double hot = r.next() < 0.01 ? 3000 * r.next() : 0;
            dark[i] = static_cast<float>(bias[i] + 100 + 40 * r.normal() + glow + hot);
        }
    CalibMasters m = {w, h, {CALIB_FLOAT32, bias.data(), w, h}, {CALIB_FLOAT32, dark.data(), w, h}, nullptr};
    for (double k0 : {0.25, 1.0, 1.6}) {
        SCOPED_TRACE(k0);
        std::vector<float> light(n);
        for (size_t i = 0; i < n; i++) {
            // One pixel in 997, 121 in all, carries a star of 20000 that is not in the dark; such
            // outliers must not move the factor.
            const double star = i % 997 == 0 ? 20000 : 0;
            // The frame contains the very bias of the masters, noise included, so subtracting it
            // leaves k0 times the dark signal, a sky of 1000, the stars and the noise of 8.
            light[i] = static_cast<float>(bias[i] + k0 * (dark[i] - bias[i]) + 1000 + star + 8 * r.normal());
        }
        CalibPlane frame = {CALIB_FLOAT32, light.data(), w, h};
        double k = -1, noise = 0;
        char why[200];
        ASSERT_TRUE(calib_optimize_dark(&m, &frame, 0, &k, &noise, why, sizeof why)) << why;
        EXPECT_NEAR(k, k0, 0.01);
        // The factor comes back rounded to three decimals, as the same double that the division by
        // 1000 gives here.
        EXPECT_EQ(k, std::round(k * 1000) / 1000);
        // The measure is least there: a little off either way is noisier.
        EXPECT_LT(noise, calib_frame_noise(&m, &frame, k0 + 0.05, 0));
        EXPECT_LT(noise, calib_frame_noise(&m, &frame, k0 - 0.05, 0));
    }
    // Without a pattern in the dark every factor is as good: 1.
    std::vector<float> flat_dark(n, 600.0f), light(n);
    for (size_t i = 0; i < n; i++)
        light[i] = static_cast<float>(1500 + 8 * r.normal());
    CalibMasters plain = {w, h, {CALIB_NONE, nullptr, 0, 0}, {CALIB_FLOAT32, flat_dark.data(), w, h}, nullptr};
    CalibPlane frame = {CALIB_FLOAT32, light.data(), w, h};
    double k = -1;
    ASSERT_TRUE(calib_optimize_dark(&plain, &frame, 0, &k, nullptr, nullptr, 0));
    EXPECT_EQ(k, 1.0);
    // Only the type is cleared, which is enough to take the dark away; then there is nothing to
    // scale.
    plain.dark.type = CALIB_NONE;
    char why[200];
    EXPECT_FALSE(calib_optimize_dark(&plain, &frame, 0, &k, nullptr, why, sizeof why));
    EXPECT_STREQ(why, "the dark factor is found for a dark");
}

// The noise measure against sorting, over every pair of frames small
// enough that the sample takes them all: counts odd and even, large and
// small, and one whose differences of every fourth pair stand far off
// (the pairs a thinned look would see first).
TEST(CalibDarkFactor, NoiseIsTheSortedMedianAbsoluteDeviation)
{
    // The pairs number 20000, 19899 and 200, then 20000 again with the stripes.
    struct Case {
        size_t w, h;
        bool striped;
    } cases[] = {{201, 100, false}, {202, 99, false}, {21, 10, false}, {201, 100, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << (c.striped ? " striped" : ""));
        const size_t w = c.w, h = c.h, n = w * h;
        Lcg r(w + h);
        std::vector<float> dark(n), light(n);
        for (size_t y = 0; y < h; y++)
            for (size_t x = 0; x < w; x++) {
                const size_t i = y * w + x;
                dark[i] = static_cast<float>(200 + 30 * r.normal());
                // Integer division makes stairs: 0 at x = 0, 1000 for x = 1 to 4, 2000 for x = 5
                // to 8. The steps fall in the pairs starting at x = 0, 4, 8 and so on, every
                // fourth one from the first.
                const double step = c.striped ? 1000.0 * static_cast<double>((x + 3) / 4) : 0;
                // The frame holds 0.3 of the dark, so the factors tried below are none of it, the
                // right share, and far too much.
                light[i] = static_cast<float>(1000 + step + 0.3 * dark[i] + 10 * r.normal());
            }
        CalibMasters m = {w, h, {CALIB_NONE, nullptr, 0, 0}, {CALIB_FLOAT32, dark.data(), w, h}, nullptr};
        CalibPlane frame = {CALIB_FLOAT32, light.data(), w, h};
        for (double k : {0.0, 0.3, 1.7}) {
            std::vector<double> d;
            for (size_t y = 0; y < h; y++)
                for (size_t x = 0; x + 1 < w; x++) {
                    const size_t i = y * w + x;
                    const double a = static_cast<double>(light[i + 1]) - light[i];
                    const double e = static_cast<double>(dark[i + 1]) - dark[i];
                    // The differences of the frame and of the dark are taken first and then
                    // combined. Another grouping could round differently, and the check at the end
                    // is for exact equality.
                    d.push_back(a - k * e);
                }
            // Takes its vector by value, so sorting leaves the caller's order alone.
            auto median = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                const size_t m = v.size();
                return m % 2 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) / 2;
            };
            const double med = median(d);
            // Overwrites the differences with their distances from the median, which therefore has
            // to be computed before this loop.
            for (double &x : d)
                x = std::fabs(x - med);
            EXPECT_EQ(calib_frame_noise(&m, &frame, k, 0), 1.4826 * median(d)) << "k " << k;
        }
    }
}

// ------------------------------------------------------------ capture cards

namespace {

// Builds a header as FITS stores it: cards of 80 characters, padded with blanks, with no line ends
// between them. There is no END card, so the callers pass the number of cards.
std::string cards(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines) {
        std::string c = l;
        c.resize(80, ' ');
        out += c;
    }
    return out;
}

}  // namespace

// Values are compared as numbers where they can be: 120 equals 120.0. An exposure of 30.30 against
// 30.0 and a temperature 2 degrees off are still close, 2.5 degrees is not. The exposure matters
// only for a dark, and only when check_exptime is set. A keyword that one side lacks is no
// mismatch.
TEST(CalibCards, MismatchesAsDefined)
{
    const std::string frame = cards({
        "EXPTIME =                 30.0 / seconds",
        "CCD-TEMP=                -10.0",
        "GAIN    =                  120",
        "OFFSET  =                   30",
        "XBINNING=                    1",
        "YBINNING=                    1",
        "FILTER  = 'L       '",
    });
    struct Case {
        const char *name;
        std::vector<std::string> master;
        int kind, check_exptime;
        // The values are expected as the cards write them, "30.0" and not 30, but text loses its
        // quotes. Mismatches are expected in the order listed here.
        std::vector<std::string> want;  // "KEY frame master"
    } cases[] = {
        {"all equal",
         {"EXPTIME =                 30.0", "CCD-TEMP=                 -9.0", "GAIN    =                120.0",
          "OFFSET  =                   30", "XBINNING=                    1"},
         CALIB_MASTER_DARK, 1, {}},
        {"exposure 1 % apart is close", {"EXPTIME =                30.30"}, CALIB_MASTER_DARK, 1, {}},
        {"exposure", {"EXPTIME =                300.0"}, CALIB_MASTER_DARK, 1, {"EXPTIME 30.0 300.0"}},
        {"exposure of a scaled dark", {"EXPTIME =                300.0"}, CALIB_MASTER_DARK, 0, {}},
        {"exposure of a bias", {"EXPTIME =                  0.0"}, CALIB_MASTER_BIAS, 1, {}},
        {"exposure of a flat", {"EXPTIME =                  2.0"}, CALIB_MASTER_FLAT, 1, {}},
        {"temperature", {"CCD-TEMP=                -12.5"}, CALIB_MASTER_FLAT, 1, {"CCD-TEMP -10.0 -12.5"}},
        {"temperature 2 degrees apart is close", {"CCD-TEMP=                -12.0"}, CALIB_MASTER_BIAS, 1, {}},
        {"gain, offset and binning",
         {"GAIN    =                  100", "OFFSET  =                   10", "XBINNING=                    2",
          "YBINNING=                    2"},
         CALIB_MASTER_BIAS, 1,
         {"GAIN 120 100", "OFFSET 30 10", "XBINNING 1 2", "YBINNING 1 2"}},
        {"a card only one side has", {"READMODE= 'fast'"}, CALIB_MASTER_DARK, 1, {}},
        {"text values", {"GAIN    = 'high'"}, CALIB_MASTER_DARK, 1, {"GAIN 120 high"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string master = cards(c.master);
        CalibMismatch found[8];
        const int count = calib_compare_cards(frame.data(), 7, master.data(), static_cast<int>(c.master.size()),
                                              c.kind, c.check_exptime, found, 8);
        std::vector<std::string> got;
        // The second bound keeps the loop inside the array whatever count is returned.
        for (int i = 0; i < count && i < 8; i++)
            got.push_back(std::string(found[i].keyword) + " " + found[i].frame_value + " " + found[i].master_value);
        EXPECT_EQ(got, c.want);
    }
    double v = 0;
    // The number is read from a card that also has a comment after the slash. A text value and a
    // keyword that is not there both give false.
    EXPECT_TRUE(calib_card_number(frame.data(), 7, "EXPTIME", &v));
    EXPECT_EQ(v, 30.0);
    EXPECT_FALSE(calib_card_number(frame.data(), 7, "FILTER", &v));
    EXPECT_FALSE(calib_card_number(frame.data(), 7, "EXPOSURE", &v));
}
