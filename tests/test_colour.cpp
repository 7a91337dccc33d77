// Colour sensors through the night's programs: gains channel by channel
// from a colour flat, for each pattern and offset, and frames that keep
// their colour balance while the vignetting goes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "tests/support/colour.h"
#include "test_support.h"

namespace {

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
    std::string out, map;
};
Expected ReferenceMap(const lk::ColourSensor &s, const std::vector<int> &stored, const std::string &name)
{
    const size_t n = static_cast<size_t>(s.w) * s.h;
    auto value = [&](size_t k) { return stored[static_cast<size_t>(s.h - 1 - static_cast<int>(k / s.w)) * s.w + k % s.w]; };
    auto channel = [&](size_t k) { return lk::ColourOf(s.cell, static_cast<int>(k % s.w), s.h - 1 - static_cast<int>(k / s.w)); };
    double sum = 0, csum[3] = {0, 0, 0}, ccount[3] = {0, 0, 0};
    for (size_t k = 2; k < n; k++) {
        sum += value(k);
        csum[channel(k)] += value(k);
        ccount[channel(k)]++;
    }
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
        snprintf(line, sizeof line, "%f\n", k < 2 || v == 0 ? 1.0 : cmean[channel(k)] / v);
        e.map += line;
    }
    return e;
}

// Responses far apart, as a colour sensor under a white flat panel has them.
lk::ColourSensor Sensor(int w, int h, const std::string &cell)
{
    return {w, h, cell, {21000, 44000, 13000}, 0.35};
}

struct PatternCase {
    const char *what;
    std::vector<std::string> cards;
    std::string cell;  // what the cards name, from the first stored pixel
    int w, h;
};

std::vector<PatternCase> PatternCases()
{
    using lk::PatternCards;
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
        const lk::RunResult r = RunProgram("levelmap", {"--cfa", "flat.fit"}, dir.path());
        const Expected want = ReferenceMap(s, stored, "flat-avg.fit");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, want.out);
        EXPECT_TRUE(lk::ReadFile(dir / "flat-avg.fit") == want.map);
    }
}

TEST(LevelmapCfa, PatternGivenOnTheCommandLine)
{
    lk::TempDir dir;
    const lk::ColourSensor s = Sensor(24, 18, "GRBG");
    const std::vector<int> stored = lk::ColourStored(s);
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
    r = RunProgram("levelmap", {"--cfa=GRBG", "odd.fit"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(lk::ReadFile(dir / "odd-avg.fit") == colour.map);

    // A monochrome flat, or --cfa=none, gives levelmap's own map and lines.
    const lk::RunResult plain = RunProgram("levelmap", {"bare.fit"}, dir.path());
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
    EXPECT_EQ(r.out, plain.out.substr(0, plain.out.find('\n') + 1) + "Writing wrong-avg.fit\n");

    // What names no pattern is refused, and no map is written.
    struct Bad {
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

// ------------------------------------------------------------ a colour night

// A frame as saved: its values in buffer order (top row first).
std::vector<double> Loaded(const std::string &path, int *w, int *h)
{
    char why[256];
    Image *img = load_fits_frame(path.c_str(), FITS_VALUES_AS_STORED, nullptr, nullptr, why, sizeof why);
    EXPECT_NE(img, nullptr) << path << ": " << why;
    std::vector<double> v;
    if (!img)
        return v;
    *w = img->width;
    *h = img->height;
    const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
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
    for (int y = y0 - 3; y <= y0 + 3; y++)
        for (int x = x0 - 3; x <= x0 + 3; x++) {
            if (x < 0 || y < 0 || x >= s.w || y >= s.h || lk::ColourOf(s.cell, x, y) != channel)
                continue;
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
    const double centre[3] = {ChannelNear(buffer, s, 0, s.w / 2, s.h / 2), ChannelNear(buffer, s, 1, s.w / 2, s.h / 2),
                              ChannelNear(buffer, s, 2, s.w / 2, s.h / 2)};
    for (int c = 0; c < 3; c++) {
        b.corner_to_centre[c] = ChannelNear(buffer, s, c, s.w - 4, 3) / centre[c];
        b.to_green[c] = centre[c] / centre[1];
    }
    return b;
}

TEST(ColourNight, LevelmapCfaAndLevelfixFlattenEveryChannelAndKeepTheColour)
{
    for (const PatternCase &c : PatternCases()) {
        SCOPED_TRACE(c.what);
        lk::ColourSensor s = Sensor(c.w * 2, c.h * 2, c.cell);
        lk::TempDir dir;
        lk::WriteFile(dir / "flat.fit", lk::ColourFits(s.w, s.h, lk::ColourStored(s), c.cards));
        // The sky of a light has another colour than the flat's panel.
        lk::ColourSensor sky = s;
        sky.response[0] = 30000;
        sky.response[1] = 36000;
        sky.response[2] = 9000;
        lk::WriteFile(dir / "light.fit", lk::ColourFits(s.w, s.h, lk::ColourStored(sky), c.cards));
        ASSERT_EQ(RunProgram("levelmap", {"--cfa", "flat.fit"}, dir.path()).status, 0);
        ASSERT_EQ(RunProgram("levelfix", {"flat-avg.fit", "light.fit", "light-cfa.fit"}, dir.path()).status, 0);
        int w = 0, h = 0;
        const Balance before = Measure(Loaded(dir / "light.fit", &w, &h), s);
        const Balance after = Measure(Loaded(dir / "light-cfa.fit", &w, &h), s);
        for (int ch = 0; ch < 3; ch++) {
            EXPECT_LT(before.corner_to_centre[ch], 0.75) << ch;
            EXPECT_NEAR(after.corner_to_centre[ch], 1.0, 0.01) << ch;
            EXPECT_NEAR(after.to_green[ch], before.to_green[ch], 0.003) << ch;
        }
        // The map of one mean turns the flat's colour into every light's.
        ASSERT_EQ(RunProgram("levelmap", {"flat.fit"}, dir.path()).status, 0);
        ASSERT_EQ(RunProgram("levelfix", {"flat-avg.fit", "light.fit", "light-mono.fit"}, dir.path()).status, 0);
        const Balance mono = Measure(Loaded(dir / "light-mono.fit", &w, &h), s);
        EXPECT_GT(std::fabs(mono.to_green[0] - before.to_green[0]), 0.3);
    }
}

}  // namespace
