// levelview run as a user would: its command line, the figures it prints
// for maps whose answers are known, its pictures as Pillow reads them, and
// the failures that must leave no picture behind.
#include "test_support.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>

namespace {

std::string Levelview() { return lk::Program("levelview"); }

// A gain map as levelmap writes it, gain(x, y) for each pixel.
std::string MapText(int w, int h, const std::function<double(int, int)> &gain)
{
    std::string s = std::to_string(w) + " " + std::to_string(h) + "\n";
    char line[64];
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            snprintf(line, sizeof line, "%f\n", gain(x, y));
            s += line;
        }
    return s;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// The figures' lines: what follows the reader's two lines.
std::vector<std::string> Figures(const lk::RunResult &r)
{
    std::vector<std::string> l = Lines(r.out);
    return l.size() > 2 ? std::vector<std::string>(l.begin() + 2, l.end()) : l;
}

bool HavePillow() { return lk::HavePythonModule("PIL"); }

std::vector<std::string> Pillow(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {lk::Python(), lk::TestDir() + "/picture_pillow.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    lk::RunResult r = lk::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return Lines(r.out);
}

struct Rgb {
    int r, g, b;
};
std::vector<Rgb> MapColours(const std::string &picture, const std::vector<std::pair<int, int>> &places)
{
    std::vector<std::string> args = {"colours", picture};
    for (auto p : places)
        args.push_back(std::to_string(p.first) + "," + std::to_string(p.second));
    std::vector<Rgb> out;
    for (const std::string &l : Pillow(args)) {
        Rgb c;
        std::istringstream(l) >> c.r >> c.g >> c.b;
        out.push_back(c);
    }
    EXPECT_EQ(out.size(), places.size());
    out.resize(places.size(), Rgb{-1, -1, -1});
    return out;
}

// The colour map's ends and middle (viridis), and the colour of no gain.
const Rgb kLowest = {68, 1, 84}, kMiddle = {33, 145, 140}, kHighest = {253, 231, 37}, kNone = {128, 128, 128};

void ExpectColour(const Rgb &got, const Rgb &want, const std::string &where, int slack = 4)
{
    EXPECT_NEAR(got.r, want.r, slack) << where;
    EXPECT_NEAR(got.g, want.g, slack) << where;
    EXPECT_NEAR(got.b, want.b, slack) << where;
}

// ------------------------------------------------------------ command line

TEST(LevelviewCommandLine, HelpVersionAndWrongLines)
{
    lk::TempDir dir;
    const std::string map = dir / "map.txt", pic = dir / "out.png";
    lk::WriteFile(map, MapText(4, 3, [](int, int) { return 1.0; }));

    lk::RunResult help = lk::Run({Levelview(), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: levelview [options] MAP PICTURE\n", 0), 0u) << help.out;
    EXPECT_EQ(lk::Run({Levelview(), "-h"}).out, help.out);
    lk::RunResult version = lk::Run({Levelview(), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "levelview " LEVELKIT_VERSION "\n");

    const std::vector<std::vector<std::string>> wrong = {
        {},
        {map},
        {map, pic, pic},
        {"-w", "0", map, pic},
        {"-w", "12x", map, pic},
        {"-w", "-5", map, pic},
        {"--width=", map, pic},
        {"--bogus", map, pic},
        {map, pic, "-w"},
    };
    for (const auto &args : wrong) {
        std::vector<std::string> argv = {Levelview()};
        argv.insert(argv.end(), args.begin(), args.end());
        lk::RunResult r = lk::Run(argv);
        SCOPED_TRACE(testing::Message() << args.size() << " arguments: " << (args.empty() ? "" : args[0]));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Usage: levelview"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(lk::FileExists(pic));
    }
}

// A fault getopt finds is one line naming the program as it is named
// everywhere (not by the path it was run by), then the usage.
TEST(LevelviewCommandLine, OptionFaultsNameTheProgram)
{
    const struct {
        std::vector<std::string> args;
        const char *line;
    } rows[] = {
        {{"-x", "m", "p.png"}, "invalid option -- 'x'"},
        {{"-fx", "m", "p.png"}, "invalid option -- 'x'"},
        {{"--bogus=3", "m", "p.png"}, "unrecognized option '--bogus'"},
        {{"--help=3", "m", "p.png"}, "option '--help' doesn't allow an argument"},
        {{"m", "p.png", "-w"}, "option requires an argument -- 'w'"},
        {{"m", "p.png", "--width"}, "option '--width' requires an argument"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> argv = {Levelview()};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        lk::RunResult r = lk::Run(argv);
        EXPECT_EQ(r.status, 1) << row.line;
        EXPECT_EQ(r.err.rfind(std::string("levelview: ") + row.line + "\nUsage: levelview [options] MAP PICTURE\n", 0), 0u)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(LevelviewCommandLine, PictureTypeByItsEnding)
{
    lk::TempDir dir;
    const std::string map = dir / "map.txt";
    lk::WriteFile(map, MapText(4, 3, [](int, int) { return 1.0; }));
    for (const char *name : {"out.jpg", "out", "outpng", "out.png.txt"}) {
        lk::RunResult r = lk::Run({Levelview(), map, dir / name});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, "levelview: " + (dir / name) + ": unknown picture type: the name must end in .png or .bmp\n");
        EXPECT_FALSE(lk::FileExists(dir / name));
    }
    for (const char *name : {"a.png", "B.PNG", "c.bmp", "d.Bmp"}) {
        lk::RunResult r = lk::Run({Levelview(), map, dir / name});
        EXPECT_EQ(r.status, 0) << name << r.out;
        EXPECT_TRUE(lk::FileExists(dir / name));
    }
}

// ------------------------------------------------------------ figures

TEST(LevelviewFigures, MapsWithKnownAnswers)
{
    struct Case {
        const char *name;
        int w, h;
        std::function<double(int, int)> gain;
        std::vector<std::string> lines;  // among the figures
    };
    const std::vector<Case> cases = {
        {"even map", 60, 40, [](int, int) { return 1.0; },
         {"Gains: minimum 1.000000, median 1.000000, maximum 1.000000",
          "Colour scale: 1.000000 to 1.000000 (0.1st to 99.9th percentile)",
          "Corners: mean gain 1.000000 against 1.000000 in the centre, vignetting 0.00 %",
          "Brightest spot: none, the map is even", "Dead pixels: 0"}},
        // Every corner pixel at 1.25, the middle at 1.0: a fifth of the
        // light lost in the corners.
        {"vignetting of 20 %", 400, 300,
         [](int x, int y) {
             double r = std::hypot(x - 199.5, y - 149.5) / 250.0;
             double t = std::min(1.0, std::max(0.0, (r - 0.1) / 0.8));
             return 1 + 0.25 * t * t;
         },
         {"Corners: mean gain 1.250000 against 1.000000 in the centre, vignetting 20.00 %", "Dead pixels: 0"}},
        // A bowl whose lowest point is off the frame's centre, between the
        // cells the spot is looked for in.
        {"falloff centred at 250, 120", 400, 300,
         [](int x, int y) { return 1 + 0.3 * ((x - 250.0) * (x - 250.0) + (y - 120.0) * (y - 120.0)) / 62500.0; },
         {"Brightest spot: x 250, y 120", "Dead pixels: 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lk::TempDir dir;
        lk::WriteFile(dir / "map.txt", MapText(c.w, c.h, c.gain));
        lk::RunResult r = lk::Run({Levelview(), dir / "map.txt", dir / "out.png"});
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<std::string> f = Figures(r);
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(f.back(), "Writing " + (dir / "out.png"));
        for (const std::string &line : c.lines)
            EXPECT_NE(std::find(f.begin(), f.end(), line), f.end()) << line << "\n" << r.out;
    }
}

TEST(LevelviewFigures, DeadPixelsNeitherFlattenTheScaleNorHideThemselves)
{
    // 100 x 100 gains of 1.0; three of 65535, three not finite; pixels 0
    // and 1 hold what would otherwise be the extremes.
    std::string text = "100 100\n0.000000\n99.000000\n";
    for (int i = 2; i < 10000; i++) {
        if (i == 500 || i == 5000 || i == 9999)
            text += "65535.000000\n";
        else if (i == 700)
            text += "nan\n";
        else if (i == 800)
            text += "inf\n";
        else if (i == 900)
            text += "-inf\n";
        else
            text += "1.000000\n";
    }
    lk::TempDir dir;
    lk::WriteFile(dir / "map.txt", text);
    lk::RunResult r = lk::Run({Levelview(), dir / "map.txt", dir / "out.png"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> f = Figures(r);
    ASSERT_GE(f.size(), 5u) << r.out;
    EXPECT_EQ(f[0], "Gains: minimum 1.000000, median 1.000000, maximum 65535.000000");
    EXPECT_EQ(f[1], "Colour scale: 1.000000 to 1.000000 (0.1st to 99.9th percentile)");
    EXPECT_EQ(f[f.size() - 2], "Dead pixels: 6");
}

TEST(LevelviewFigures, AMapOfOnePixelHasNoGainsToMeasure)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "map.txt", "1 1\n1.000000\n");
    lk::RunResult r = lk::Run({Levelview(), dir / "map.txt", dir / "out.png"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Figures(r), (std::vector<std::string>{"Gains: none to measure", "Dead pixels: 0",
                                                    "Writing " + (dir / "out.png")}));
}

// The largest width the parser takes draws the map at its own size, as
// any width above the map's sides does, from a map and from a flat.
TEST(LevelviewFigures, LargestWidthDrawsTheMapAtItsOwnSize)
{
    const int w = 40, h = 30;
    std::vector<int> px(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = 20000 + static_cast<int>(i % w) * 100;
    lk::TempDir dir;
    lk::WriteFile(dir / "flat.fit", lk::Fits16FromBuffer(w, h, px));
    ASSERT_EQ(lk::Run({lk::Program("levelmap"), dir / "flat.fit"}).status, 0);
    for (bool flat : {false, true}) {
        SCOPED_TRACE(flat ? "--flat" : "map");
        const std::string in = dir / (flat ? "flat.fit" : "flat-avg.fit");
        std::vector<std::string> small = {Levelview(), "-w", "40", in, dir / "small.png"};
        std::vector<std::string> large = {Levelview(), "-w", "2147483647", in, dir / "large.png"};
        if (flat) {
            small.insert(small.begin() + 1, "-f");
            large.insert(large.begin() + 1, "-f");
        }
        lk::RunResult a = lk::Run(small), b = lk::Run(large);
        ASSERT_EQ(a.status, 0) << a.out << a.err;
        ASSERT_EQ(b.status, 0) << b.out << b.err;
        std::vector<std::string> fa = Lines(a.out), fb = Lines(b.out);
        ASSERT_FALSE(fa.empty());
        ASSERT_FALSE(fb.empty());
        fa.pop_back();
        fb.pop_back();
        EXPECT_EQ(fa, fb);
        EXPECT_EQ(lk::ReadFile(dir / "small.png"), lk::ReadFile(dir / "large.png"));
    }
}

// --flat gives what levelmap's map of the same flat gives, picture and all.
TEST(LevelviewFigures, FlatAsItsMap)
{
    const int w = 97, h = 61;
    std::vector<int> px(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            px[static_cast<size_t>(y) * w + x] =
                static_cast<int>(30000 - 3 * ((x - 40) * (x - 40) + (y - 25) * (y - 25)) + (x * 7 + y * 13) % 50);
    // Dead and hot: a pixel of 0 would be dead only where the flat is known.
    px[300] = 5;
    px[301] = 65535;
    lk::TempDir dir;
    lk::WriteFile(dir / "flat.fit", lk::Fits16FromBuffer(w, h, px));
    ASSERT_EQ(lk::Run({lk::Program("levelmap"), dir / "flat.fit"}).status, 0);
    for (const char *type : {"png", "bmp"}) {
        SCOPED_TRACE(type);
        const std::string a = dir / (std::string("map.") + type), b = dir / (std::string("flat.") + type);
        lk::RunResult from_map = lk::Run({Levelview(), "-w", "50", dir / "flat-avg.fit", a});
        lk::RunResult from_flat = lk::Run({Levelview(), "--flat", "--width=50", dir / "flat.fit", b});
        ASSERT_EQ(from_map.status, 0) << from_map.out;
        ASSERT_EQ(from_flat.status, 0) << from_flat.out;
        std::vector<std::string> fm = Figures(from_map), ff = Lines(from_flat.out);
        ASSERT_FALSE(ff.empty());
        EXPECT_EQ(ff[0].rfind("Average = ", 0), 0u) << from_flat.out;
        ff.erase(ff.begin());
        fm.pop_back();
        ff.pop_back();
        EXPECT_EQ(fm, ff);
        EXPECT_EQ(lk::ReadFile(a), lk::ReadFile(b));
    }
}

// A flat with 100 pixels at 0 and 100 at 5 (gains 1 and about 6000):
// both kinds are dead where the flat is known, the second from its map.
TEST(LevelviewFigures, DeadPixelsOfAFlatAndOfItsMap)
{
    const int w = 120, h = 90;
    std::vector<int> px(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = 30000 + static_cast<int>(i % 37);
    for (int i = 0; i < 200; i++)
        px[1000 + 37 * i] = i % 2 ? 5 : 0;
    lk::TempDir dir;
    lk::WriteFile(dir / "flat.fit", lk::Fits16FromBuffer(w, h, px));
    ASSERT_EQ(lk::Run({lk::Program("levelmap"), dir / "flat.fit"}).status, 0);
    lk::RunResult from_flat = lk::Run({Levelview(), "--flat", dir / "flat.fit", dir / "a.bmp"});
    lk::RunResult from_map = lk::Run({Levelview(), dir / "flat-avg.fit", dir / "b.bmp"});
    ASSERT_EQ(from_flat.status, 0) << from_flat.out;
    ASSERT_EQ(from_map.status, 0) << from_map.out;
    std::vector<std::string> ff = Lines(from_flat.out), fm = Lines(from_map.out);
    EXPECT_NE(std::find(ff.begin(), ff.end(), "Dead pixels: 200"), ff.end()) << from_flat.out;
    EXPECT_NE(std::find(fm.begin(), fm.end(), "Dead pixels: 100"), fm.end()) << from_map.out;
}

// A map large enough to be read side by side is measured as its blocks
// arrive; read from a pipe (or on one core) it is read whole first. Both
// print the same figures and draw the same picture, bad maps the same
// messages.
TEST(LevelviewFigures, MeasuredAsTheMapIsReadAsWhenReadWhole)
{
#ifdef _WIN32
    LK_POSIX_ONLY("a map from a pipe (mkfifo)");
#else
    const int w = 1000, h = 1601;
    const std::string map = MapText(w, h, [](int x, int y) {
        if ((x * 31 + y * 17) % 997 == 0)
            return 9000.0;  // dead
        return 1 + ((x - 700.0) * (x - 700.0) + (y - 300.0) * (y - 300.0)) / 4e6 + 0.001 * ((x * 7 + y) % 13);
    });
    ASSERT_GE(map.size(), size_t{5} << 21);
    const std::string shortened = map.substr(0, map.size() - 30);
    // A line longer than a block and its lookahead: the blocks cannot be cut
    // side by side, and the map is read again in order.
    std::string long_line = map;
    long_line.insert(long_line.find('\n', map.size() / 2) + 1, std::string(size_t{9} << 18, '1') + "\n");
    for (const std::string *text : {&map, &shortened, static_cast<const std::string *>(&long_line)}) {
        SCOPED_TRACE(text == &map ? "whole map" : text == &shortened ? "a map cut short" : "a long line");
        lk::TempDir dir, piped;
        lk::WriteFile(dir / "map.txt", *text);
        const std::vector<std::string> args = {Levelview(), "map.txt", "out.bmp"};
        lk::RunResult whole = lk::RunWithPipe(args, piped.path(), "map.txt", *text);
        for (bool one_core : {false, true}) {
            SCOPED_TRACE(one_core ? "one core" : "all cores");
            std::remove((dir / "out.bmp").c_str());
            lk::RunResult streamed = one_core ? lk::RunOnOneCore(args, dir.path()) : lk::Run(args, dir.path());
            ASSERT_NE(streamed.status, 125);
            EXPECT_EQ(streamed.status, whole.status);
            EXPECT_EQ(streamed.out, whole.out);
            EXPECT_EQ(lk::FileExists(dir / "out.bmp"), lk::FileExists(piped / "out.bmp"));
            if (whole.status == 0) {
                EXPECT_TRUE(lk::ReadFile(dir / "out.bmp") == lk::ReadFile(piped / "out.bmp"));
            }
        }
        if (text == &map) {
            EXPECT_EQ(whole.status, 0) << whole.out;
            EXPECT_NE(whole.out.find("Brightest spot: x 700, y 300"), std::string::npos) << whole.out;
        } else {
            EXPECT_EQ(whole.status, text == &shortened ? 1 : 0) << whole.out;
        }
    }
#endif
}

// ------------------------------------------------------------ pictures

struct Located {
    int width = 0, height = 0;
    std::string mode;
    int map_x = 0, map_y = 0, map_w = 0, map_h = 0;
};
Located Locate(const std::string &picture)
{
    Located l;
    std::vector<std::string> out = Pillow({"locate", picture});
    if (!out.empty())
        std::istringstream(out[0]) >> l.width >> l.height >> l.mode >> l.map_x >> l.map_y >> l.map_w >> l.map_h;
    return l;
}

TEST(LevelviewPictures, LinearRampInPngAndBmp)
{
    if (!HavePillow())
        GTEST_SKIP() << "python3-pil is not installed";
    lk::TempDir dir;
    // 0.8 at the left to 1.2 at the right: the scale's ends.
    lk::WriteFile(dir / "map.txt", MapText(200, 50, [](int x, int) { return 0.8 + 0.4 * x / 199.0; }));
    for (const char *name : {"ramp.png", "ramp.bmp"}) {
        SCOPED_TRACE(name);
        const std::string pic = dir / name;
        ASSERT_EQ(lk::Run({Levelview(), dir / "map.txt", pic}).status, 0);
        Located l = Locate(pic);
        EXPECT_EQ(l.mode, "RGB");
        EXPECT_EQ(l.map_w, 200);
        EXPECT_EQ(l.map_h, 50);
        EXPECT_GT(l.width, 200);
        EXPECT_GT(l.height, 50);
        std::vector<Rgb> c = MapColours(pic, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {50, 20}, {100, 49}, {150, 30}, {199, 10}});
        ExpectColour(c[0], kNone, "pixel 0", 0);
        ExpectColour(c[1], kNone, "pixel 1", 0);
        ExpectColour(c[3], kLowest, "left edge");
        ExpectColour(c[5], kMiddle, "middle");
        ExpectColour(c[7], kHighest, "right edge");
        // Viridis' green rises all the way from dark to light.
        EXPECT_LT(c[3].g, c[4].g);
        EXPECT_LT(c[4].g, c[5].g);
        EXPECT_LT(c[5].g, c[6].g);
        EXPECT_LT(c[6].g, c[7].g);

        std::vector<std::string> bar = Pillow({"bar", pic});
        ASSERT_EQ(bar.size(), 1u);
        int rows = 0;
        double top = 0, bottom = 0;
        std::istringstream(bar[0]) >> rows >> top >> bottom;
        EXPECT_GE(rows, 50);
        EXPECT_GT(top, bottom + 60) << bar[0];
    }
}

TEST(LevelviewPictures, DustDonutAtItsPlace)
{
    if (!HavePillow())
        GTEST_SKIP() << "python3-pil is not installed";
    lk::TempDir dir;
    // A dust shadow: a ring of higher gain around (200, 80), the hole and
    // the rest of the frame even.
    lk::WriteFile(dir / "map.txt", MapText(300, 200, [](int x, int y) {
                      double r = std::hypot(x - 200, y - 80);
                      return r >= 12 && r <= 20 ? 1.3 : 1.0;
                  }));
    const std::string pic = dir / "dust.png";
    ASSERT_EQ(lk::Run({Levelview(), dir / "map.txt", pic}).status, 0);
    Located l = Locate(pic);
    EXPECT_EQ(l.map_w, 300);  // narrower than the longest side allowed: as it is
    EXPECT_EQ(l.map_h, 200);
    std::vector<Rgb> c = MapColours(pic, {{216, 80}, {200, 64}, {185, 80}, {200, 80}, {50, 150}, {240, 80}});
    ExpectColour(c[0], kHighest, "ring, right");
    ExpectColour(c[1], kHighest, "ring, top");
    ExpectColour(c[2], kHighest, "ring, left");
    ExpectColour(c[3], kLowest, "hole");
    ExpectColour(c[4], kLowest, "far off");
    ExpectColour(c[5], kLowest, "just outside");

    // Reduced to 100 pixels: blocks of 3, the ring still there.
    const std::string small = dir / "dust-small.png";
    ASSERT_EQ(lk::Run({Levelview(), "-w", "100", dir / "map.txt", small}).status, 0);
    l = Locate(small);
    EXPECT_EQ(l.map_w, 100);
    EXPECT_EQ(l.map_h, 67);
    c = MapColours(small, {{72, 26}, {66, 26}, {15, 50}});
    EXPECT_GT(c[0].g, 150) << "ring";
    ExpectColour(c[1], kLowest, "hole");
    ExpectColour(c[2], kLowest, "far off");
}

TEST(LevelviewPictures, OnePixelMapDrawnAsOnePixel)
{
    if (!HavePillow())
        GTEST_SKIP() << "python3-pil is not installed";
    lk::TempDir dir;
    lk::WriteFile(dir / "map.txt", "1 1\n1.000000\n");
    for (const char *name : {"one.png", "one.bmp"}) {
        const std::string pic = dir / name;
        ASSERT_EQ(lk::Run({Levelview(), dir / "map.txt", pic}).status, 0);
        Located l = Locate(pic);
        EXPECT_EQ(l.map_w, 1) << name;
        EXPECT_EQ(l.map_h, 1) << name;
        ExpectColour(MapColours(pic, {{0, 0}})[0], kNone, name, 0);
    }
}

// ------------------------------------------------------------ failures

TEST(LevelviewFailures, BadMapsLeaveNoPicture)
{
    struct Case {
        const char *name;
        const char *text;  // null: no map file at all
        const char *message;
    } cases[] = {
        {"missing", nullptr, "Cannot open reference image "},
        {"no size", "garbage\n", "cannot parse reference file "},
        {"short", "3 3\n1.0\n1.0\n", "Line 2: Unexpected eof reading gain data from "},
        {"bad line", "2 2\n1.0\nx\n1.0\n1.0\n", "Line 1: Error parsing compensation values from "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lk::TempDir dir;
        if (c.text)
            lk::WriteFile(dir / "map.txt", c.text);
        lk::RunResult r = lk::Run({Levelview(), dir / "map.txt", dir / "new.png"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(std::string(c.message) + (dir / "map.txt")), std::string::npos) << r.out;
        EXPECT_FALSE(lk::FileExists(dir / "new.png"));
        // Nor a temporary file beside it.
        EXPECT_EQ(lk::Run({"/bin/ls", "-A", dir.path()}).out, c.text ? "map.txt\n" : "");
        // An older picture of that name stays as it was.
        lk::WriteFile(dir / "old.bmp", "old picture");
        EXPECT_EQ(lk::Run({Levelview(), dir / "map.txt", dir / "old.bmp"}).status, 1);
        EXPECT_EQ(lk::ReadFile(dir / "old.bmp"), "old picture");
    }
}

TEST(LevelviewFailures, BadFlatsLeaveNoPicture)
{
    lk::TempDir dir;
    std::vector<std::string> cube = lk::BasicCards(16, 4, 4, 32768);
    cube[2] = lk::Card("NAXIS", "3");
    cube.push_back(lk::Card("NAXIS3", "2"));
    cube.push_back(lk::RawCard("END"));
    lk::WriteFile(dir / "cube.fit", lk::HeaderBlocks(cube) + lk::PadToBlock(std::string(64, '\0')));
    lk::WriteFile(dir / "tiny.fit", lk::Fits16FromBuffer(2, 1, {5, 5}));
    struct Case {
        const char *file, *message;
    } cases[] = {
        {"cube.fit", "failed: a cube of 2 planes (NAXIS3 = 2), not one image\n"},
        {"tiny.fit", "Frame of 2 pixels is too small for a gain map\n"},
        {"none.fit", "Loading image '"},
    };
    for (const Case &c : cases) {
        lk::RunResult r = lk::Run({Levelview(), "--flat", dir / c.file, dir / "out.png"});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_FALSE(lk::FileExists(dir / "out.png")) << c.file;
    }
}

TEST(LevelviewFailures, UnwritablePicturesLeaveNoFile)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "map.txt", MapText(300, 200, [](int x, int) { return 1 + x / 300.0; }));

    lk::RunResult r = lk::Run({Levelview(), dir / "map.txt", dir / "no/such/dir.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "levelview: " + (dir / "no/such/dir.png") + ": No such file or directory\n");

    // The file system fills up part way through the picture: nothing left,
    // neither the picture nor a temporary file beside it.
    for (const char *name : {"full.png", "full.bmp"}) {
        EXPECT_EQ(lk::RunWithFileLimit({Levelview(), dir / "map.txt", dir / name}, dir.path(), 1000), 1) << name;
        EXPECT_FALSE(lk::FileExists(dir / name));
    }
    lk::RunResult ls = lk::Run({"/bin/ls", "-A", dir.path()});
    EXPECT_EQ(ls.out, "map.txt\n");
}

TEST(LevelviewFailures, PictureThatIsTheMapIsRefused)
{
    lk::TempDir dir;
    const std::string text = MapText(3, 3, [](int, int) { return 1.0; });
    lk::WriteFile(dir / "map.png", text);
#ifdef _WIN32
    // A hard link there: the same file by another name.
    std::filesystem::create_hard_link(dir / "map.png", dir / "link.bmp");
#else
    ASSERT_EQ(symlink((dir / "map.png").c_str(), (dir / "link.bmp").c_str()), 0);
#endif
    for (const char *pic : {"map.png", "link.bmp"}) {
        lk::RunResult r = lk::Run({Levelview(), dir / "map.png", dir / pic});
        EXPECT_EQ(r.status, 1) << pic;
        EXPECT_EQ(r.err, "levelview: " + (dir / pic) + ": is the input itself; not overwritten\n");
        EXPECT_EQ(lk::ReadFile(dir / "map.png"), text);
    }
}

TEST(LevelviewPictures, LinkedPictureReplacesTheFileItNames)
{
#ifdef _WIN32
    LK_POSIX_ONLY("symbolic links need a privilege on Windows");
#else
    lk::TempDir dir;
    lk::WriteFile(dir / "map.txt", MapText(5, 4, [](int x, int) { return 1 + x; }));
    lk::WriteFile(dir / "real.png", "old");
    ASSERT_EQ(symlink("real.png", (dir / "link.png").c_str()), 0);
    ASSERT_EQ(lk::Run({Levelview(), dir / "map.txt", dir / "link.png"}).status, 0);
    struct stat st;
    ASSERT_EQ(lstat((dir / "link.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(lk::ReadFile(dir / "real.png").substr(1, 3), "PNG");
#endif
}

}  // namespace

#ifdef LEVELKIT_NO_PNG
// A build without libpng (Windows: Debian has none for mingw-w64) draws BMP
// pictures only. These tests draw PNG ones: skipped there; test_windows.cpp
// has that build's cases and crosscheck.sh compares its BMP pictures.
class NoPng : public testing::Environment {
public:
    void SetUp() override
    {
        // GoogleTest counts a skip here as a pass: the mark tells CTest.
        printf("[  SKIPPED ] this build writes no PNG pictures (no libpng)\n");
        GTEST_SKIP() << "this build writes no PNG pictures (no libpng)";
    }
};
const testing::Environment *const kNoPng = testing::AddGlobalTestEnvironment(new NoPng);
#endif
