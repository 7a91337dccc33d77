// Colour sensors through the night's programs: gains channel by channel
// from a colour flat, for each pattern and offset, and frames that keep
// their colour balance while the vignetting goes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fileio/cfa.h"
#include "fileio/fileio.h"
#include "fileio/frame.h"
#include "gainmap/gainmap.h"
#include "gainview/channels.h"
#include "gainview/measure.h"
#include "tests/support/colour.h"
#include "test_support.h"

namespace {

// Runs a program with the test's directory as its working directory, so plain file names in the
// arguments resolve there and its output files land there too.
lk::RunResult RunProgram(const std::string &program, const std::vector<std::string> &args, const std::string &cwd)
{
    std::vector<std::string> argv = {lk::Program(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return lk::Run(argv, cwd);
}

// What levelmap --cfa writes for a flat of these stored values: pixels in
// buffer order (top row first), each channel's mean over its pixels from
// pixel 2 on, gain mean / value (1 for 0, and for pixels 0 and 1).
struct Expected {
    // `out` is the complete standard output and `map` the complete text of the map file, both
    // compared byte for byte.
    std::string out, map;
};
// Computes the map independently of the library, from the stored values and the sensor's cell, so
// it checks the program's reading of the cards as well as its arithmetic.
Expected ReferenceMap(const lk::ColourSensor &s, const std::vector<int> &stored, const std::string &name)
{
    const size_t n = static_cast<size_t>(s.w) * s.h;
    // Turns a buffer index into a stored one by flipping the row and keeping the column. In a 40 x
    // 30 frame, buffer pixel 0 is in stored row 29, at index 29 * 40 = 1160.
    auto value = [&](size_t k) { return stored[static_cast<size_t>(s.h - 1 - static_cast<int>(k / s.w)) * s.w + k % s.w]; };
    // Needs the same flip as the value, because the cell is counted from the first stored pixel
    // and not from the top of the buffer.
    auto channel = [&](size_t k) { return lk::ColourOf(s.cell, static_cast<int>(k % s.w), s.h - 1 - static_cast<int>(k / s.w)); };
    double sum = 0, csum[3] = {0, 0, 0}, ccount[3] = {0, 0, 0};
    // The sums are of whole numbers and stay exact in a double, so the order of adding does not
    // affect the printed digits.
    for (size_t k = 2; k < n; k++) {
        sum += value(k);
        csum[channel(k)] += value(k);
        ccount[channel(k)]++;
    }
    // Two pixels are left out of the sum, so the divisor is n - 2.
    const double mean = sum / static_cast<double>(n - 2);
    double cmean[3];
    for (int c = 0; c < 3; c++)
        cmean[c] = csum[c] / ccount[c];
    char line[200];
    snprintf(line, sizeof line, "Average = %-5.2f\nAverage R = %-5.2f\nAverage G = %-5.2f\nAverage B = %-5.2f\n", mean,
             cmean[0], cmean[1], cmean[2]);
    Expected e;
    e.out = std::string(line) + "Writing " + name + "\n";
    e.map = std::to_string(s.w) + " " + std::to_string(s.h) + "\n";
    for (size_t k = 0; k < n; k++) {
        const int v = value(k);
        // A pixel of 14000 in a channel whose mean is 21000 gets 1.500000. The test for 0 comes
        // before the division, and the six decimals of %f are part of the file's format.
        snprintf(line, sizeof line, "%f\n", k < 2 || v == 0 ? 1.0 : cmean[channel(k)] / v);
        e.map += line;
    }
    return e;
}

// Responses far apart, as a colour sensor under a white flat panel has them.
lk::ColourSensor Sensor(int w, int h, const std::string &cell)
{
    // Responses are in the order red, green, blue. The last number is the share of light lost at
    // the extreme corner, growing with the square of the radius, so a corner keeps about 0.65 of
    // the centre's level.
    return {w, h, cell, {21000, 44000, 13000}, 0.35};
}

// The program sees the cards, the synthetic frame and the references use the cell. The two must
// describe the same mosaic, with the offsets already applied in `cell`.
struct PatternCase {
    const char *what;
    std::vector<std::string> cards;
    std::string cell;  // what the cards name, from the first stored pixel
    int w, h;
};

std::vector<PatternCase> PatternCases()
{
    using lk::PatternCards;
    // Odd and even heights are both needed, since only an even height changes the pattern seen
    // from the top row. An offset of 3 acts as 1: GRBG from its second column reads RG, then GB,
    // so its cell is RGGB. One test picks cases 0 and 8 by index, so new ones belong at the end.
    return {
        {"RGGB", PatternCards("RGGB"), "RGGB", 40, 30},
        {"BGGR", PatternCards("BGGR"), "BGGR", 40, 30},
        {"GRBG", PatternCards("GRBG"), "GRBG", 40, 30},
        {"GBRG", PatternCards("GBRG"), "GBRG", 40, 30},
        {"RGGB odd height", PatternCards("RGGB"), "RGGB", 40, 31},
        {"GBRG odd width and height", PatternCards("GBRG"), "GBRG", 41, 29},
        {"RGGB shifted a column", PatternCards("RGGB", "1", "0"), "GRBG", 40, 30},
        {"RGGB shifted a row", PatternCards("RGGB", "0", "1"), "GBRG", 40, 30},
        {"BGGR shifted both ways", PatternCards("BGGR", "1", "1"), "RGGB", 40, 31},
        {"GRBG shifted three columns, odd height", PatternCards("GRBG", "3", "0"), "RGGB", 40, 31},
    };
}

TEST(LevelmapCfa, GainsPerChannelForEachPatternAndOffset)
{
    for (const PatternCase &c : PatternCases()) {
        SCOPED_TRACE(c.what);
        const lk::ColourSensor s = Sensor(c.w, c.h, c.cell);
        const std::vector<int> stored = lk::ColourStored(s);
        lk::TempDir dir;
        lk::WriteFile(dir / "flat.fit", lk::ColourFits(c.w, c.h, stored, c.cards));
        // Plain --cfa takes the pattern from the flat's own cards; the map is written beside the
        // flat, with -avg added to its name.
        const lk::RunResult r = RunProgram("levelmap", {"--cfa", "flat.fit"}, dir.path());
        const Expected want = ReferenceMap(s, stored, "flat-avg.fit");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, want.out);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two maps of more than a
        // thousand lines.
        EXPECT_TRUE(lk::ReadFile(dir / "flat-avg.fit") == want.map);
    }
}

TEST(LevelmapCfa, PatternGivenOnTheCommandLine)
{
    lk::TempDir dir;
    const lk::ColourSensor s = Sensor(24, 18, "GRBG");
    const std::vector<int> stored = lk::ColourStored(s);
    // The three files hold the same pixels and differ only in their cards, so one reference map
    // serves for them. The printed lines name the output file, which is why they are compared with
    // the reference for bare.fit only.
    lk::WriteFile(dir / "bare.fit", lk::ColourFits(s.w, s.h, stored, {}));
    lk::WriteFile(dir / "wrong.fit", lk::ColourFits(s.w, s.h, stored, lk::PatternCards("BGGR")));
    lk::WriteFile(dir / "odd.fit", lk::ColourFits(s.w, s.h, stored, lk::PatternCards("CYGM")));
    const Expected colour = ReferenceMap(s, stored, "bare-avg.fit");

    // Without cards the pattern comes from the option; it also wins over
    // cards that name another.
    lk::RunResult r = RunProgram("levelmap", {"--cfa=grbg", "bare.fit"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, colour.out);
    EXPECT_TRUE(lk::ReadFile(dir / "bare-avg.fit") == colour.map);
    r = RunProgram("levelmap", {"--cfa=GRBG", "wrong.fit"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(lk::ReadFile(dir / "wrong-avg.fit") == colour.map);
    // With the pattern given, cards that could not be understood do not stop the run.
    r = RunProgram("levelmap", {"--cfa=GRBG", "odd.fit"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(lk::ReadFile(dir / "odd-avg.fit") == colour.map);

    // A monochrome flat, or --cfa=none, gives levelmap's own map and lines.
    const lk::RunResult plain = RunProgram("levelmap", {"bare.fit"}, dir.path());
    // Kept in memory because the runs in the loop write to the same bare-avg.fit.
    const std::string plain_map = lk::ReadFile(dir / "bare-avg.fit");
    EXPECT_EQ(plain.status, 0);
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--cfa", "bare.fit"}, {"--cfa=none", "bare.fit"}}) {
        r = RunProgram("levelmap", args, dir.path());
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, plain.out) << args[0];
        EXPECT_TRUE(lk::ReadFile(dir / "bare-avg.fit") == plain_map) << args[0];
    }
    r = RunProgram("levelmap", {"--cfa=none", "wrong.fit"}, dir.path());
    // The expected output is the first line of the plain run, the overall average, followed by the
    // other file name: with none there are no lines for single channels, although the cards name a
    // pattern.
    EXPECT_EQ(r.out, plain.out.substr(0, plain.out.find('\n') + 1) + "Writing wrong-avg.fit\n");

    // What names no pattern is refused, and no map is written.
    struct Bad {
        // An empty value after --cfa= is an unknown pattern and not the same as plain --cfa, and
        // --cfax is no option at all. levelmap's complaints are expected on standard output.
        std::vector<std::string> args;
        std::string out;
    } bad[] = {
        {{"--cfa=RGB", "bare.fit"}, "Unknown colour pattern 'RGB' (RGGB, BGGR, GRBG, GBRG or none)\n"},
        {{"--cfa=", "bare.fit"}, "Unknown colour pattern '' (RGGB, BGGR, GRBG, GBRG or none)\n"},
        {{"--cfa", "odd.fit"},
         "odd.fit: BAYERPAT 'CYGM' is not a colour pattern (RGGB, BGGR, GRBG, GBRG or NONE); --cfa=PATTERN gives "
         "the pattern\n"},
        {{"--cfax", "bare.fit"}, "Usage: levelmap image.fit\n"},
    };
    for (const Bad &b : bad) {
        // A fresh directory for each case: the outer one already holds maps from the runs above,
        // which would defeat the checks that none was written.
        lk::TempDir clean;
        lk::WriteFile(clean / "bare.fit", lk::ColourFits(s.w, s.h, stored, {}));
        lk::WriteFile(clean / "odd.fit", lk::ColourFits(s.w, s.h, stored, lk::PatternCards("CYGM")));
        r = RunProgram("levelmap", b.args, clean.path());
        EXPECT_EQ(r.status, 1) << b.args[0];
        EXPECT_EQ(r.out, b.out);
        EXPECT_FALSE(std::filesystem::exists(clean / "bare-avg.fit")) << b.args[0];
        EXPECT_FALSE(std::filesystem::exists(clean / "odd-avg.fit")) << b.args[0];
    }
}

TEST(LevelmapCfa, PatternCardAfterTheFirstHeaderBlock)
{
    const lk::ColourSensor s = Sensor(24, 18, "GBRG");
    const std::vector<int> stored = lk::ColourStored(s);
    const Expected want = ReferenceMap(s, stored, "flat-avg.fit");
    // A capture program's many cards put BAYERPAT in the second block.
    std::vector<std::string> cards;
    // A FITS block is 2880 bytes, or 36 cards of 80, so 40 fillers push BAYERPAT past the first
    // block whatever else the header holds.
    for (int i = 0; i < 40; i++)
        cards.push_back(lk::Card("NOTE" + std::to_string(i), "'filler'"));
    cards.push_back(lk::Card("BAYERPAT", "'GBRG'"));
    lk::TempDir dir;
    lk::WriteFile(dir / "flat.fit", lk::ColourFits(s.w, s.h, stored, cards));
    lk::RunResult r = RunProgram("levelmap", {"--cfa", "flat.fit"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want.out);
    EXPECT_TRUE(lk::ReadFile(dir / "flat-avg.fit") == want.map);
}

// ------------------------------------------------------------ a colour night

// A frame as saved: its values in buffer order (top row first).
std::vector<double> Loaded(const std::string &path, int *w, int *h)
{
    char why[256];
    Image *img = load_fits_frame(path.c_str(), FITS_VALUES_AS_STORED, nullptr, nullptr, why, sizeof why);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. On failure the
    // caller gets an empty vector, and w and h keep what they had.
    EXPECT_NE(img, nullptr) << path << ": " << why;
    std::vector<double> v;
    if (!img)
        return v;
    *w = img->width;
    *h = img->height;
    const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
    // The values are copied and widened to double here, because the image is destroyed before they
    // are returned.
    v.assign(px, px + static_cast<size_t>(img->width) * img->height);
    DestroyImage(img);
    return v;
}

// A channel's mean over a square of 2 x 2 cells around stored pixel
// (x0, y0) and the cells next to it.
double ChannelNear(const std::vector<double> &buffer, const lk::ColourSensor &s, int channel, int x0, int y0)
{
    double sum = 0;
    int count = 0;
    // A window of 7 x 7 pixels, wide enough to hold several pixels of each channel whatever the
    // parity of its centre.
    for (int y = y0 - 3; y <= y0 + 3; y++)
        for (int x = x0 - 3; x <= x0 + 3; x++) {
            // Skips what lies outside the frame and what belongs to another channel, so the point
            // must be near enough to the frame for some pixels to remain; the mean divides by
            // their count.
            if (x < 0 || y < 0 || x >= s.w || y >= s.h || lk::ColourOf(s.cell, x, y) != channel)
                continue;
            // From stored coordinates to the buffer, whose first row is the last stored one.
            const size_t k = static_cast<size_t>(s.h - 1 - y) * s.w + x;
            if (k < 2)
                continue;  // the writer's markers
            sum += buffer[k];
            count++;
        }
    return sum / count;
}

struct Balance {
    double corner_to_centre[3];  // each channel's level at a corner over the centre's
    double to_green[3];          // each channel's level over green's, at the centre
};
Balance Measure(const std::vector<double> &buffer, const lk::ColourSensor &s)
{
    Balance b;
    // Stored pixel (w / 2, h / 2) serves for each channel; the window around it finds that
    // channel's pixels wherever they sit in the cell.
    const double centre[3] = {ChannelNear(buffer, s, 0, s.w / 2, s.h / 2), ChannelNear(buffer, s, 1, s.w / 2, s.h / 2),
                              ChannelNear(buffer, s, 2, s.w / 2, s.h / 2)};
    for (int c = 0; c < 3; c++) {
        // With its centre at (w - 4, 3) the 7 x 7 window spans columns w - 7 to w - 1 and rows 0
        // to 6, so it just fits in the corner, at the far end of the buffer from the two markers.
        b.corner_to_centre[c] = ChannelNear(buffer, s, c, s.w - 4, 3) / centre[c];
        // Green over itself is 1, so only the red and blue entries say something about colour.
        b.to_green[c] = centre[c] / centre[1];
    }
    return b;
}

TEST(ColourNight, LevelmapCfaAndLevelfixFlattenEveryChannelAndKeepTheColour)
{
    for (const PatternCase &c : PatternCases()) {
        SCOPED_TRACE(c.what);
        // Frames twice as large in each direction, an even factor that would hide odd sizes, keep
        // the measuring window small beside the vignetting.
        lk::ColourSensor s = Sensor(c.w * 2, c.h * 2, c.cell);
        lk::TempDir dir;
        lk::WriteFile(dir / "flat.fit", lk::ColourFits(s.w, s.h, lk::ColourStored(s), c.cards));
        // The sky of a light has another colour than the flat's panel.
        lk::ColourSensor sky = s;
        // Only the responses change; size, cell and vignetting stay those of the flat, so a right
        // map removes the fall-off completely.
        sky.response[0] = 30000;
        sky.response[1] = 36000;
        sky.response[2] = 9000;
        lk::WriteFile(dir / "light.fit", lk::ColourFits(s.w, s.h, lk::ColourStored(sky), c.cards));
        // levelfix reads the flat-avg.fit that levelmap has just written, so a failure here ends
        // the test instead of causing misleading ones later.
        ASSERT_EQ(RunProgram("levelmap", {"--cfa", "flat.fit"}, dir.path()).status, 0);
        ASSERT_EQ(RunProgram("levelfix", {"flat-avg.fit", "light.fit", "light-cfa.fit"}, dir.path()).status, 0);
        int w = 0, h = 0;
        const Balance before = Measure(Loaded(dir / "light.fit", &w, &h), s);
        const Balance after = Measure(Loaded(dir / "light-cfa.fit", &w, &h), s);
        for (int ch = 0; ch < 3; ch++) {
            // Shows that the light has a fall-off to remove; without it the next check would pass
            // on an untouched frame.
            EXPECT_LT(before.corner_to_centre[ch], 0.75) << ch;
            EXPECT_NEAR(after.corner_to_centre[ch], 1.0, 0.01) << ch;
            // A gain taken from its own channel's mean averages about 1 in that channel, so the
            // ratios between channels stay as the sky gave them.
            EXPECT_NEAR(after.to_green[ch], before.to_green[ch], 0.003) << ch;
        }
        // The map of one mean turns the flat's colour into every light's.
        ASSERT_EQ(RunProgram("levelmap", {"flat.fit"}, dir.path()).status, 0);
        // flat-avg.fit has been overwritten with the map of one mean. light-cfa.fit was made
        // before that and goes unaffected.
        ASSERT_EQ(RunProgram("levelfix", {"flat-avg.fit", "light.fit", "light-mono.fit"}, dir.path()).status, 0);
        const Balance mono = Measure(Loaded(dir / "light-mono.fit", &w, &h), s);
        // The sky's red over green is 30000 / 36000 = 0.83. One mean multiplies it by the flat's
        // green over red, 44000 / 21000 = 2.10, which gives about 1.75, far beyond the margin.
        EXPECT_GT(std::fabs(mono.to_green[0] - before.to_green[0]), 0.3);
    }
}

// ------------------------------------------------------------ master flats

// The cards a frame's header holds, as 80-byte strings, and its values in
// buffer order.
std::vector<std::string> CardsOf(const std::string &path)
{
    char why[256], *cards = nullptr;
    int n = 0;
    Image *img = load_fits_frame(path.c_str(), FITS_VALUES_AS_STORED, &cards, &n, why, sizeof why);
    EXPECT_NE(img, nullptr) << why;
    DestroyImage(img);
    std::vector<std::string> out;
    // The cards come back as one run of text without separators or terminators, so they are cut by
    // width.
    for (int i = 0; i < n; i++)
        out.emplace_back(cards + 80 * i, 80);
    // The caller owns the card text and releases it with free, after the copies are made.
    free(cards);
    return out;
}

// Compares the full 80 bytes, so a card that was reformatted or given another comment counts as
// missing.
bool HasCard(const std::vector<std::string> &cards, const std::string &card)
{
    for (const auto &c : cards)
        if (c == card)
            return true;
    return false;
}

// Dusk flats: the sky reddens and darkens from one flat to the next, and
// each has a little noise of its own.
std::vector<std::vector<int>> DuskFlats(const lk::ColourSensor &s)
{
    // One row for each flat, one factor for each channel. The channels change by different
    // amounts, so no single factor for a flat could bring its three levels into line. The highest
    // level, 44000 * 1.2 at most, stays below 65535.
    const double tint[4][3] = {{1.0, 1.0, 1.0}, {1.25, 0.9, 0.7}, {1.5, 0.8, 0.5}, {0.9, 1.1, 1.2}};
    std::vector<std::vector<int>> flats;
    for (int j = 0; j < 4; j++) {
        // Works on a copy; the tints multiply the original responses each time and do not build up
        // from flat to flat.
        lk::ColourSensor f = s;
        for (int c = 0; c < 3; c++)
            f.response[c] *= tint[j][c];
        std::vector<int> v = lk::ColourStored(f);
        // The noise depends only on the pixel's index and the flat's number, so each run gets the
        // same frames. The remainder of 61, less 30, lies between -30 and 30.
        for (size_t i = 0; i < v.size(); i++)
            v[i] += static_cast<int>((i * 2654435761u + static_cast<unsigned>(j) * 40503u) >> 20) % 61 - 30;
        flats.push_back(v);
    }
    return flats;
}

// The master a median of colour flats gives, each flat's channel scaled
// to that channel's level over the flats (the mean of their channel means,
// over every pixel); in buffer order.
// `round`: rounded and clamped as a 16-bit master holds it, else as the
// float the float master holds.
std::vector<double> ReferenceMaster(const lk::ColourSensor &s, const std::vector<std::vector<double>> &flats, bool round)
{
    const size_t n = static_cast<size_t>(s.w) * s.h, nf = flats.size();
    // The flats come in stored order and the master is returned in buffer order, so each read goes
    // through this flip.
    auto stored_of = [&](size_t k) { return static_cast<size_t>(s.h - 1 - static_cast<int>(k / s.w)) * s.w + k % s.w; };
    auto channel = [&](size_t k) { return lk::ColourOf(s.cell, static_cast<int>(k % s.w), s.h - 1 - static_cast<int>(k / s.w)); };
    // Laid out as three channels for each flat: entry j * 3 + c belongs to flat j and channel c.
    // It holds sums first and means after the division below.
    std::vector<double> level(nf * 3, 0);
    double count[3] = {0, 0, 0};
    // Counts pixels 0 and 1 as well, unlike ReferenceMap, which leaves them out.
    for (size_t k = 0; k < n; k++) {
        count[channel(k)]++;
        for (size_t j = 0; j < nf; j++)
            level[j * 3 + channel(k)] += flats[j][stored_of(k)];
    }
    std::vector<double> scale(nf * 3);
    // The first inner loop turns sums into means in place while adding them up; it has to finish
    // before the scales are taken from the total. Red levels of 100, 125, 150 and 90 average
    // 116.25, so the second flat's red is scaled by 116.25 / 125 = 0.93.
    for (int c = 0; c < 3; c++) {
        double total = 0;
        for (size_t j = 0; j < nf; j++)
            total += level[j * 3 + c] /= count[c];
        for (size_t j = 0; j < nf; j++)
            scale[j * 3 + c] = total / static_cast<double>(nf) / level[j * 3 + c];
    }
    std::vector<double> master(n);
    for (size_t k = 0; k < n; k++) {
        std::vector<double> v;
        for (size_t j = 0; j < nf; j++)
            v.push_back(flats[j][stored_of(k)] * scale[j * 3 + channel(k)]);
        std::sort(v.begin(), v.end());
        // An even number of flats takes the mean of the two middle values; with four, those are
        // v[1] and v[2] after sorting.
        const double m = nf % 2 ? v[nf / 2] : (v[nf / 2 - 1] + v[nf / 2]) / 2;
        // The tests compare masters for exact equality, so the last step matters: nearest whole
        // number within 0 to 65535 for a 16-bit master, the nearest float otherwise.
        master[k] = round ? std::min(65535.0, std::max(0.0, std::round(m))) : static_cast<float>(m);
    }
    return master;
}

// For 16-bit flats: widens them, uses the calculation above with rounding, and returns integers.
// Nothing is lost on the way back, as the values are already whole and in range.
std::vector<int> ReferenceMaster(const lk::ColourSensor &s, const std::vector<std::vector<int>> &flats)
{
    std::vector<std::vector<double>> values;
    for (const auto &f : flats)
        values.emplace_back(f.begin(), f.end());
    const std::vector<double> m = ReferenceMaster(s, values, true);
    return std::vector<int>(m.begin(), m.end());
}

TEST(LevelstackCfa, ColourFlatsAreScaledChannelByChannel)
{
    for (const PatternCase &c : PatternCases()) {
        SCOPED_TRACE(c.what);
        const lk::ColourSensor s = Sensor(c.w, c.h, c.cell);
        const std::vector<std::vector<int>> flats = DuskFlats(s);
        lk::TempDir dir;
        std::vector<std::string> cards = c.cards;
        // One card that is not about the pattern itself, to be found again in the master with the
        // others.
        cards.push_back(lk::Card("ROWORDER", "'BOTTOM-UP'"));
        std::vector<std::string> args = {"-o", "master.fit"};
        for (size_t j = 0; j < flats.size(); j++) {
            const std::string name = "flat" + std::to_string(j) + ".fit";
            lk::WriteFile(dir / name, lk::ColourFits(s.w, s.h, flats[j], cards));
            args.push_back(name);
        }
        const lk::RunResult r = RunProgram("levelstack", args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        // The per-file line starts its means with R, which shows that the flat was taken as a
        // colour one.
        EXPECT_NE(r.out.find("flat1.fit: " + std::to_string(s.w) + " x " + std::to_string(s.h) + ", mean R "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("by median, scaled channel by channel: mean level"), std::string::npos) << r.out;
        // Read back as 16-bit values in the order of the reference, top row first, so the two can
        // be compared index by index.
        const std::vector<double> got = lk::FrameValues(dir / "master.fit", FRAME_U16);
        const std::vector<int> want = ReferenceMaster(s, flats);
        ASSERT_EQ(got.size(), want.size());
        // Counts the differing pixels and checks once, so a wrong master gives one failure and not
        // one for each pixel.
        size_t differ = 0;
        for (size_t k = 0; k < want.size(); k++)
            differ += got[k] != want[k];
        EXPECT_EQ(differ, 0u);
        // The master keeps the mosaic's cards.
        const std::vector<std::string> master_cards = CardsOf(dir / "master.fit");
        for (const std::string &card : cards)
            EXPECT_TRUE(HasCard(master_cards, card)) << card;
    }
}

// Float colour flats (a quarter ADU above the 16-bit ones), among them a
// tile-compressed 16-bit one and a gzipped float one: a float master,
// each channel scaled to its own level over every pixel, the median
// unrounded.
TEST(LevelstackCfa, FloatAndCompressedColourFlats)
{
    // Where fpack or gzip is missing the same flats are used uncompressed, so the test still runs
    // and expects the same master.
    const bool compressed = lk::Succeeds("command -v fpack") && lk::Succeeds("command -v gzip");
    // One even height without offsets and one odd height with both offsets, taken by index from
    // the list.
    for (const PatternCase &c : {PatternCases()[0], PatternCases()[8]}) {
        SCOPED_TRACE(c.what);
        const lk::ColourSensor s = Sensor(c.w, c.h, c.cell);
        const std::vector<std::vector<int>> dusk = DuskFlats(s);
        std::vector<std::vector<double>> flats;
        lk::TempDir dir;
        std::string cards;
        for (const std::string &card : c.cards)
            cards += card;
        std::vector<std::string> args = {"-o", "master.fits"};
        for (size_t j = 0; j < dusk.size(); j++) {
            std::string name = "flat" + std::to_string(j) + ".fits";
            if (j == 2) {  // 16-bit
                flats.emplace_back(dusk[j].begin(), dusk[j].end());
                lk::WriteFile(dir / name, lk::ColourFits(s.w, s.h, dusk[j], c.cards));
            } else {
                // Adding a quarter is exact in a float for values of this size, so the reference
                // and the program start from the same numbers.
                std::vector<float> v(dusk[j].size());
                for (size_t i = 0; i < v.size(); i++)
                    v[i] = static_cast<float>(dusk[j][i]) + 0.25f;
                flats.emplace_back(v.begin(), v.end());
                FrameWriteOptions o;
                frame_default_write_options(&o);
                // The values are in stored order here. Under the default the writer would take the
                // first row as the top one and the mosaic would end up flipped.
                o.row_order = FRAME_ROWS_FILE_ORDER;
                char why[256];
                ASSERT_EQ(frame_write((dir / name).c_str(), s.w, s.h, FRAME_F32, v.data(), cards.data(),
                                      static_cast<int>(c.cards.size()), &o, why, sizeof why),
                          1)
                    << why;
            }
            if (compressed && j == 2) {
                // With -D fpack deletes its input, and gzip replaces its own, so only the
                // compressed file is left and the name in the argument list has to follow.
                ASSERT_TRUE(lk::Succeeds("cd '" + dir.path() + "' && fpack -D " + name));
                name += ".fz";
            } else if (compressed && j == 3) {
                ASSERT_TRUE(lk::Succeeds("cd '" + dir.path() + "' && gzip " + name));
                name += ".gz";
            }
            args.push_back(name);
        }
        const lk::RunResult r = RunProgram("levelstack", args, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("by median, scaled channel by channel: mean level"), std::string::npos) << r.out;
        // A single float flat is enough to make the master float, although flat 2 has 16 bits.
        EXPECT_NE(r.out.find(", float master\n"), std::string::npos) << r.out;
        char why[256];
        FrameInfo *f = frame_open((dir / "master.fits").c_str(), nullptr, why, sizeof why);
        ASSERT_NE(f, nullptr) << why;
        EXPECT_EQ(f->native_type, FRAME_F32);
        std::vector<float> got(f->width * f->height);
        ASSERT_EQ(frame_read(f, FRAME_F32, got.data(), why, sizeof why), 1) << why;
        // Copied out while the frame is open, because the text is reached through the descriptor
        // that frame_close ends.
        std::vector<std::string> master_cards;
        for (int i = 0; i < f->ncards; i++)
            master_cards.emplace_back(f->cards + 80 * i, 80);
        frame_close(f);
        const std::vector<double> want = ReferenceMaster(s, flats, false);
        ASSERT_EQ(got.size(), want.size());
        size_t differ = 0;
        // `want` holds float values widened to double, so an exact comparison is right.
        for (size_t k = 0; k < want.size(); k++)
            differ += got[k] != want[k];
        EXPECT_EQ(differ, 0u);
        for (const std::string &card : c.cards)
            EXPECT_TRUE(HasCard(master_cards, card)) << card;
    }
}

TEST(LevelstackCfa, PatternFromTheOptionAndFlatsThatDisagree)
{
    const lk::ColourSensor s = Sensor(30, 20, "BGGR");
    const std::vector<std::vector<int>> flats = DuskFlats(s);
    lk::TempDir dir;
    for (size_t j = 0; j < flats.size(); j++) {
        // Two sets with the same pixels, without and with cards, so any difference between masters
        // comes from the pattern alone.
        lk::WriteFile(dir / ("bare" + std::to_string(j) + ".fit"), lk::ColourFits(s.w, s.h, flats[j], {}));
        lk::WriteFile(dir / ("card" + std::to_string(j) + ".fit"),
                      lk::ColourFits(s.w, s.h, flats[j], lk::PatternCards("BGGR")));
    }
    // Card-less flats with --cfa give the master their cards would.
    ASSERT_EQ(RunProgram("levelstack", {"-o", "a.fit", "card0.fit", "card1.fit", "card2.fit"}, dir.path()).status, 0);
    ASSERT_EQ(RunProgram("levelstack", {"--cfa", "bggr", "-o", "b.fit", "bare0.fit", "bare1.fit", "bare2.fit"}, dir.path())
                  .status,
              0);
    int w, h;
    EXPECT_TRUE(Loaded(dir / "a.fit", &w, &h) == Loaded(dir / "b.fit", &w, &h));
    // --cfa none scales them as one, as without cards.
    ASSERT_EQ(RunProgram("levelstack", {"--cfa", "none", "-o", "c.fit", "card0.fit", "card1.fit", "card2.fit"}, dir.path())
                  .status,
              0);
    ASSERT_EQ(RunProgram("levelstack", {"-o", "d.fit", "bare0.fit", "bare1.fit", "bare2.fit"}, dir.path()).status, 0);
    EXPECT_TRUE(Loaded(dir / "c.fit", &w, &h) == Loaded(dir / "d.fit", &w, &h));
    // The two ways of scaling must give different masters, or the equalities above would prove
    // nothing.
    EXPECT_FALSE(Loaded(dir / "c.fit", &w, &h) == Loaded(dir / "a.fit", &w, &h));

    // BGGR shifted by one column reads GB, then RG. The cards name the same pattern as the first
    // flat, but the effective one is GBRG, and that is what the message reports.
    lk::WriteFile(dir / "other.fit", lk::ColourFits(s.w, s.h, flats[3], lk::PatternCards("BGGR", "1")));
    lk::WriteFile(dir / "odd.fit", lk::ColourFits(s.w, s.h, flats[3], lk::PatternCards("RGBW")));
    // A flat without cards next to a colour one also counts as disagreeing, under the name NONE.
    // levelstack's complaints go to standard error.
    struct Bad {
        std::vector<std::string> args;
        std::string err;
    } bad[] = {
        {{"-o", "e.fit", "card0.fit", "other.fit"}, "levelstack: other.fit: colour pattern GBRG, not the first flat's BGGR\n"},
        {{"-o", "e.fit", "card0.fit", "bare1.fit"}, "levelstack: bare1.fit: colour pattern NONE, not the first flat's BGGR\n"},
        {{"-o", "e.fit", "odd.fit", "card1.fit"},
         "levelstack: odd.fit: BAYERPAT 'RGBW' is not a colour pattern (RGGB, BGGR, GRBG, GBRG or NONE); --cfa gives "
         "the pattern\n"},
    };
    for (const Bad &b : bad) {
        const lk::RunResult r = RunProgram("levelstack", b.args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, b.err);
        // The loop has to come before the successful run below, which writes e.fit itself.
        EXPECT_FALSE(std::filesystem::exists(dir / "e.fit"));
    }
    // The pattern given wins over cards that disagree.
    EXPECT_EQ(RunProgram("levelstack", {"--cfa", "BGGR", "-o", "e.fit", "card0.fit", "other.fit", "odd.fit"}, dir.path())
                  .status,
              0);
    const lk::RunResult r = RunProgram("levelstack", {"--cfa", "RGB", "-o", "f.fit", "card0.fit", "card1.fit"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // Only the first line is compared, as more text may follow it. If no newline is printed the
    // substring is empty and the check fails.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "levelstack: unknown colour pattern 'RGB' (RGGB, BGGR, GRBG, GBRG or none)\n");
}

// ------------------------------------------------------------ levelbatch

// The light of a night: its sky of another colour than the flat's panel.
lk::ColourSensor Sky(const lk::ColourSensor &s)
{
    // A copy with the size, cell and vignetting of the flat's sensor; only the responses differ.
    lk::ColourSensor sky = s;
    sky.response[0] = 30000;
    sky.response[1] = 36000;
    sky.response[2] = 9000;
    return sky;
}

// What levelbatch --flat writes for frames read as stored, in buffer order:
// each pixel's (light - dark, at least 0) times its channel's mean over
// every pixel of the flat divided by the pixel, truncated to 16 bits.
std::vector<double> AsStored(const lk::ColourSensor &s, const std::vector<int> &flat, const std::vector<int> &light,
                             const std::vector<int> &dark)
{
    const size_t n = static_cast<size_t>(s.w) * s.h;
    auto stored_of = [&](size_t k) { return static_cast<size_t>(s.h - 1 - static_cast<int>(k / s.w)) * s.w + k % s.w; };
    auto channel = [&](size_t k) { return lk::ColourOf(s.cell, static_cast<int>(k % s.w), s.h - 1 - static_cast<int>(k / s.w)); };
    double sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
    // The means include pixels 0 and 1, because frames read as stored carry no markers.
    for (size_t k = 0; k < n; k++) {
        sum[channel(k)] += flat[stored_of(k)];
        count[channel(k)]++;
    }
    std::vector<double> want(n);
    for (size_t k = 0; k < n; k++) {
        const int f = flat[stored_of(k)];
        // The dark goes off before the gain is applied, and a pixel darker than its dark becomes 0
        // instead of negative. An empty dark means none was used.
        const int v = std::max(0, light[stored_of(k)] - (dark.empty() ? 0 : dark[stored_of(k)]));
        // A flat pixel of 0 gets gain 1. The order of the divisions counts, because a difference
        // in the last bit can become a whole unit when the product is truncated.
        const double gain = f ? sum[channel(k)] / count[channel(k)] / f : 1.0;
        // Limited to the 16-bit range before the cast, which then drops the fraction. A light of
        // 30000 with dark 800, on a flat pixel of 16000 in a channel of mean 20000, gives 29200 *
        // 1.25 = 36500.
        want[k] = static_cast<int>(std::min(65535.0, std::max(0.0, v * gain)));
    }
    return want;
}

TEST(LevelbatchCfa, FlatGivesLevelmapCfaAndLevelfixAndKeepsTheMosaicCards)
{
    for (const PatternCase &c : PatternCases()) {
        SCOPED_TRACE(c.what);
        const lk::ColourSensor s = Sensor(c.w * 2, c.h * 2, c.cell);
        lk::TempDir dir;
        std::vector<std::string> cards = c.cards;
        // TOP-DOWN does not change how the mosaic is read: the references still count the cell
        // from the first stored pixel.
        cards.push_back(lk::Card("ROWORDER", "'TOP-DOWN'"));
        cards.push_back(lk::Card("EXPTIME", "30.0"));
        lk::WriteFile(dir / "flat.fit", lk::ColourFits(s.w, s.h, lk::ColourStored(s), cards));
        lk::WriteFile(dir / "light.fit", lk::ColourFits(s.w, s.h, lk::ColourStored(Sky(s)), cards));
        ASSERT_EQ(RunProgram("levelmap", {"--cfa", "flat.fit"}, dir.path()).status, 0);
        ASSERT_EQ(RunProgram("levelfix", {"flat-avg.fit", "light.fit", "fixed.fit"}, dir.path()).status, 0);
        // With --bare, one levelbatch run must give the very bytes of levelmap --cfa followed by
        // levelfix. Here "bare" is the output directory.
        lk::RunResult r = RunProgram("levelbatch", {"--flat", "--bare", "flat.fit", "bare", "light.fit"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(lk::ReadFile(dir / "bare/light.fit") == lk::ReadFile(dir / "fixed.fit"));

        // A second directory, so that this result is not mixed with the --bare one of the same
        // file name.
        r = RunProgram("levelbatch", {"--flat", "flat.fit", "out", "light.fit"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        int w = 0, h = 0;
        const std::vector<double> out = Loaded(dir / "out/light.fit", &w, &h);
        // Without --bare the frames are read as stored, every pixel alike.
        const std::vector<double> want = AsStored(s, lk::ColourStored(s), lk::ColourStored(Sky(s)), {});
        ASSERT_EQ(out.size(), want.size());
        // (Loaded clears pixels 0 and 1, as the library's loader does.)
        for (size_t k = 2; k < out.size(); k++)
            ASSERT_EQ(out[k], want[k]) << k;
        // The exact comparison above follows the reference formula; this one checks that the
        // formula flattens the frame and keeps its colour.
        const Balance before = Measure(Loaded(dir / "light.fit", &w, &h), s), after = Measure(out, s);
        for (int ch = 0; ch < 3; ch++) {
            EXPECT_NEAR(after.corner_to_centre[ch], 1.0, 0.01) << ch;
            EXPECT_NEAR(after.to_green[ch], before.to_green[ch], 0.003) << ch;
        }
        const std::vector<std::string> kept = CardsOf(dir / "out/light.fit");
        for (const std::string &card : cards)
            EXPECT_TRUE(HasCard(kept, card)) << card;
    }
}

TEST(LevelbatchCfa, DarkThenChannelGains)
{
    // An odd width, so the channel at the start of a row cannot be had from the buffer index
    // alone.
    const lk::ColourSensor s = Sensor(37, 26, "GBRG");
    lk::TempDir dir;
    const std::vector<int> flat = lk::ColourStored(s), light = lk::ColourStored(Sky(s));
    // Levels from 800 to 1199, with 40000 more on every 97th pixel. Those exceed the brightest
    // light, about 36000, so the subtraction has to stop at 0 there.
    std::vector<int> dark(light.size());
    for (size_t i = 0; i < dark.size(); i++)
        dark[i] = 800 + static_cast<int>(i * 7919 % 400) + (i % 97 == 0 ? 40000 : 0);
    lk::WriteFile(dir / "flat.fit", lk::ColourFits(s.w, s.h, flat, lk::PatternCards("GBRG")));
    // Neither light nor dark has pattern cards, so the channels have to come from the flat's.
    lk::WriteFile(dir / "light.fit", lk::ColourFits(s.w, s.h, light, {}));
    lk::WriteFile(dir / "dark.fit", lk::ColourFits(s.w, s.h, dark, {}));
    const lk::RunResult r = RunProgram("levelbatch", {"--flat", "-d", "dark.fit", "flat.fit", "out", "light.fit"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    int w = 0, h = 0;
    const std::vector<double> got = Loaded(dir / "out/light.fit", &w, &h), want = AsStored(s, flat, light, dark);
    ASSERT_EQ(got.size(), want.size());
    size_t differ = 0;
    // (Loaded clears pixels 0 and 1, as the library's loader does.)
    for (size_t k = 2; k < got.size(); k++)
        differ += got[k] != want[k];
    EXPECT_EQ(differ, 0u);
}

TEST(LevelbatchCfa, PatternFromTheOption)
{
    const lk::ColourSensor s = Sensor(30, 22, "RGGB");
    lk::TempDir dir;
    lk::WriteFile(dir / "card.fit", lk::ColourFits(s.w, s.h, lk::ColourStored(s), lk::PatternCards("RGGB")));
    lk::WriteFile(dir / "bare.fit", lk::ColourFits(s.w, s.h, lk::ColourStored(s), {}));
    lk::WriteFile(dir / "odd.fit", lk::ColourFits(s.w, s.h, lk::ColourStored(s), lk::PatternCards("RGGB", "0.5")));
    lk::WriteFile(dir / "light.fit", lk::ColourFits(s.w, s.h, lk::ColourStored(Sky(s)), {}));
    // Corrects the one light with the given arguments and returns the file's bytes. The runs write
    // to the same out/light.fit, so the content must be read before the next one.
    auto corrected = [&](const std::vector<std::string> &args) {
        std::vector<std::string> all = {"--flat", "--bare"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("out");
        all.push_back("light.fit");
        const lk::RunResult r = RunProgram("levelbatch", all, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return lk::ReadFile(dir / "out/light.fit");
    };
    const std::string colour = corrected({"card.fit"}), mono = corrected({"bare.fit"});
    // Colour and single-mean results must differ, or the comparisons below could not tell which
    // was used.
    EXPECT_NE(colour, mono);
    EXPECT_TRUE(corrected({"--cfa", "RGGB", "bare.fit"}) == colour);
    // The pattern given also replaces cards whose offset, half a pixel, would be refused.
    EXPECT_TRUE(corrected({"--cfa", "rggb", "odd.fit"}) == colour);
    EXPECT_TRUE(corrected({"--cfa", "none", "card.fit"}) == mono);

    lk::RunResult r = RunProgram("levelbatch", {"--flat", "odd.fit", "out2", "light.fit"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "levelbatch: odd.fit: XBAYROFF '0.5' is not a whole number of pixels; --cfa gives the pattern\n");
    // The flat's cards are checked before the output directory is made. "out2" is a new name
    // because "out" exists from the runs above.
    EXPECT_FALSE(std::filesystem::exists(dir / "out2"));
    r = RunProgram("levelbatch", {"--cfa", "GRGB", "--flat", "card.fit", "out2", "light.fit"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "levelbatch: unknown colour pattern 'GRGB' (RGGB, BGGR, GRBG, GBRG or none)\n");
}

TEST(LevelbatchCfa, HotRedPixelTakesItsRedNeighboursLevel)
{
    // A light of three channel levels, each rising across the frame, and
    // one red pixel (near stored column 10, row 8: FITS pixel 11, 9)
    // saturated.
    const int w = 24, h = 20, hx = 10, hy = 8;
    // A plane on top of each channel's base level, 37 a column and 11 a row, so the right
    // replacement can be worked out from the neighbours.
    auto level = [](const std::string &cell, int x, int y) {
        const int base[3] = {30000, 36000, 9000};
        return base[lk::ColourOf(cell, x, y)] + 37 * x + 11 * y;
    };
    // `same_colour` says whether the run can know the light's mosaic: from the flat, from the
    // light's own cards with offsets, or from --cfa. The four cells put red at each of the four
    // places.
    struct Case {
        const char *what;
        std::string cell;  // the light's mosaic, its hot pixel red
        std::vector<std::string> light_cards, args;
        bool same_colour;
    } cases[] = {
        {"colour flat", "RGGB", {}, {"--flat", "flat.fit"}, true},
        {"map, the light's cards", "GRBG", lk::PatternCards("GRBG"), {"map.fit"}, true},
        {"map, the light's cards shifted", "BGGR", lk::PatternCards("RGGB", "1", "1"), {"map.fit"}, true},
        {"map and --cfa", "GBRG", {}, {"--cfa", "GBRG", "map.fit"}, true},
        {"map, a monochrome light", "RGGB", {}, {"map.fit"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The red pixel of the cell from (hx, hy) is the hot one.
        int x0 = hx, y0 = hy;
        // Tries the four places of the cell and moves to the next while the current one is not
        // red. For BGGR, (10, 8) is blue and the search ends at (11, 9). Each pattern has a red
        // pixel, so it stops within the four.
        for (int k = 0; k < 4 && lk::ColourOf(c.cell, hx + k % 2, hy + k / 2) != 0; k++)
            x0 = hx + (k + 1) % 2, y0 = hy + (k + 1) / 2;
        std::vector<int> light;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                light.push_back(x == x0 && y == y0 ? 65535 : level(c.cell, x, y));
        lk::TempDir dir;
        // A flat of one level a channel gives every gain 1.
        std::vector<int> flat;
        // Levels of 20000, 40000 and 60000 for red, green and blue; each pixel equals its
        // channel's mean.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                flat.push_back(20000 * (1 + lk::ColourOf("RGGB", x, y)));
        lk::WriteFile(dir / "flat.fit", lk::ColourFits(w, h, flat, lk::PatternCards("RGGB")));
        // A uniform grey flat gives a map of ones, so in the map cases too the output differs from
        // the light only by the repair.
        lk::WriteFile(dir / "grey.fit", lk::ColourFits(w, h, std::vector<int>(static_cast<size_t>(w) * h, 30000), {}));
        ASSERT_EQ(RunProgram("levelmap", {"grey.fit"}, dir.path()).status, 0);
        std::rename((dir / "grey-avg.fit").c_str(), (dir / "map.fit").c_str());
        lk::WriteFile(dir / "light.fit", lk::ColourFits(w, h, light, c.light_cards));
        // The list counts columns and rows from 1 in stored order, so (10, 8) is written as "11
        // 9".
        lk::WriteFile(dir / "bad.txt", std::to_string(x0 + 1) + " " + std::to_string(y0 + 1) + "\n");
        std::vector<std::string> args = {"--bad-pixels", "bad.txt"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("out");
        args.push_back("light.fit");
        const lk::RunResult r = RunProgram("levelbatch", args, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        int gw = 0, gh = 0;
        const std::vector<double> got = Loaded(dir / "out/light.fit", &gw, &gh);
        ASSERT_EQ(got.size(), light.size());
        // The median of the 8 around it: of its colour two pixels away, or
        // the nearest 8 on a monochrome frame.
        const int step = c.same_colour ? 2 : 1;
        std::vector<int> around;
        for (int dy = -step; dy <= step; dy += step)
            for (int dx = -step; dx <= step; dx += step)
                if (dx || dy)
                    around.push_back(level(c.cell, x0 + dx, y0 + dy));
        std::sort(around.begin(), around.end());
        // With eight values the median is the mean of the fourth and fifth. On the plane,
        // neighbours two pixels away differ by 22, 52, 74 and 96 either way, so the middle pair,
        // -22 and +22, gives the pixel's own level back.
        const int want = (around[3] + around[4]) / 2;
        EXPECT_EQ(got[static_cast<size_t>(h - 1 - y0) * w + x0], want);
        // Not for the monochrome case: there the eight are four greens and four blues, and the
        // median falls between them, at about 22960, far from red.
        if (c.same_colour) {
            EXPECT_EQ(lk::ColourOf(c.cell, x0, y0), 0);
            EXPECT_NEAR(want, level(c.cell, x0, y0), 100);
        }
        // Its neighbours are as they were.
        EXPECT_EQ(got[static_cast<size_t>(h - 1 - y0) * w + x0 + 1], level(c.cell, x0 + 1, y0));
    }
}

// ------------------------------------------------------------ levelview

// The numbers after each of `words` in a line.
std::vector<double> NumbersAfter(const std::string &line, const std::vector<std::string> &words)
{
    std::vector<double> v;
    // Each search starts where the last word ended, so the words must be given in the order in
    // which the line has them.
    size_t at = 0;
    for (const std::string &w : words) {
        at = line.find(w, at);
        // An empty result fails the callers' size checks, so a missing figure cannot pass for a
        // number.
        if (at == std::string::npos)
            return {};
        at += w.size();
        // strtod skips leading blanks and stops at the first character that is not part of a
        // number, such as a comma or a percent sign.
        v.push_back(strtod(line.c_str() + at, nullptr));
    }
    return v;
}

std::string LineStarting(const std::string &text, const std::string &start)
{
    // Steps from line start to line start, so text in the middle of a line does not match. The
    // result has no newline, and the last line may lack one.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, start.size(), start) == 0)
            return text.substr(at, end - at);
        at = end + 1;
    }
    return "";
}

TEST(LevelviewCfa, FiguresPerChannelOfAColourFlatAndItsMap)
{
    const lk::ColourSensor s = Sensor(200, 150, "GRBG");
    lk::TempDir dir;
    // RGGB shifted by one column is the sensor's GRBG, so the figures are right only if the offset
    // is applied.
    lk::WriteFile(dir / "flat.fit", lk::ColourFits(s.w, s.h, lk::ColourStored(s), lk::PatternCards("RGGB", "1")));
    lk::WriteFile(dir / "bare.fit", lk::ColourFits(s.w, s.h, lk::ColourStored(s), {}));
    // Made without cards, bare-avg.fit is a map of one mean, and its gains still hold the
    // differences between the channels.
    ASSERT_EQ(RunProgram("levelmap", {"bare.fit"}, dir.path()).status, 0);
    const lk::RunResult from_flat = RunProgram("levelview", {"--flat", "flat.fit", "flat.bmp"}, dir.path());
    const lk::RunResult from_map = RunProgram("levelview", {"--cfa", "GRBG", "bare-avg.fit", "map.bmp"}, dir.path());
    const lk::RunResult mono = RunProgram("levelview", {"--flat", "bare.fit", "mono.bmp"}, dir.path());
    ASSERT_EQ(from_flat.status, 0) << from_flat.err;
    ASSERT_EQ(from_map.status, 0) << from_map.err;
    ASSERT_EQ(mono.status, 0) << mono.err;
    EXPECT_NE(LineStarting(from_flat.out, "Average R = "), "");
    EXPECT_EQ(LineStarting(mono.out, "Average R = "), "");
    EXPECT_EQ(LineStarting(mono.out, "Channel R"), "");

    // The light lost in the corners, 1 - 0.35 of the radius squared there,
    // is the same in each channel, seen from the flat or from a map of one
    // mean; and a colour flat's gains span only the vignetting.
    const double corner_r2 = [&] {
        // The mean of the squared radius over a block of a twentieth of each side, 10 x 7 pixels,
        // where the extreme corner counts as 1. It comes to about 0.916, so the loss expected
        // below is about 32 percent.
        double cx = (s.w - 1) / 2.0, cy = (s.h - 1) / 2.0, sum = 0;
        int n = 0;
        for (int y = 0; y < s.h / 20; y++)
            for (int x = 0; x < s.w / 20; x++, n++)
                sum += ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (cx * cx + cy * cy);
        return sum / n;
    }();
    for (const lk::RunResult *r : {&from_flat, &from_map}) {
        for (const char *channel : {"Channel R: ", "Channel G: ", "Channel B: "}) {
            const std::string line = LineStarting(r->out, channel);
            const std::vector<double> v = NumbersAfter(line, {"minimum ", "median ", "maximum ", "vignetting "});
            ASSERT_EQ(v.size(), 4u) << r->out;
            EXPECT_NEAR(v[3], 100 * 0.35 * corner_r2, 1.0) << line;
            if (r == &from_flat) {
                // Vignetting alone spans 1 / 0.65, about 1.54, which leaves some room below 1.7.
                EXPECT_LT(v[2] / v[0], 1.7) << line;
            }
        }
    }
    const std::vector<double> flat_gains = NumbersAfter(LineStarting(from_flat.out, "Gains: "), {"minimum ", "maximum "});
    const std::vector<double> mono_gains = NumbersAfter(LineStarting(mono.out, "Gains: "), {"minimum ", "maximum "});
    ASSERT_EQ(flat_gains.size(), 2u);
    ASSERT_EQ(mono_gains.size(), 2u);
    EXPECT_LT(flat_gains[1] / flat_gains[0], 1.7);
    // With one mean the channels add their own spread: 44000 / 13000 is about 3.4, times 1.54
    // about 5.2.
    EXPECT_GT(mono_gains[1] / mono_gains[0], 4.0);

    const lk::RunResult bad = RunProgram("levelview", {"--cfa", "RGBG", "bare-avg.fit", "x.bmp"}, dir.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err.substr(0, bad.err.find('\n') + 1),
              "levelview: unknown colour pattern 'RGBG' (RGGB, BGGR, GRBG, GBRG or none)\n");
    lk::WriteFile(dir / "odd.fit", lk::ColourFits(s.w, s.h, lk::ColourStored(s), lk::PatternCards("RGGB", "", "x")));
    const lk::RunResult odd = RunProgram("levelview", {"--flat", "odd.fit", "odd.bmp"}, dir.path());
    EXPECT_EQ(odd.status, 1);
    EXPECT_EQ(odd.err, "levelview: odd.fit: YBAYROFF 'x' is not a whole number of pixels; --cfa gives the pattern\n");
    // The refusal must come before a picture file is created.
    EXPECT_FALSE(std::filesystem::exists(dir / "odd.bmp"));
}

TEST(LevelviewCfa, FloatColourFlatThroughTheFrameReader)
{
    // A float flat (as stackers write masters), its mosaic counted from the
    // first stored pixel; written top row first, as the writer takes it.
    const lk::ColourSensor s = Sensor(120, 90, "GBRG");
    const std::vector<int> stored = lk::ColourStored(s);
    std::vector<float> top(stored.size());
    // Flips the rows, as the writer gets null options below and then takes the first row as the
    // top one. The cell still counts from the first stored pixel after writing.
    for (int r = 0; r < s.h; r++)
        for (int x = 0; x < s.w; x++)
            top[static_cast<size_t>(r) * s.w + x] = static_cast<float>(stored[static_cast<size_t>(s.h - 1 - r) * s.w + x]) + 0.25f;
    lk::TempDir dir;
    // The same pixels twice, with and without the cards, so that cards and --cfa can be compared
    // on equal data.
    for (const auto &[name, cards] : {std::pair<std::string, std::vector<std::string>>{"card.fits", lk::PatternCards("GBRG")},
                                      {"bare.fits", {}}}) {
        std::string joined;
        for (const auto &c : cards)
            joined += c;
        char why[256];
        ASSERT_EQ(frame_write((dir / name).c_str(), s.w, s.h, FRAME_F32, top.data(), joined.data(),
                              static_cast<int>(cards.size()), nullptr, why, sizeof why),
                  1)
            << why;
    }
    const lk::RunResult colour = RunProgram("levelview", {"--flat", "card.fits", "card.bmp"}, dir.path());
    const lk::RunResult given = RunProgram("levelview", {"--flat", "--cfa", "GBRG", "bare.fits", "bare.bmp"}, dir.path());
    const lk::RunResult mono = RunProgram("levelview", {"--flat", "bare.fits", "mono.bmp"}, dir.path());
    ASSERT_EQ(colour.status, 0) << colour.out << colour.err;
    ASSERT_EQ(given.status, 0) << given.err;
    ASSERT_EQ(mono.status, 0) << mono.err;
    // Takes the text between the first line and "Writing", because the two runs have different
    // file names.
    auto figures = [](const std::string &out) { return out.substr(out.find('\n'), out.find("Writing") - out.find('\n')); };
    EXPECT_EQ(figures(colour.out), figures(given.out));
    EXPECT_EQ(LineStarting(mono.out, "Channel G: "), "");
    double vignetting[3];
    for (int c = 0; c < 3; c++) {
        // "RGB"[c] is a single character, so the prefix becomes "Channel R: " and so on.
        const std::string line = LineStarting(colour.out, std::string("Channel ") + "RGB"[c] + ": ");
        const std::vector<double> v = NumbersAfter(line, {"minimum ", "maximum ", "vignetting "});
        ASSERT_EQ(v.size(), 3u) << colour.out;
        EXPECT_LT(v[1] / v[0], 1.7) << line;
        vignetting[c] = v[2];
    }
    // The three channels lose the same share of light, so their figures must agree to half a
    // percent, whatever their levels.
    EXPECT_NEAR(vignetting[0], vignetting[1], 0.5);
    EXPECT_NEAR(vignetting[2], vignetting[1], 0.5);
    const std::vector<double> gains = NumbersAfter(LineStarting(colour.out, "Gains: "), {"minimum ", "maximum "});
    ASSERT_EQ(gains.size(), 2u);
    EXPECT_LT(gains[1] / gains[0], 1.7);
}

// The largest step between neighbouring blocks of a reduced map, over the
// range of its blocks; the first block (which leaves out the markers) and
// the last column (cut short by an odd width) left out.
double RoughestStep(const ReducedMap &map)
{
    // The bounds start outside any real gain, so the first block that counts sets both.
    double lo = 1e300, hi = -1e300, step = 0;
    for (int y = 0; y < map.rows; y++)
        for (int x = 0; x + 1 < map.cols; x++) {
            const double m = map.means[static_cast<size_t>(y) * map.cols + x];
            // A block without a mean is NaN and takes no part, neither in the range nor in a step.
            if (std::isnan(m) || (x == 0 && y == 0))
                continue;
            lo = std::min(lo, m);
            hi = std::max(hi, m);
            // Looks only to the right and to the next row, so each pair of neighbours is compared
            // once.
            for (const auto &[dx, dy] : {std::pair<int, int>{1, 0}, {0, 1}}) {
                if (x + dx + 1 >= map.cols || y + dy >= map.rows)
                    continue;
                const double n = map.means[static_cast<size_t>(y + dy) * map.cols + x + dx];
                if (!std::isnan(n))
                    step = std::max(step, std::fabs(n - m));
            }
        }
    // A step close to 1 means that neighbours span almost the whole range, as on a checkerboard; a
    // smooth picture stays near 0. The map must hold at least two different means.
    return step / (hi - lo);
}

TEST(LevelviewCfa, PictureOfAColourFlatIsSmoothWhereTheFlatIs)
{
    // An odd width leaves a last column of blocks one pixel wide, which holds two colours instead
    // of three.
    const lk::ColourSensor s = Sensor(301, 200, "BGGR");
    const std::vector<int> stored = lk::ColourStored(s);
    std::vector<uint16_t> px(stored.size());  // buffer order, top row first
    for (int r = 0; r < s.h; r++)
        for (int x = 0; x < s.w; x++)
            px[static_cast<size_t>(r) * s.w + x] = static_cast<uint16_t>(stored[static_cast<size_t>(s.h - 1 - r) * s.w + x]);
    // The buffer starts at the top row and the height is even, so BGGR is seen from there as GRBG.
    // Means and gains must use this pattern and not the stored one.
    const int top = cfa_top_down(CFA_BGGR, static_cast<size_t>(s.h));
    double means[3];
    flat_channel_means(px.data(), static_cast<size_t>(s.w), static_cast<size_t>(s.h), top, means);
    std::vector<double> gains;
    colour_flat_gains(px.data(), s.w, s.h, top, means, &gains);

    // Drawn at full size, each block two pixels a side: smooth, as the
    // light is. The same gains drawn a pixel a block would be smooth too;
    // the map of one mean is a checkerboard there.
    MeasureOptions opt;
    // Longer than either side, so the size sets no reduction and block_multiple alone decides the
    // block.
    opt.longest = 4096;
    opt.block_multiple = 2;
    GainFigures fig;
    ReducedMap cells, pixels, mono;
    measure_gains(gains.data(), s.w, s.h, opt, &fig, &cells);
    EXPECT_EQ(cells.block, 2);
    EXPECT_LT(RoughestStep(cells), 0.05);
    opt.block_multiple = 1;
    measure_gains(gains.data(), s.w, s.h, opt, &fig, &pixels);
    EXPECT_EQ(pixels.block, 1);
    EXPECT_LT(RoughestStep(pixels), 0.05);
    std::vector<double> one_mean(px.size());
    const double mean = flat_mean(px.data(), px.size());
    // Pixels 0 and 1 get gain 1, as in the maps levelmap writes.
    for (size_t k = 0; k < px.size(); k++)
        one_mean[k] = k < 2 ? 1.0 : mean / px[k];
    measure_gains(one_mean.data(), s.w, s.h, opt, &fig, &mono);
    EXPECT_GT(RoughestStep(mono), 0.5);
    // A map of one mean drawn from 2 x 2 cells shows no checkerboard either.
    opt.block_multiple = 2;
    // A 2 x 2 block holds one red, two greens and one blue wherever it lies, so its mean follows
    // the light and not the colour.
    measure_gains(one_mean.data(), s.w, s.h, opt, &fig, &mono);
    EXPECT_LT(RoughestStep(mono), 0.05);

    // Blocks larger than a cell stay whole cells.
    opt.longest = 100;
    // 301 pixels in at most 100 blocks need more than 3 pixels a block, so 4, which is also a
    // multiple of the cell's 2.
    measure_gains(gains.data(), s.w, s.h, opt, &fig, &cells);
    EXPECT_EQ(cells.block, 4);
}

}  // namespace
