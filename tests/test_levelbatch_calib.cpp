// levelbatch's bias, scaled and optimised darks, pedestal and bad pixels,
// run as a user runs them, against the plain numpy reference of
// calib_reference.py; the checks of the masters' capture cards and the
// warnings.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fileio/frame.h"
#include "test_support.h"

namespace {

constexpr int kW = 64, kH = 48, kN = kW * kH;

struct Lcg {
    uint64_t x;
    explicit Lcg(uint64_t seed) : x(seed) {}
    double next()
    {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(x >> 11) / 9007199254740992.0;
    }
    double normal()
    {
        const double u = std::max(next(), 1e-300), v = next();
        return std::sqrt(-2 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
};

int clamp16(double v) { return static_cast<int>(std::min(65535.0, std::max(0.0, std::round(v)))); }

std::vector<std::string> Capture(const std::string &exptime, const std::string &temp = "-10.0")
{
    std::vector<std::string> c;
    if (!exptime.empty())
        c.push_back(lk::Card("EXPTIME", exptime));
    c.push_back(lk::Card("CCD-TEMP", temp));
    c.push_back(lk::Card("GAIN", "100"));
    return c;
}

lk::RunResult Levelbatch(const std::vector<std::string> &args, const std::string &cwd)
{
    std::vector<std::string> argv = {lk::Program("levelbatch")};
    argv.insert(argv.end(), args.begin(), args.end());
    return lk::Run(argv, cwd);
}

// A night: a bias, a dark of 300 s (its pattern: dark current, glow, hot
// and cold pixels), a flat with dead pixels, a gain map with dead gains,
// and lights of 30 and 60 s made with the dark scaled by exposure.
struct Night {
    lk::TempDir dir;
    int w, h, n;
    std::vector<int> bias, dark, flat;
    explicit Night(int width = kW, int height = kH) : w(width), h(height), n(width * height)
    {
        Lcg r(17);
        for (int i = 0; i < n; i++) {
            const int x = i % w;
            bias.push_back(clamp16(300 + 3 * r.normal()));
            double d = bias.back() + 200 + 30 * r.normal() + 100 * std::exp(-x / 10.0);
            if (i % 97 == 13)
                d += 8000;  // hot
            if (i % 211 == 50)
                d = bias.back() - 150;  // cold
            dark.push_back(clamp16(d));
            const double dx = x - w / 2.0, dy = i / w - h / 2.0;
            // The same vignetting at any size.
            const double reach = 8000.0 * (w * w + h * h) / (kW * kW + kH * kH);
            flat.push_back(clamp16(40000 * (1 - (dx * dx + dy * dy) / reach) + 100 * r.normal()));
        }
        flat[333] = 40;  // dead (a flat of 32000 or more is read as stored)
        flat[334] = 0;   // dead, gain 1
        lk::WriteFile(dir / "bias.fit", lk::Fits16WithCards(w, h, bias, Capture("0.001")));
        lk::WriteFile(dir / "dark.fit", lk::Fits16WithCards(w, h, dark, Capture("300.")));
        lk::WriteFile(dir / "flat.fit", lk::Fits16WithCards(w, h, flat, Capture("2.5")));
        std::string map = std::to_string(w) + " " + std::to_string(h) + "\n";
        for (int i = 0; i < n; i++) {
            char line[32];
            snprintf(line, sizeof line, "%f\n", i < 2 ? 1.0 : i == 700 ? 12.5 : 0.9 + 0.01 * (i % 23));
            map += line;
        }
        lk::WriteFile(dir / "map.txt", map);
    }
    // A light of `exptime` seconds: the bias, the dark scaled by k0, a sky
    // through the flat, stars and noise.
    std::string Light(const std::string &name, double exptime, double k0, uint64_t seed,
                      const std::string &temp = "-10.0", bool with_exptime = true)
    {
        Lcg r(seed);
        std::vector<int> v;
        for (int i = 0; i < n; i++) {
            const double sky = 1500.0 * flat[static_cast<size_t>(i)] / 40000.0 + (i % 301 == 7 ? 20000 : 0);
            v.push_back(clamp16(bias[i] + k0 * (dark[i] - bias[i]) + sky + 10 * r.normal()));
        }
        char e[32];
        snprintf(e, sizeof e, "%.1f", exptime);
        lk::WriteFile(dir / name, lk::Fits16WithCards(w, h, v, Capture(with_exptime ? e : "", temp)));
        return name;
    }
    // A float master of the 16-bit one's values and a fraction of an ADU.
    void FloatMaster(const std::string &name, const std::vector<int> &px, double add, const std::string &exptime)
    {
        std::vector<float> f;
        for (int v : px)
            f.push_back(static_cast<float>(v + add));
        std::string cards;
        for (const std::string &c : Capture(exptime))
            cards += c;
        FrameWriteOptions opts;
        frame_default_write_options(&opts);
        char why[200];
        ASSERT_EQ(frame_write((dir / name).c_str(), w, h, FRAME_F32, f.data(), cards.data(),
                              static_cast<int>(cards.size() / 80), &opts, why, sizeof why),
                  1)
            << why;
    }
    // Runs the numpy reference over a run's outputs: "ok" when every pixel is.
    std::string Reference(const std::string &json)
    {
        lk::WriteFile(dir / "case.json", json);
        lk::RunResult r = lk::Run({lk::Python(), lk::TestDir() + "/calib_reference.py", "case.json"}, dir.path());
        return r.out + r.err;
    }
};

// The text of a file's HISTORY cards, one after another, blanks runs made
// one: the same whether the cards break lines inside words or between them.
std::string History(const std::string &file)
{
    std::string text;
    for (size_t at = 0; at + 80 <= file.size(); at += 80) {
        if (file.compare(at, 80, lk::RawCard("END")) == 0)
            break;
        if (file.compare(at, 8, "HISTORY ") == 0)
            text += file.substr(at + 8, 72);
    }
    std::string out;
    for (char c : text)
        if (c != ' ' || (!out.empty() && out.back() != ' '))
            out += c;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

bool HaveNumpy() { return lk::HavePythonModule("numpy"); }

// The factor printed on a frame's line, "(dark x K)".
double LineFactor(const std::string &out, const std::string &frame)
{
    size_t at = out.find(frame + " -> ");
    if (at == std::string::npos)
        return -1;
    at = out.find("(dark x ", at);
    return at == std::string::npos ? -1 : std::stod(out.substr(at + 8));
}

}  // namespace

// Every combination of the options against the formula written out in
// numpy, pixel for pixel.
TEST(LevelbatchCalib, OptionsMatchTheNumpyReference)
{
    if (!HaveNumpy())
        GTEST_SKIP() << "python3-numpy is not installed";
    Night night;
    night.Light("l30.fit", 30, 0.1, 1);
    night.Light("l60.fit", 60, 0.2, 2);
    lk::WriteFile(night.dir / "listed.txt", "# two listed\n10 10\n64 48\n");
    night.FloatMaster("biasf.fit", night.bias, 0.375, "0.001");
    night.FloatMaster("darkf.fit", night.dark, 0.25, "300.");
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string json;  // beyond the frames
        double k30, k60;   // the factors the frames are calibrated with
    } cases[] = {
        {"dark as it is", {"-d", "dark.fit", "map.txt"}, R"("map": "map.txt", "dark": "dark.fit")", 1, 1},
        {"bias alone and a pedestal", {"-b", "bias.fit", "--pedestal", "50", "map.txt"},
         R"("map": "map.txt", "bias": "bias.fit", "pedestal": 50)", 1, 1},
        {"scaled dark", {"--flat", "-b", "bias.fit", "-d", "dark.fit", "--dark-scale", "flat.fit"},
         R"("flat": "flat.fit", "bias": "bias.fit", "dark": "dark.fit")", 0.1, 0.2},
        {"scaled dark, pedestal",
         {"--flat", "-b", "bias.fit", "-d", "dark.fit", "--dark-scale", "--pedestal", "100.5", "flat.fit"},
         R"("flat": "flat.fit", "bias": "bias.fit", "dark": "dark.fit", "pedestal": 100.5)", 0.1, 0.2},
        {"scaled dark without a bias", {"-d", "dark.fit", "--dark-scale", "map.txt"},
         R"("map": "map.txt", "dark": "dark.fit")", 0.1, 0.2},
        {"cosmetic",
         {"--flat", "-b", "bias.fit", "-d", "dark.fit", "--dark-scale", "--cosmetic", "flat.fit"},
         R"("flat": "flat.fit", "bias": "bias.fit", "dark": "dark.fit", "cosmetic": 5)", 0.1, 0.2},
        {"cosmetic at 3, a map and a list",
         {"-d", "dark.fit", "--cosmetic=3", "--bad-pixels", "listed.txt", "map.txt"},
         R"("map": "map.txt", "dark": "dark.fit", "cosmetic": 3, "listed": [[10, 10], [64, 48]])", 1, 1},
        {"a list alone", {"--bad-pixels", "listed.txt", "map.txt"},
         R"("map": "map.txt", "listed": [[10, 10], [64, 48]])", 1, 1},
        {"float masters, scaled dark",
         {"--flat", "-b", "biasf.fit", "-d", "darkf.fit", "--dark-scale", "--pedestal", "20", "flat.fit"},
         R"("flat": "flat.fit", "bias": "biasf.fit", "dark": "darkf.fit", "pedestal": 20)", 0.1, 0.2},
        {"float masters, cosmetic",
         {"--flat", "-b", "biasf.fit", "-d", "darkf.fit", "--dark-scale", "--cosmetic=4", "flat.fit"},
         R"("flat": "flat.fit", "bias": "biasf.fit", "dark": "darkf.fit", "cosmetic": 4)", 0.1, 0.2},
    };
    // Each case with 16-bit outputs, and with --float as computed.
    for (bool as_float : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (as_float ? ", --float" : ""));
            std::vector<std::string> args = c.options;
            if (as_float)
                args.insert(args.begin(), "--float");
            args.insert(args.end(), {"out", "l30.fit", "l60.fit"});
            lk::RunResult run = Levelbatch(args, night.dir.path());
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            char frames[200];
            snprintf(frames, sizeof frames,
                     R"("frames": [{"in": "l30.fit", "out": "out/l30.fit", "k": %.17g},)"
                     R"( {"in": "l60.fit", "out": "out/l60.fit", "k": %.17g}])",
                     c.k30, c.k60);
            const std::string out = as_float ? R"(, "out": "f32")" : "";
            EXPECT_EQ(night.Reference("{" + c.json + out + ", " + frames + "}"), "ok\n");
            std::filesystem::remove_all(night.dir / "out");
        }
}

// A frame of many pieces of rows, read, calibrated and written by several
// threads, float lights among them: every pixel the formula's.
TEST(LevelbatchCalib, FramesOfManyPiecesMatchTheNumpyReference)
{
    if (!HaveNumpy())
        GTEST_SKIP() << "python3-numpy is not installed";
    Night night(150, 3001);
    night.Light("l30.fit", 30, 0.1, 1);
    night.Light("l60.fit", 60, 0.2, 2);
    {
        // A float light of the 16-bit one's values and a fraction.
        lk::RunResult r = Levelbatch({"--float", "--flat", "flat.fit", "f", "l60.fit"}, night.dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    struct Case {
        std::vector<std::string> options;
        std::string json;
        const char *frame, *out;
        double k;
    } cases[] = {
        {{"--flat", "flat.fit"}, R"("flat": "flat.fit")", "l30.fit", "u16", 1},
        {{"--float", "-d", "dark.fit", "map.txt"}, R"("map": "map.txt", "dark": "dark.fit")", "l30.fit", "f32", 1},
        {{"--flat", "-b", "bias.fit", "-d", "dark.fit", "--dark-scale", "--cosmetic", "flat.fit"},
         R"("flat": "flat.fit", "bias": "bias.fit", "dark": "dark.fit", "cosmetic": 5)", "l60.fit", "u16", 0.2},
        {{"--report", "r.json", "-d", "dark.fit", "--pedestal", "7", "map.txt"},
         R"("map": "map.txt", "dark": "dark.fit", "pedestal": 7)", "l30.fit", "u16", 1},
        {{"--recalibrate", "-d", "dark.fit", "map.txt"}, R"("map": "map.txt", "dark": "dark.fit")", "f/l60.fit",
         "f32", 1},
    };
    for (const Case &c : cases)
        for (const char *jobs : {"1", "2"}) {
            SCOPED_TRACE(c.json + " -j " + jobs);
            std::vector<std::string> args = c.options;
            args.insert(args.begin(), {"-j", jobs});
            args.insert(args.end(), {"out", c.frame});
            lk::RunResult run = Levelbatch(args, night.dir.path());
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            const std::string name = std::filesystem::path(c.frame).filename().string();
            char frames[300];
            snprintf(frames, sizeof frames, R"("out": "%s", "frames": [{"in": "%s", "out": "out/%s", "k": %.17g}])",
                     c.out, c.frame, name.c_str(), c.k);
            EXPECT_EQ(night.Reference("{" + c.json + ", " + frames + "}"), "ok\n");
            if (std::find(c.options.begin(), c.options.end(), "--report") != c.options.end()) {
                // The report's medians: of the pixels after the first two,
                // the lower middle one, before and after.
                lk::WriteFile(night.dir / "medians.py",
                              "import json, sys\n"
                              "exec(open('" + lk::TestDir() + "/calib_reference.py').read().split('def main')[0])\n"
                              "def lower(path):\n"
                              "    v = sorted(read_fits(path)[0].reshape(-1)[2:])\n"
                              "    return int(v[(len(v) - 1) // 2])\n"
                              "row = json.loads(open('r.json').readline())\n"
                              "print(row['median_before'] == lower('" + std::string(c.frame) + "'),"
                              " row['median_after'] == lower('out/" + name + "'))\n");
                lk::RunResult m = lk::Run({lk::Python(), "medians.py"}, night.dir.path());
                EXPECT_EQ(m.out, "True True\n") << m.err;
            }
            std::filesystem::remove_all(night.dir / "out");
        }
}

// The factor found for each frame is the one it was made with; the frame
// line and HISTORY give it, and the pixels are the formula's with it.
TEST(LevelbatchCalib, OptimisedDarkFindsTheFactorEachFrameWasMadeWith)
{
    Night night;
    night.Light("a.fit", 30, 0.35, 3);
    night.Light("b.fit", 30, 1.2, 4);
    lk::RunResult run = Levelbatch({"-b", "bias.fit", "-d", "dark.fit", "--dark-optimize", "--flat", "flat.fit",
                                    "out", "a.fit", "b.fit"},
                                   night.dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const double ka = LineFactor(run.out, "a.fit"), kb = LineFactor(run.out, "b.fit");
    EXPECT_NEAR(ka, 0.35, 0.02) << run.out;
    EXPECT_NEAR(kb, 1.2, 0.02) << run.out;
    char history[120];
    snprintf(history, sizeof history, "levelbatch: flat flat.fit, bias bias.fit, dark dark.fit x %.3f, pedestal 0.000",
             ka);
    EXPECT_EQ(History(lk::ReadFile(night.dir / "out/a.fit")), history);
    // The EXPTIME of a dark optimised is not checked: no warning.
    EXPECT_EQ(run.err, "");
    if (!HaveNumpy())
        return;
    char json[400];
    snprintf(json, sizeof json,
             R"({"flat": "flat.fit", "bias": "bias.fit", "dark": "dark.fit", "frames": [)"
             R"({"in": "a.fit", "out": "out/a.fit", "k": %.3f}, {"in": "b.fit", "out": "out/b.fit", "k": %.3f}]})",
             ka, kb);
    EXPECT_EQ(night.Reference(json), "ok\n");
}

TEST(LevelbatchCalib, BadPixelCountsAndASavedListReproduceTheRun)
{
    Night night;
    night.Light("a.fit", 30, 0.1, 5);
    lk::RunResult first = Levelbatch({"-b", "bias.fit", "-d", "dark.fit", "--dark-scale", "--cosmetic",
                                      "--save-bad-pixels", "season.txt", "--report", "report.json", "--flat",
                                      "flat.fit", "one", "a.fit"},
                                     night.dir.path());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // Hot every 97th pixel from 13, cold every 211th from 50 (none of them
    // hot), the flat's two dead pixels: one line, before the frames'. (The
    // masters are read as stored: pixels 0 and 1 are pixels like the others.)
    int hot = 0, cold = 0;
    for (int i = 0; i < kN; i++) {
        hot += i % 97 == 13;
        cold += i % 211 == 50 && i % 97 != 13;
    }
    char counts[100];
    snprintf(counts, sizeof counts, "bad pixels: hot %d, cold %d, dead 2, listed 0\n", hot, cold);
    EXPECT_EQ(first.out.find(counts), 0u) << first.out;
    const std::string list = lk::ReadFile(night.dir / "season.txt");
    EXPECT_EQ(list.rfind("# ", 0), 0u);
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), hot + cold + 2 + 1);
    const std::string with_history = lk::ReadFile(night.dir / "one/a.fit");
    EXPECT_EQ(History(with_history), "levelbatch: flat flat.fit, bias bias.fit, dark dark.fit x 0.100, pedestal 0.000, " +
                                         std::to_string(hot + cold + 2) + " bad pixels replaced");
    // The report's row carries the frame's factor and the pixels replaced.
    const std::string report = lk::ReadFile(night.dir / "report.json");
    EXPECT_NE(report.find("\"dark_factor\": 0.10000000000000001"), std::string::npos) << report;
    EXPECT_NE(report.find("\"bad_pixels_replaced\": " + std::to_string(hot + cold + 2) + "}"), std::string::npos)
        << report;

    lk::RunResult second = Levelbatch({"-b", "bias.fit", "-d", "dark.fit", "--dark-scale", "--bad-pixels",
                                       "season.txt", "--flat", "flat.fit", "two", "a.fit"},
                                      night.dir.path());
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    char listed[100];
    snprintf(listed, sizeof listed, "bad pixels: hot 0, cold 0, dead 0, listed %d\n", hot + cold + 2);
    EXPECT_EQ(second.out.find(listed), 0u) << second.out;
    EXPECT_EQ(lk::ReadFile(night.dir / "two/a.fit"), with_history);
}

// Each kind of mismatch once a run, naming the first frame in input order;
// --strict fails those frames and writes nothing for them.
TEST(LevelbatchCalib, MismatchedMastersWarnOnceOrFailWithStrict)
{
    Night night;
    night.Light("a.fit", 30, 1, 6, "-10.0");
    night.Light("b.fit", 30, 1, 7, "-4.0");  // 6 degrees warmer than every master
    night.Light("c.fit", 30, 1, 8, "-3.0");
    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        lk::RunResult run = Levelbatch({"-j", jobs, "-d", "dark.fit", "--flat", "flat.fit", "out", "a.fit", "b.fit",
                                        "c.fit"},
                                       night.dir.path());
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.err,
                  "levelbatch: warning: a.fit: EXPTIME 30.0 differs from the dark's 300. (dark.fit)\n"
                  "levelbatch: warning: b.fit: CCD-TEMP -4.0 differs from the flat's -10.0 (flat.fit)\n");
        std::filesystem::remove_all(night.dir / "out");
    }
    lk::RunResult strict = Levelbatch({"--strict", "-d", "dark.fit", "--dark-scale", "-b", "bias.fit", "--flat",
                                       "flat.fit", "out", "a.fit", "b.fit"},
                                      night.dir.path());
    EXPECT_EQ(strict.status, 1);
    EXPECT_NE(strict.out.find("a.fit -> out/a.fit\n"), std::string::npos) << strict.out;
    EXPECT_NE(strict.out.find("b.fit: CCD-TEMP -4.0 differs from the flat's -10.0 (flat.fit); CCD-TEMP -4.0 "
                              "differs from the bias's -10.0 (bias.fit); CCD-TEMP -4.0 differs from the dark's "
                              "-10.0 (dark.fit)\n"),
              std::string::npos)
        << strict.out;
    EXPECT_NE(strict.out.find("frames corrected: 1, failed: 1\n"), std::string::npos);
    EXPECT_EQ(lk::Listing(night.dir / "out"), (std::vector<std::string>{"a.fit"}));
    EXPECT_EQ(strict.err, "");
}

TEST(LevelbatchCalib, FramesMostlyBelowZeroWarnOnce)
{
    Night night;
    // Lights with the bias already taken out: the bias goes twice.
    for (const char *name : {"a.fit", "b.fit"}) {
        std::vector<int> v(kN, 150);
        lk::WriteFile(night.dir / name, lk::Fits16WithCards(kW, kH, v, Capture("300.")));
    }
    lk::RunResult run = Levelbatch({"-b", "bias.fit", "-d", "dark.fit", "map.txt", "out", "a.fit", "b.fit"},
                                   night.dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "levelbatch: warning: a.fit: 100 % of the pixels fell below zero before the pedestal: "
                       "the bias or the dark may have been subtracted twice\n");
}

TEST(LevelbatchCalib, FaultsOfTheNewOptions)
{
    Night night;
    night.Light("a.fit", 30, 1, 9);
    night.Light("noexp.fit", 30, 1, 9, "-10.0", false);
    lk::WriteFile(night.dir / "darknoexp.fit", lk::Fits16WithCards(kW, kH, night.dark, Capture("")));
    lk::WriteFile(night.dir / "outside.txt", "1 1\n65 1\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // found in standard output, at the start of standard error
    } cases[] = {
        {{"--dark-scale", "map.txt", "out", "a.fit"}, 1, "", "levelbatch: --dark-scale and --dark-optimize need a dark"},
        {{"-d", "dark.fit", "--dark-scale", "--dark-optimize", "map.txt", "out", "a.fit"}, 1, "",
         "levelbatch: --dark-scale and --dark-optimize exclude each other"},
        {{"--cosmetic=0", "map.txt", "out", "a.fit"}, 1, "", "levelbatch: the cosmetic correction's K must be"},
        {{"--pedestal", "ten", "map.txt", "out", "a.fit"}, 1, "", "levelbatch: the pedestal must be a number"},
        {{"-d", "darknoexp.fit", "--dark-scale", "map.txt", "out", "a.fit"}, 1, "",
         "levelbatch: darknoexp.fit: no EXPTIME card of more than 0 to scale the dark by\n"},
        {{"-d", "dark.fit", "--dark-scale", "map.txt", "out", "noexp.fit", "a.fit"}, 1,
         "noexp.fit: no EXPTIME card to scale the dark by\na.fit -> out/a.fit\n", ""},
        {{"--bad-pixels", "outside.txt", "map.txt", "out", "a.fit"}, 1, "",
         "levelbatch: outside.txt: line 2: pixel 65 1 lies outside the frame of 64 x 48\n"},
        {{"--bad-pixels", "none.txt", "map.txt", "out", "a.fit"}, 1, "", "levelbatch: none.txt: No such file"},
        {{"--cosmetic", "--save-bad-pixels", "a.fit", "map.txt", "out", "a.fit"}, 1, "",
         "levelbatch: a.fit: is one of this run's inputs\n"},
        {{"-b", "flat.fit", "-b", "missing.fit", "map.txt", "out", "a.fit"}, 1, "", "levelbatch: missing.fit: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const std::string before = lk::ReadFile(night.dir / "a.fit");
        lk::RunResult r = Levelbatch(c.args, night.dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(c.err), 0u) << r.err;
        EXPECT_EQ(lk::ReadFile(night.dir / "a.fit"), before);
        std::filesystem::remove_all(night.dir / "out");
    }
}
