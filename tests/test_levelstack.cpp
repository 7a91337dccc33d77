// levelstack: every method against the plain reference of bench/ byte for
// byte, sigma clipping on a spike, the refusals, and the sorting networks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <dirent.h>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fileio/fileio.h"
#include "fileio/frame.h"
#include "stack/combine.h"
#include "stack/stack.h"
#include "test_support.h"

using lk::Program;
using lk::TempDir;

namespace {

// Looked up through Program at each call, so the tests run the built program as a separate process
// and judge it by its status, its two output streams and its files.
std::string Stack() { return Program("levelstack"); }
// Takes its arguments by position: method, kappa, scale or noscale, the bias path or "-", the
// output, then the flats. The tests that call it must keep that order.
std::string Reference() { return Program("reference_levelstack"); }

std::vector<std::string> Listing(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    // readdir gives names in no set order; sorted, a listing taken before a run can be compared
    // with one taken after it, or with a list written out in a test.
    std::sort(names.begin(), names.end());
    return names;
}

// Values in buffer order (top row first) as the frame reader reads them
// back: every pixel as written.
std::vector<int> ReadBack(const std::string &path)
{
    // FrameValues hands back doubles, which hold each 16-bit value exactly, so the narrowing to
    // int on the next line loses nothing.
    const std::vector<double> v = lk::FrameValues(path, FRAME_U16);
    return std::vector<int>(v.begin(), v.end());
}

// A float master's values, top row first.
std::vector<float> ReadBackFloat(const std::string &path, int *type)
{
    // The same holds here: a float widened to double and narrowed again is the same float, so
    // callers may compare for exact equality. What FrameValues stores in `type` lets them check
    // that the file really held floats.
    const std::vector<double> v = lk::FrameValues(path, FRAME_F32, type);
    return std::vector<float>(v.begin(), v.end());
}

// A cube of `planes` planes of 16-bit samples.
std::string Cube(int w, int h, int planes)
{
    std::vector<std::string> cards = lk::BasicCards(16, w, h, 32768);
    // Overwrites the third card, so this depends on BasicCards putting NAXIS there, after SIMPLE
    // and BITPIX, as the FITS standard orders them.
    cards[2] = lk::Card("NAXIS", "3");
    cards.push_back(lk::Card("NAXIS3", std::to_string(planes)));
    cards.push_back(lk::RawCard("END"));
    // Two bytes a sample, all zero: 6 x 5 with 3 planes is 180 bytes before padding. The data unit
    // is complete, so a refusal must come from the number of planes and not from a short file.
    return lk::HeaderBlocks(cards) + lk::PadToBlock(std::string(static_cast<size_t>(w * h * planes * 2), '\0'));
}

// A stack held in memory, so that a test can write it to files, hand it over as arrays, or rewrite
// one flat with another header and still know its pixels. Each flat, and the bias if there is one,
// has w * h values.
struct Stack16 {
    int w, h;
    std::vector<std::vector<int>> flats;  // buffer order
    std::vector<int> bias;                // empty: none
};

// Flats of different levels with noise from a small set (so that values
// tie), values at 0 and 65535, and a bias that exceeds the flat at some
// pixels.
Stack16 MakeStack(int n, int w, int h, bool with_bias, unsigned seed)
{
    // The standard fixes the sequence of mt19937, and plain remainders are used instead of a
    // library distribution, so one seed gives the same stack on every platform. The bias draws
    // first: the same seed with and without a bias gives different flats.
    std::mt19937 rng(seed);
    Stack16 s{w, h, {}, {}};
    const int npix = w * h;
    if (with_bias) {
        for (int i = 0; i < npix; i++)
            s.bias.push_back(900 + static_cast<int>(rng() % 200));
        // Pixel 5 gets no special value in the flats, which stay far below this, so subtracting
        // the bias there goes well below 0. A 16-bit master cannot hold that, while a float one
        // can.
        s.bias[5] = 65535;  // larger than every flat there
    }
    for (int j = 0; j < n; j++) {
        std::vector<int> f;
        // Five coarse steps of 3000, plus 137 a flat so that no two levels are equal: flat 0 is at
        // 20000, flat 5 at 20685 and flat 6 at 23822. Scaling therefore has real differences to
        // even out.
        const int level = 20000 + 3000 * (j % 5) + 137 * j;
        for (int i = 0; i < npix; i++) {
            // A ramp from 90% to 109% of the level, repeated each 20 pixels, plus noise of -16,
            // -8, 0, 8 or 16: at level 20000, pixel 0 lies between 17984 and 18016. The cast comes
            // before the subtraction because rng() is unsigned and 0 - 2 would wrap around.
            int v = level * (90 + i % 20) / 100 + 8 * (static_cast<int>(rng() % 5) - 2);
            f.push_back(std::clamp(v, 0, 65535));
        }
        // Fixed extremes, which need a frame of at least 12 pixels. Pixel 7 is 0 and pixel 8 is
        // 65535 in each flat, so these have no spread at all.
        f[7] = 0;
        f[8] = 65535;
        // Spreads the outliers: flats 0, 3, 6 and so on are saturated at pixel 9, flats 1, 4, 7 at
        // pixel 10, flats 2, 5, 8 at pixel 11. In a larger stack about a third of the values at
        // each of these pixels is 65535.
        f[9 + j % 3] = 65535;
        // The last pixel swings between both ends of the range from one flat to the next, the
        // widest spread 16 bits allow, at the spot where a wrong count at the end of a frame would
        // show.
        f[npix - 1] = j % 2 ? 0 : 65535;
        s.flats.push_back(f);
    }
    return s;
}

// The paths of a stack on disk. Command lines copy these strings, but StackFrame and StackJob are
// given their c_str(), so a Files must stay alive and unchanged while those are in use.
struct Files {
    std::vector<std::string> flats;
    std::string bias;  // "" or a path
};

// Writes the flats as flat0.fit, flat1.fit and so on, and returns them in that order, which
// matters: the first flat sets the size the others must have, and its cards go into the master.
Files WriteStack(const TempDir &dir, const Stack16 &s)
{
    Files f;
    for (size_t j = 0; j < s.flats.size(); j++) {
        f.flats.push_back(dir / ("flat" + std::to_string(j) + ".fit"));
        lk::WriteFile(f.flats.back(), lk::Fits16FromBuffer(s.w, s.h, s.flats[j]));
    }
    if (!s.bias.empty()) {
        f.bias = dir / "bias.fit";
        lk::WriteFile(f.bias, lk::Fits16FromBuffer(s.w, s.h, s.bias));
    }
    return f;
}

// One stack to build and how to combine it. kappa stays text because it goes unchanged onto the
// command lines of both programs; it is passed for median and mean as well, though only sigma
// clips.
struct MethodCase {
    const char *method;
    const char *kappa;
    int flats;
    bool scale;
    bool bias;
};

}  // namespace

// One row a stack: odd and even counts, every method, scaled or not, with
// and without a bias; 37 x 23 pixels make bands and pixel blocks that do
// not divide the frame.
TEST(LevelstackTest, MatchesTheReferenceByteForByte)
{
    const MethodCase cases[] = {
        {"median", "3", 2, true, false},  {"median", "3", 3, true, true},
        {"median", "3", 8, false, true},  {"median", "3", 9, true, false},
        {"median", "3", 30, true, true},  {"median", "3", 33, false, false},
        {"mean", "3", 2, false, false},   {"mean", "3", 7, true, true},
        {"mean", "3", 16, true, false},   {"sigma", "3", 2, true, false},
        {"sigma", "3", 5, true, true},    {"sigma", "1", 8, false, false},
        {"sigma", "1.5", 12, true, true}, {"sigma", "2", 31, true, false},
        {"sigma", "3", 40, false, true},
    };
    // Raised for each case, so that no two cases share their noise, while a failing case can be
    // rebuilt from its place in the table.
    unsigned seed = 1;
    for (const MethodCase &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " kappa " + c.kappa + " of " + std::to_string(c.flats) +
                     (c.scale ? " scaled" : "") + (c.bias ? " with bias" : ""));
        TempDir dir;
        Files files = WriteStack(dir, MakeStack(c.flats, 37, 23, c.bias, seed++));

        std::vector<std::string> ref = {Reference(), c.method, c.kappa, c.scale ? "scale" : "noscale",
                                        c.bias ? files.bias : "-", dir / "ref.fit"};
        ref.insert(ref.end(), files.flats.begin(), files.flats.end());
        ASSERT_EQ(lk::Run(ref).status, 0);
        const std::string expected = lk::ReadFile(dir / "ref.fit");
        // More than one FITS block of 2880 bytes, so there is data after the header. Without this
        // check, two empty or headless results could compare equal and the test would prove
        // nothing.
        ASSERT_GT(expected.size(), 2880u);

        // The thread count must not show in the master. Five does not divide 23 rows, so the
        // shares are uneven; the second run writes over the first one's master.
        for (const char *jobs : {"1", "5"}) {
            std::vector<std::string> args = {Stack(), "-m", c.method, "-k", c.kappa, "-j", jobs,
                                             "-o", dir / "master.fit"};
            if (!c.scale)
                args.push_back("--no-normalize");
            if (c.bias) {
                args.push_back("-b");
                args.push_back(files.bias);
            }
            args.insert(args.end(), files.flats.begin(), files.flats.end());
            lk::RunResult r = lk::Run(args);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print both binary
            // files on a mismatch.
            EXPECT_TRUE(lk::ReadFile(dir / "master.fit") == expected) << "threads " << jobs;
        }
    }
}

// stack_frames, the combination the Python module calls: frames in memory
// (rows stepping backwards, as an array in the file's order is seen top
// row first) and files mixed give levelstack's master; as floats, that of
// levelstack --float (a bias above the flat kept below 0).
TEST(LevelstackTest, FramesInMemoryGiveTheProgramsMaster)
{
    const MethodCase cases[] = {
        {"median", "3", 6, true, true}, {"mean", "3", 5, false, false}, {"sigma", "1.5", 9, true, true}};
    unsigned seed = 40;
    for (const MethodCase &c : cases) {
        SCOPED_TRACE(c.method);
        TempDir dir;
        const Stack16 s = MakeStack(c.flats, 37, 23, c.bias, seed++);
        Files files = WriteStack(dir, s);
        std::vector<std::string> args = {Stack(), "-m", c.method, "-k", c.kappa};
        if (!c.scale)
            args.push_back("--no-normalize");
        if (c.bias) {
            args.push_back("-b");
            args.push_back(files.bias);
        }
        args.insert(args.end(), files.flats.begin(), files.flats.end());
        // The two runs differ in their output options alone, so the integer and the float master
        // come from the same flats, bias, method and kappa.
        std::vector<std::string> as16 = args, as32 = args;
        as16.insert(as16.end(), {"-o", dir / "master.fit"});
        as32.insert(as32.end(), {"--float", "-o", dir / "master32.fit"});
        ASSERT_EQ(lk::Run(as16).status, 0);
        ASSERT_EQ(lk::Run(as32).status, 0);
        // Pixel values are compared here, not file bytes: stack_frames fills a plain buffer, which
        // has no header to compare.
        const std::vector<int> expected = ReadBack(dir / "master.fit");
        ASSERT_EQ(expected.size(), 37u * 23u);
        int type = 0;
        const std::vector<float> expected32 = ReadBackFloat(dir / "master32.fit", &type);
        EXPECT_EQ(type, FRAME_F32);
        ASSERT_EQ(expected32.size(), 37u * 23u);

        // Even inputs in memory, file-ordered (bottom row first), 16-bit
        // and float by turns; odd ones and the bias by name.
        const size_t w = 37, h = 23;
        std::vector<std::vector<uint16_t>> stored;
        std::vector<std::vector<float>> stored32;
        for (const std::vector<int> &f : s.flats) {
            stored.emplace_back(w * h);
            stored32.emplace_back(w * h);
            for (size_t i = 0; i < w * h; i++) {
                // Turns row r into row h - 1 - r and keeps the column: with 37 x 23 pixels, i = 0
                // goes to (22 - 0) * 37 + 0 = 814, and the last one, i = 850, to 36.
                stored.back()[(h - 1 - i / w) * w + i % w] = static_cast<uint16_t>(f[i]);
                stored32.back()[(h - 1 - i / w) * w + i % w] = static_cast<float>(f[i]);
            }
        }
        StackJob job;
        // A name other than median and mean falls through to sigma, so a new method in the table
        // above needs a branch here.
        job.method = std::string(c.method) == "median" ? StackMethod::kMedian
                     : std::string(c.method) == "mean" ? StackMethod::kMean
                                                       : StackMethod::kSigma;
        job.kappa = std::stod(c.kappa);
        job.normalize = c.scale;
        // Only the pointer is kept in the job; `files` outlives it. Setting this goes together
        // with adding the bias to the frames below.
        job.bias = c.bias ? files.bias.c_str() : nullptr;
        std::vector<uint16_t> u16(w * h);
        std::vector<float> f32(w * h);
        // The first pass fills u16 and the second f32. Both are compared after the loop, so
        // neither pass may write to the other's buffer.
        for (bool as_float : {false, true}) {
            std::vector<StackFrame> frames;
            for (size_t j = 0; j < stored.size(); j++) {
                // The step from one row to the next, counted in samples and not in bytes, since
                // the same -37 serves 16-bit and float data. With the pointer set to the last
                // stored row, at offset 22 * 37 = 814, stepping back by 37 reads the frame from
                // the top row down.
                const ptrdiff_t up = -static_cast<ptrdiff_t>(w);
                // Odd flats come from their files. In the float pass flats 0, 4 and 8 are float
                // arrays and flats 2 and 6 are 16-bit ones; in the 16-bit pass all the even ones
                // are 16-bit.
                if (j % 2)
                    frames.push_back({files.flats[j].c_str(), nullptr, FRAME_U16, 0, 0, 0});
                else if (as_float && j % 4 == 0)
                    frames.push_back({"memory", stored32[j].data() + (h - 1) * w, FRAME_F32, up, 37, 23});
                else
                    frames.push_back({"memory", stored[j].data() + (h - 1) * w, FRAME_U16, up, 37, 23});
            }
            // The bias follows the last flat in the same list, so its position counts: put before
            // a flat, it would no longer be where the combination is given it here.
            if (c.bias)
                frames.push_back({files.bias.c_str(), nullptr, FRAME_U16, 0, 0, 0});
            job.float_output = as_float;
            StackFault fault;
            // Called back with the frame's size, this says where the master goes: one of the two
            // buffers, the other pointer null, and 37 samples from row to row. The caller owns the
            // memory, which must hold 37 * 23 values.
            auto place = [&](int width, int height, StackMaster *m) {
                EXPECT_EQ(width, 37);
                EXPECT_EQ(height, 23);
                *m = as_float ? StackMaster{nullptr, f32.data(), 37} : StackMaster{u16.data(), nullptr, 37};
                return true;
            };
            ASSERT_TRUE(stack_frames(job, frames, place, nullptr, &fault)) << fault.file << ": " << fault.what;
        }
        EXPECT_EQ(std::vector<int>(u16.begin(), u16.end()), expected);
        // Exact equality of floats is meant: both ways must do the same arithmetic in the same
        // order, not merely come close.
        EXPECT_TRUE(f32 == expected32);
        if (c.bias) {
            // Comes from pixel 5, where MakeStack puts the bias at 65535. The float master keeps
            // the negative value.
            EXPECT_LT(*std::min_element(f32.begin(), f32.end()), 0) << "a bias above the flat";
        }
    }
}

// stack_frames reports a fault by returning false and filling a StackFault: the frame's name, the
// reason, and whether the reason came from the system. Each row pairs frames of which at least one
// cannot be used and names the one that must be blamed.
TEST(LevelstackTest, FramesInMemoryGiveTheFaultBack)
{
    TempDir dir;
    Files files = WriteStack(dir, MakeStack(2, 6, 5, false, 4));
    // The counts match the sizes given in the rows, 5 x 4 = 20 and 6 x 5 = 30, so reading a whole
    // frame stays inside its vector.
    std::vector<uint16_t> small(20, 1000), zero(30, 0);
    std::vector<float> negative(30, -2);
    // A named string, because the row keeps only its c_str(); a temporary would be gone before the
    // call. In its row the all-zero frame stands first and cannot be scaled either, yet the
    // missing file is the fault expected: that is found before the levels are judged.
    const std::string missing = dir / "missing.fit";
    struct {
        std::vector<StackFrame> frames;
        bool system;
        std::string fault;
    } rows[] = {
        {{{files.flats[0].c_str(), nullptr, FRAME_U16, 0, 0, 0}, {"small", small.data(), FRAME_U16, 5, 5, 4}}, false,
         "small: 5 x 4, not the first flat's 6 x 5"},
        {{{files.flats[0].c_str(), nullptr, FRAME_U16, 0, 0, 0}, {"zero", zero.data(), FRAME_U16, 6, 6, 5}}, false,
         "zero: mean level 0: cannot be scaled"},
        {{{"zero", zero.data(), FRAME_U16, 6, 6, 5}, {missing.c_str(), nullptr, FRAME_U16, 0, 0, 0}}, true,
         "missing.fit: "},
        {{{files.flats[0].c_str(), nullptr, FRAME_U16, 0, 0, 0}, {"negative", negative.data(), FRAME_F32, 6, 6, 5}},
         false, "negative: mean level -2: cannot be scaled"},
    };
    // Left at its defaults, under which the levels are scaled: the rows with mean level 0 and -2
    // count on that.
    StackJob job;
    for (const auto &row : rows) {
        StackFault fault;
        std::vector<uint16_t> master(30);
        auto place = [&](int, int, StackMaster *m) {
            *m = {master.data(), nullptr, 6};
            return true;
        };
        EXPECT_FALSE(stack_frames(job, row.frames, place, nullptr, &fault));
        // Looks for a part of the text, since a file's name comes with the path of its folder and
        // the wording of a system error is the system's own.
        EXPECT_NE((fault.file + ": " + fault.what).find(row.fault), std::string::npos) << fault.file << fault.what;
        EXPECT_EQ(fault.system, row.system) << row.fault;
    }
}

// Nine flats at two pixels: one with a spike in flat 4, one clean. Clipping
// drops the spike and averages the other eight exactly; the clean pixel
// keeps its plain mean. The mean method shows what the spike does.
TEST(LevelstackTest, SigmaClippingDropsASpikeAndKeepsACleanPixel)
{
    const int w = 4, h = 3;
    // Without the 60000 the other eight sum to 8000, mean 1000. With it the sum is 68000, and
    // 68000 / 9 = 7555.6, rounded to the 7556 expected of the mean method. Sorted, the fifth of
    // the nine is 1000, the median.
    const int spiked[9] = {1000, 1002, 998, 1001, 60000, 999, 1000, 1003, 997};
    // Sums to 9036, and 9036 / 9 = 1004, which is the median too. If clipping dropped a value at
    // one end only, the mean would move: without 1008 it is 1003.5.
    const int clean[9] = {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008};
    TempDir dir;
    std::vector<std::string> flats;
    for (int j = 0; j < 9; j++) {
        // The other pixels are equal in all nine flats. Their spread is 0, and a clip that
        // rejected values at a distance of 0 would have nothing left to average; pixel 11, the
        // last one, checks this below.
        std::vector<int> px(w * h, 5000);
        px[5] = spiked[j];
        px[6] = clean[j];
        flats.push_back(dir / ("f" + std::to_string(j) + ".fit"));
        lk::WriteFile(flats.back(), lk::Fits16FromBuffer(w, h, px));
    }
    struct {
        const char *method;
        int at_spike, at_clean;
    } rows[] = {{"sigma", 1000, 1004}, {"mean", 7556, 1004}, {"median", 1000, 1004}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.method);
        // Scaling must be off for the expected numbers to hold: the spike lifts flat 4's mean to
        // 111004 / 12 = 9250, against 4333 for flat 0, and scaling would then change the values at
        // each pixel.
        std::vector<std::string> args = {Stack(), "--no-normalize", "-m", row.method, "-o",
                                         dir / "m.fit"};
        args.insert(args.end(), flats.begin(), flats.end());
        lk::RunResult r = lk::Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<int> px = ReadBack(dir / "m.fit");
        ASSERT_EQ(px.size(), static_cast<size_t>(w * h));
        EXPECT_EQ(px[5], row.at_spike);
        EXPECT_EQ(px[6], row.at_clean);
        EXPECT_EQ(px[11], 5000);
        if (std::string(row.method) == "sigma") {
            EXPECT_NE(r.out.find("of the values rejected"), std::string::npos) << r.out;
        }
    }
}

// The master is a frame levelmap takes: its mean level is the flats' one.
TEST(LevelstackTest, WritesAFrameLevelmapReads)
{
    // Run with no method and no scaling option, so the summary line expected below also pins the
    // defaults: median, scaled.
    TempDir dir;
    Files files = WriteStack(dir, MakeStack(4, 37, 23, false, 7));
    std::vector<std::string> args = {Stack(), "-o", dir / "master.fit"};
    args.insert(args.end(), files.flats.begin(), files.flats.end());
    lk::RunResult r = lk::Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &f : files.flats)
        EXPECT_NE(r.out.find(f + ": 37 x 23, mean "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Stacked 4 flats of 37 x 23 by median, scaled: mean level"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Writing " + dir / "master.fit" + "\n"), std::string::npos);
    // levelmap exits with 0 only if it could load the frame and write a gain map from it, which
    // makes it a check of the master by another reader.
    EXPECT_EQ(lk::Run({Program("levelmap"), dir / "master.fit"}).status, 0);
    std::vector<int> px = ReadBack(dir / "master.fit");
    ASSERT_EQ(px.size(), 37u * 23u);
}

// A first flat whose capture header runs over two blocks: its pixels are
// read from the right offset, and the master carries its capture cards and
// the HISTORY lines, in a header fitsverify and astropy accept.
TEST(LevelstackTest, CarriesTheFirstFlatsCardsAndHistory)
{
    TempDir dir;
    const int w = 9, h = 4;
    Stack16 s = MakeStack(3, w, h, true, 9);
    Files files = WriteStack(dir, s);
    // With the 40 comments, END and three more, 44 cards follow the basic ones. A block holds 36
    // cards, so the header cannot fit in one and the pixels start later than in a plain flat.
    std::vector<std::string> cards = lk::BasicCards(16, w, h, 32768);
    cards.push_back(lk::Card("EXPTIME", "2.5"));
    cards.push_back(lk::Card("FILTER", "'Ha      '"));
    // A checksum describes the file it stands in. Carried into the master, whose pixels and cards
    // differ, it would be wrong, so its absence is checked below.
    cards.push_back(lk::Card("CHECKSUM", "'0000000000000000'"));
    for (int i = 0; i < 40; i++)
        cards.push_back(lk::RawCard("COMMENT capture note " + std::to_string(i)));
    cards.push_back(lk::RawCard("END"));
    std::vector<int> stored;
    // Writes by hand what the FITS file stores: bottom row first, each value less BZERO, so 0
    // becomes -32768 and 65535 becomes 32767. The pixels equal those WriteStack wrote for flat 0;
    // just the header is longer.
    for (int r = h - 1; r >= 0; r--)
        for (int x = 0; x < w; x++)
            stored.push_back(s.flats[0][static_cast<size_t>(r * w + x)] - 32768);
    lk::WriteFile(files.flats[0], lk::HeaderBlocks(cards) + lk::PadToBlock(lk::Samples16(stored)));

    std::vector<std::string> ref = {Reference(), "sigma", "2.5", "scale", files.bias, dir / "ref.fit"};
    ref.insert(ref.end(), files.flats.begin(), files.flats.end());
    ASSERT_EQ(lk::Run(ref).status, 0);
    std::vector<std::string> args = {Stack(), "-m", "sigma", "-k", "2.5", "-b", files.bias, "-o",
                                     dir / "m.fit"};
    args.insert(args.end(), files.flats.begin(), files.flats.end());
    ASSERT_EQ(lk::Run(args).status, 0);
    const std::string master = lk::ReadFile(dir / "m.fit");
    // Covers the header as well as the pixels: the reference must write the same carried cards and
    // the same HISTORY lines.
    EXPECT_TRUE(master == lk::ReadFile(dir / "ref.fit"));

    const size_t end = master.find("END     ");
    ASSERT_NE(end, std::string::npos);
    const std::string header = master.substr(0, end);
    // The offset of END divided by the block size gives 1 for bytes 2880 to 5759, the second
    // block.
    EXPECT_EQ(end / 2880, 1u) << "the header runs into a second block";
    for (const std::string &card :
         {lk::Card("EXPTIME", "2.5"), lk::Card("FILTER", "'Ha      '"),
          lk::RawCard("COMMENT capture note 39"),
          lk::RawCard("HISTORY levelstack: sigma clipping, kappa 2.5, of 3 flats"),
          lk::RawCard("HISTORY levelstack: flats scaled to their mean level"),
          lk::RawCard("HISTORY levelstack: bias " + files.bias)}) {
        // Cards are 80 bytes long, so a genuine one starts at a multiple of 80; the same text
        // found inside another card or shifted by a byte does not count.
        size_t at = header.find(card);
        EXPECT_TRUE(at != std::string::npos && at % 80 == 0) << card;
    }
    EXPECT_EQ(header.find("CHECKSUM"), std::string::npos);

    // These two checks run only where the tool is installed; elsewhere the test rests on the
    // comparisons above.
    if (lk::Succeeds("command -v fitsverify")) {
        lk::RunResult v = lk::Run({"/bin/sh", "-c", "fitsverify -q '" + dir / "m.fit" + "'"});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
    if (lk::HavePythonModule("astropy")) {
        lk::RunResult a = lk::Run({lk::Python(), lk::TestDir() + "/fits_astropy.py", "cards", dir / "m.fit"});
        EXPECT_EQ(a.status, 0) << a.err;
        // Trailing blanks in a FITS string carry no meaning, so the padded 'Ha      ' written
        // above is expected as plain Ha.
        EXPECT_NE(a.out.find("FILTER=Ha"), std::string::npos) << a.out;
        EXPECT_NE(a.out.find("\n" + std::to_string(w) + " " + std::to_string(h) + "\n"), std::string::npos);
    }
}

// Asked-for help and version end with status 0 and go to standard output; a wrong command line
// ends with 1, puts the usage on standard error and must not create the output it named.
TEST(LevelstackTest, HelpVersionAndWrongCommandLines)
{
    lk::RunResult help = lk::Run({Stack(), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: levelstack", 0), 0u) << help.out;
    lk::RunResult version = lk::Run({Stack(), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("levelstack ") + LEVELKIT_VERSION + "\n");

    TempDir dir;
    Files files = WriteStack(dir, MakeStack(2, 5, 4, false, 3));
    const std::string a = files.flats[0], b = files.flats[1], out = dir / "m.fit";
    // The kappa rows mark out what is refused: 0.5, though the reference test above uses 1; text
    // that is no number; nan, which parses as a number but compares false with any limit; and 3x,
    // where a number is followed by something else.
    const std::vector<std::vector<std::string>> wrong = {
        {"-o", out, a},                         // one flat
        {a, b},                                 // no output
        {"-m", "mode", "-o", out, a, b},        // unknown method
        {"-m", "sigma", "-k", "0.5", "-o", out, a, b},
        {"-k", "three", "-o", out, a, b},
        {"-k", "nan", "-o", out, a, b},
        {"-k", "3x", "-o", out, a, b},
        {"--frobnicate", "-o", out, a, b},
        {"-j", "0", "-o", out, a, b},
    };
    for (const auto &w : wrong) {
        std::vector<std::string> args = {Stack()};
        args.insert(args.end(), w.begin(), w.end());
        lk::RunResult r = lk::Run(args);
        EXPECT_EQ(r.status, 1) << w[0] << " " << w[1];
        EXPECT_NE(r.err.find("Usage: levelstack"), std::string::npos) << r.err;
        // One output path serves all the rows, so a file made by one wrong command line would fail
        // the rows after it too.
        EXPECT_FALSE(lk::FileExists(out));
    }
    // getopt's faults name the program by its bare name, as every other
    // line does.
    for (const auto &[option, line] : std::vector<std::pair<std::string, std::string>>{
             {"--frobnicate", "unrecognized option '--frobnicate'"},
             {"-o", "option requires an argument -- 'o'"}}) {
        // The option stands last, after both flats, so that -o has no word left to take as its
        // argument.
        lk::RunResult r = lk::Run({Stack(), a, b, option});
        EXPECT_EQ(r.status, 1);
        // Searching backwards from position 0 can match only at the start, so nothing may be
        // printed ahead of the fault line, and the usage must follow it directly.
        EXPECT_EQ(r.err.rfind("levelstack: " + line + "\nUsage: levelstack", 0), 0u) << r.err;
    }
}

// Each refusal: exit status 1, a message naming the file, and nothing new
// in the folder.
TEST(LevelstackTest, RefusalsLeaveNoOutput)
{
    TempDir dir;
    Files files = WriteStack(dir, MakeStack(2, 6, 5, false, 4));
    const std::string a = files.flats[0], b = files.flats[1];
    lk::WriteFile(dir / "small.fit", lk::Fits16(5, 5, std::vector<int>(25, 1000)));
    lk::WriteFile(dir / "cube.fit", Cube(6, 5, 3));
    lk::WriteFile(dir / "dark.fit", lk::Fits16(6, 5, std::vector<int>(30, 0)));
    // The header block and 40 bytes of data, where 6 x 5 samples of two bytes need 60.
    lk::WriteFile(dir / "short.fit", lk::Fits16(6, 5, std::vector<int>(30, 1000)).substr(0, 2880 + 40));
    lk::WriteFile(dir / "notes.fit", "observing notes, not a frame\n");
#ifdef _WIN32
    // A hard link there: the same file by another name.
    std::filesystem::create_hard_link(a, dir / "link.fit");
#else
    // A second name for flat 0. With the same path given twice and a path spelled with "/./", it
    // checks that an output is matched to the inputs by the file it reaches and not by its
    // spelling; writing there would destroy a flat.
    ASSERT_EQ(symlink(a.c_str(), (dir / "link.fit").c_str()), 0);
#endif
    // Taken after the last fixture is written, so that any difference later was made by a run of
    // levelstack.
    const std::vector<std::string> before = Listing(dir.path());

    struct {
        std::vector<std::string> args;
        std::string named;
    } rows[] = {
        {{"-o", dir / "m.fit", a, dir / "missing.fit"}, "missing.fit: No such file"},
        {{"-o", dir / "m.fit", a, dir / "small.fit"}, "small.fit: 5 x 5, not the first flat's 6 x 5"},
        {{"-o", dir / "m.fit", "-b", dir / "small.fit", a, b}, "small.fit: 5 x 5"},
        {{"-o", dir / "m.fit", a, dir / "cube.fit"}, "cube.fit: a cube of 3 planes (NAXIS3 = 3), not one image"},
        {{"-o", dir / "m.fit", a, dir / "notes.fit"}, "notes.fit: not a FITS file"},
        {{"-o", dir / "m.fit", a, dir / "short.fit"}, "short.fit"},
        {{"-o", dir / "m.fit", a, dir / "dark.fit"}, "dark.fit: mean level 0"},
        {{"-o", dir / "m.fit", "-b", a, a, b}, "flat0.fit: mean level 0"},  // a less itself
        {{"-o", a, a, b}, "is one of the inputs"},
        {{"-o", dir.path() + "/./flat1.fit", a, b}, "is one of the inputs"},
        {{"-o", dir / "link.fit", a, b}, "is one of the inputs"},
        {{"-o", dir / "m.fit", "-b", dir / "m.fit", a, b}, "m.fit: No such file"},
        {{"-o", dir / "no/such/dir/m.fit", a, b}, "m.fit"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = {Stack()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        lk::RunResult r = lk::Run(args);
        EXPECT_EQ(r.status, 1) << row.named;
        // Searches both streams together: this test asks only that the file is named, and
        // ALoadFailureIsOneLineOnStandardError checks where the line goes.
        EXPECT_NE((r.out + r.err).find(row.named), std::string::npos) << r.out << r.err;
        EXPECT_EQ(Listing(dir.path()), before) << row.named;
    }
    // Without scaling, a dark flat is only a dark flat.
    EXPECT_EQ(lk::Run({Stack(), "--no-normalize", "-o", dir / "m.fit", a, dir / "dark.fit"}).status, 0);
}

// Flats rewritten in place (same size) between the levels' reading and the
// combination's: the levels of the one and the values of the other would
// give a master of neither. Refused, and no master; the same bytes written
// again change nothing. A bias read twice is held to the same.
TEST(LevelstackTest, InputRewrittenBetweenTheReadingsIsRefused)
{
    LK_POSIX_ONLY("the program stops itself with SIGSTOP");
#ifndef _WIN32
    const int w = 64, h = 48;
    const size_t n = static_cast<size_t>(w) * h;
    auto flat = [&](int v) { return lk::Fits16(w, h, std::vector<int>(n, v)); };
    // A float flat's bytes, as the frame writer writes them.
    auto float_flat = [&](float v) {
        // The writer needs a path, so the bytes take a detour through a folder of their own;
        // written into the test's folder, the file would appear in the listing compared at the
        // end.
        lk::TempDir scratch;
        std::vector<float> px(n, v);
        char why[256];
        EXPECT_EQ(frame_write((scratch / "f.fits").c_str(), w, h, FRAME_F32, px.data(), nullptr, 0, nullptr, why,
                              sizeof why),
                  1);
        return lk::ReadFile(scratch / "f.fits");
    };
    // `files` replaces some of the standard inputs before the run, `rewrite` is applied while the
    // program is stopped, and `err` is the whole of standard error, where an empty text means
    // success. The float rows rewrite 40000.5 as 40000.25, which a comparison of whole numbers cut
    // off at the point would miss, both being 40000.
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files, rewrite;
        std::string err;
    } const cases[] = {
        {"same bytes", {}, {{"a.fit", flat(40000)}, {"b.fit", flat(40000)}}, ""},
        {"other values", {}, {{"a.fit", flat(29167)}, {"b.fit", flat(40833)}}, "levelstack: a.fit: changed while it was read\n"},
        {"the bias", {}, {{"bias.fit", flat(2000)}}, "levelstack: bias.fit: changed while it was read\n"},
        {"float flats, same bytes", {{"a.fit", float_flat(40000.5f)}}, {{"a.fit", float_flat(40000.5f)}}, ""},
        {"float flats, other values", {{"a.fit", float_flat(40000.5f)}}, {{"a.fit", float_flat(40000.25f)}},
         "levelstack: a.fit: changed while it was read\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        lk::WriteFile(dir / "a.fit", flat(40000));
        lk::WriteFile(dir / "b.fit", flat(40000));
        lk::WriteFile(dir / "bias.fit", flat(1000));
        for (const auto &f : c.files)
            lk::WriteFile(dir / f.first, f.second);
        // The program stops at the named point, the callback rewrites the files, and the program
        // then goes on to its second reading. The names are relative to the folder, which is why
        // the expected messages have no path.
        lk::RunResult r = lk::RunStoppedAt({Stack(), "-b", "bias.fit", "-o", "m.fit", "a.fit", "b.fit"}, dir.path(),
                                           "levelstack-between-readings", [&] {
                                               for (const auto &f : c.rewrite)
                                                   lk::WriteFile(dir / f.first, f.second);
                                           });
        // Exact, so where both flats were rewritten only the first, a.fit, may be reported.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        // In sorted order, as Listing returns names; m.fit sorts after the inputs, so adding it at
        // the end keeps the order.
        std::vector<std::string> want = {"a.fit", "b.fit", "bias.fit"};
        if (c.err.empty())
            want.push_back("m.fit");
        EXPECT_EQ(Listing(dir.path()), want);
    }
#endif
}

// An input that does not load: the reader's reason, control bytes escaped,
// as the one line on standard error, and nothing on standard output.
TEST(LevelstackTest, ALoadFailureIsOneLineOnStandardError)
{
    TempDir dir;
    Files files = WriteStack(dir, MakeStack(2, 6, 5, false, 4));
    const std::string a = files.flats[0];
    lk::WriteFile(dir / "cube.fit", Cube(6, 5, 2));
    lk::WriteFile(dir / "short.fit", lk::Fits16(6, 5, std::vector<int>(30, 1000)).substr(0, 2880 + 40));
    // Holds a real escape byte, the start of a terminal's clear-screen sequence. The message must
    // show it as the four characters \x1b, so that printing a file's header text cannot act on the
    // terminal.
    const std::string noisy = "NAXIS   = 3 \x1b[2J";
    lk::WriteFile(dir / "bad.fit", lk::HeaderBlocks({lk::Card("SIMPLE", "T"), lk::RawCard(noisy), lk::RawCard("END")}));
    struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{a, dir / "cube.fit"}, dir / "cube.fit" + ": a cube of 2 planes (NAXIS3 = 2), not one image"},
        {{a, dir / "short.fit"}, dir / "short.fit" + ": only 40 bytes of the 60 the data unit needs"},
        {{a, dir / "bad.fit"}, dir / "bad.fit" + ": NAXIS is not an integer: '3 \\x1b[2J'"},
        {{"-b", dir / "bad.fit", a, files.flats[1]}, dir / "bad.fit" + ": NAXIS is not an integer: '3 \\x1b[2J'"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = {Stack(), "-o", dir / "m.fit"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        lk::RunResult r = lk::Run(args);
        EXPECT_EQ(r.status, 1) << row.err;
        // Equality with one complete line, not a search, so a second message or a missing newline
        // fails. The row with -b holds the bias to the same wording as a flat.
        EXPECT_EQ(r.err, "levelstack: " + row.err + "\n");
        // The first flat is good in three of the rows, yet its report line must not appear when a
        // later input fails.
        EXPECT_EQ(r.out, "") << row.err;
        EXPECT_FALSE(lk::FileExists(dir / "m.fit"));
    }
}

// A write that fails part way (a file-size limit, as a disk that fills up)
// leaves neither the master nor a temporary file; an older master stays.
TEST(LevelstackTest, FailedWriteLeavesNoOutput)
{
    LK_POSIX_ONLY("file-size limits");
    TempDir dir;
    // 200 x 100 pixels make 40000 bytes of data, far more than the limit below lets through: one
    // block and 10000 bytes. The write thus breaks off among the pixels and not before anything
    // was written.
    Files files = WriteStack(dir, MakeStack(3, 200, 100, false, 5));
    lk::WriteFile(dir / "m.fit", "old master");
    const std::vector<std::string> before = Listing(dir.path());
    std::vector<std::string> args = {Stack(), "-o", dir / "m.fit"};
    args.insert(args.end(), files.flats.begin(), files.flats.end());
    EXPECT_EQ(lk::RunWithFileLimit(args, dir.path(), 2880 + 10000), 1);
    EXPECT_EQ(Listing(dir.path()), before);
    // The listing shows only that the name is still there; this shows that the old contents were
    // not cut short or partly replaced.
    EXPECT_EQ(lk::ReadFile(dir / "m.fit"), "old master");
}

// ------------------------------------------------------------ the networks

// By the 0-1 principle a network sorts every input when it sorts every
// input of zeros and ones.
TEST(SortingNetworkTest, SortsEveryZeroOneInput)
{
    // The inputs double with each n, 65536 of them for n = 16, which is why the exhaustive check
    // stops there; the next test samples larger counts.
    for (int n = 1; n <= 16; n++) {
        auto net = sorting_network(n);
        for (uint32_t bits = 0; bits < (1u << n); bits++) {
            std::vector<int> v(static_cast<size_t>(n));
            // Bit i becomes value i, so counting `bits` from 0 to 2^n - 1 passes through each
            // pattern once: for n = 3, bits = 6 gives 0, 1, 1.
            for (int i = 0; i < n; i++)
                v[static_cast<size_t>(i)] = bits >> i & 1;
            // Each pair leaves the smaller value at its first index and the larger at its second.
            // The pairs must be applied in the order given, as later ones build on what earlier
            // ones have settled.
            for (auto [a, b] : net) {
                if (v[static_cast<size_t>(a)] > v[static_cast<size_t>(b)])
                    std::swap(v[static_cast<size_t>(a)], v[static_cast<size_t>(b)]);
            }
            ASSERT_TRUE(std::is_sorted(v.begin(), v.end())) << "n " << n << " input " << bits;
        }
    }
}

// The pruned median network leaves the middle values where the whole sort
// does, for counts past what the 0-1 check covers; and it is smaller.
TEST(SortingNetworkTest, PrunedNetworkFindsTheMiddle)
{
    std::mt19937 rng(11);
    for (int n : {2, 3, 17, 30, 31, 50, 64, 65, 100}) {
        auto full = sorting_network(n);
        // The indices the median needs: for n = 31 just 15; for n = 30 both 15 and 14, whose
        // values are averaged for an even count.
        std::vector<int> middle = {n / 2};
        if (n % 2 == 0)
            middle.push_back(n / 2 - 1);
        auto pruned = prune_network(full, n, middle);
        // Small networks may have nothing to drop: for n = 2 the single pair settles both middle
        // values, so a strictly smaller size can be asked only of the larger counts.
        if (n >= 17) {
            EXPECT_LT(pruned.size(), full.size()) << n;
        }
        for (int trial = 0; trial < 200; trial++) {
            std::vector<int> v(static_cast<size_t>(n));
            // Only 40 different values, so ties are common, and certain for n above 40, as they
            // are among real pixel values.
            for (int &x : v)
                x = static_cast<int>(rng() % 40);
            std::vector<int> sorted = v, selected = v;
            std::sort(sorted.begin(), sorted.end());
            for (auto [a, b] : pruned) {
                if (selected[static_cast<size_t>(a)] > selected[static_cast<size_t>(b)])
                    std::swap(selected[static_cast<size_t>(a)], selected[static_cast<size_t>(b)]);
            }
            // Only the middle positions are compared. Pruning gives up the order of the rest, so
            // `selected` as a whole need not be sorted.
            for (int m : middle)
                ASSERT_EQ(selected[static_cast<size_t>(m)], sorted[static_cast<size_t>(m)]) << n;
        }
    }
}
