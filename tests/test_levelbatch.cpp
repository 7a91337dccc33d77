// levelbatch run as a user runs it, against levelfix (and levelmap) run on
// each frame alone, and against the definition of the dark subtraction.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util/safe_output.h"

namespace {

// Puts the path lk::Program gives for the name in front of the arguments and runs that in `cwd`.
// The tests pass their temporary folder as `cwd` and name files relative to it, so the printed
// lines hold short relative names and can be compared as literal text.
lk::RunResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                  const std::string &cwd)
{
    std::vector<std::string> argv = {lk::Program(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return lk::Run(argv, cwd);
}

// Arguments go without the program's name, which RunProgram adds. Tests that need the whole
// argument vector, to start the program in a child of their own, build it with lk::Program
// instead.
lk::RunResult Levelbatch(const std::vector<std::string> &args, const std::string &cwd)
{
    return RunProgram("levelbatch", args, cwd);
}

// Where the data unit starts: after the header block that holds END.
size_t DataOffset(const std::string &file)
{
    // Cards are 80 bytes and header blocks 2880, so the END card is looked for on card boundaries
    // and the offset rounded up to the next block: END at byte 800 gives 2880, END at byte 2880
    // (first card of the second block) gives 5760. A last piece shorter than a card is not
    // compared.
    for (size_t at = 0; at + 80 <= file.size(); at += 80)
        if (file.compare(at, 80, lk::RawCard("END")) == 0)
            return (at / 2880 + 1) * 2880;
    return std::string::npos;
}

std::string DataUnit(const std::string &file)
{
    // substr would throw on npos, so a file without an END card gives a fixed text instead. A
    // comparison then fails with something readable rather than ending the test with an exception.
    size_t at = DataOffset(file);
    return at == std::string::npos ? "(no END)" : file.substr(at);
}

// The END card is kept as the last element, so callers that want the cards before it must drop it
// themselves. Without an END the list runs to the last whole 80 bytes of the file, data included.
std::vector<std::string> HeaderCards(const std::string &file)
{
    std::vector<std::string> cards;
    for (size_t at = 0; at + 80 <= file.size(); at += 80) {
        cards.push_back(file.substr(at, 80));
        if (cards.back() == lk::RawCard("END"))
            break;
    }
    return cards;
}

// A 16-bit frame in buffer order with extra capture cards in its header.
std::string Frame(int w, int h, const std::vector<int> &buffer, const std::vector<std::string> &extra = {})
{
    return lk::Fits16WithCards(w, h, buffer, extra);
}

// Values wrap at 65536 so that they stay 16-bit numbers: in a long ramp from 30000 in steps of 7,
// element 5076 is 65532 and element 5077 is 65539 - 65536 = 3. `from` and `step` must not be
// negative, as % would then give negative pixels.
std::vector<int> Ramp(int n, int from, int step)
{
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        v[static_cast<size_t>(i)] = (from + step * i) % 65536;
    return v;
}

// A gain map of w x h with gains written as levelmap writes them.
std::string GainMap(int w, int h)
{
    // The text is a line with width and height, then one gain a line in buffer order. Pixels 0 and
    // 1 get 1.0; the others run from 0.8 to 1.244 and repeat after 13 pixels. As 13 divides none
    // of the widths used here, neighbouring rows get different gains, and rows taken in the wrong
    // order would show in the values.
    std::string map = std::to_string(w) + " " + std::to_string(h) + "\n";
    for (int i = 0; i < w * h; i++) {
        char line[32];
        snprintf(line, sizeof line, "%f\n", i < 2 ? 1.0 : 0.8 + 0.037 * (i % 13));
        map += line;
    }
    return map;
}

// A mix of cards that must reach the output and cards that must not. The first test expects
// EXPTIME, FILTER, CCD-TEMP and GAIN to be carried over in this order, and the COMMENT and
// CHECKSUM cards to be dropped; a checksum of the input could not hold for changed pixels.
std::vector<std::string> Capture()
{
    return {lk::Card("EXPTIME", "120."), lk::Card("FILTER", "'Ha'"), lk::Card("CCD-TEMP", "-10.2"),
            lk::RawCard("COMMENT = '__TIMESTAMP' 1734728400/99"), lk::Card("CHECKSUM", "'0123'"),
            lk::Card("GAIN", "100")};
}

// Buffer values of a 16-bit output file written by the library (data unit
// bottom row first, BZERO 32768).
std::vector<int> Values(const std::string &file, int w, int h)
{
    // The file must have an END card and a whole data unit of w x h 16-bit pixels: nothing below
    // checks the index against the file's size. Callers therefore check the run's status first, or
    // read a frame they built themselves.
    size_t at = DataOffset(file);
    std::vector<int> v(static_cast<size_t>(w) * h);
    for (int r = 0; r < h; r++)
        for (int x = 0; x < w; x++) {
            // Buffer row r is file row h - 1 - r. With w = 24 and h = 10, row 0 starts 2 * 9 * 24
            // = 432 bytes into the data unit, and row 9 at its first byte.
            size_t s = at + 2 * (static_cast<size_t>(h - 1 - r) * w + x);
            // FITS stores the high byte first. The casts to unsigned char matter where char is
            // signed: a byte such as 0xFF would otherwise extend to a negative int and spoil the
            // other half of the value.
            int stored = static_cast<unsigned char>(file[s]) << 8 | static_cast<unsigned char>(file[s + 1]);
            // Adding BZERO modulo 65536 turns the signed stored number into the pixel without a
            // signed type: bytes 80 00 give 32768 + 32768 = 65536, masked to 0, and bytes 7F FF
            // give 65535.
            v[static_cast<size_t>(r) * w + x] = (stored + 32768) & 0xFFFF;
        }
    return v;
}

// The same five frames go through levelbatch twice, plain and with --bare, and then singly through
// levelfix. The bare files must equal levelfix's; the plain ones are checked pixel by pixel and
// card by card. The frame of the wrong height stands in the middle, so the frames after it also
// show that a failure does not end the run.
TEST(Levelbatch, FramesAreCorrectedAsStoredAndBareIsLevelfixsFile)
{
    lk::TempDir dir;
    const int w = 24, h = 10;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    // Many cards: a header of two blocks.
    std::vector<std::string> many = Capture();
    // A header block holds 36 cards. The output for this frame needs 7 cards of the writer, 4
    // carried from Capture(), these 40, HISTORY and END: 53 cards, hence two blocks.
    for (int i = 0; i < 40; i++)
        many.push_back(lk::Card("NOTE" + std::to_string(i), std::to_string(i)));
    // `corrected` tells whether the frame has the map's size. It decides the status expected of
    // levelfix and whether an output is looked for.
    struct Row {
        const char *name;
        std::string bytes;
        bool corrected;
    } rows[] = {
        // Bright first: a single process would then not stretch the faint one.
        {"bright.fit", Frame(w, h, Ramp(w * h, 30000, 97), Capture()), true},
        {"faint.fit", Frame(w, h, Ramp(w * h, 1000, 31), Capture()), true},
        {"small.fit", Frame(w, h - 1, Ramp(w * (h - 1), 30000, 97)), false},
        {"eightbit.fit", Frame(w, h, Ramp(w * h, 3, 1)), true},
        {"twoblock.fit", Frame(w, h, Ramp(w * h, 40000, 7), many), true},
    };
    // The two runs differ in --bare and in the output folder, so neither can overwrite what the
    // other is checked by. Frames are appended in the same order to both.
    std::vector<std::string> args = {"map.txt", "out"}, bare_args = {"--bare", "map.txt", "bare"};
    for (const Row &r : rows) {
        lk::WriteFile(dir / r.name, r.bytes);
        args.push_back(r.name);
        bare_args.push_back(r.name);
    }
    lk::RunResult run = Levelbatch(args, dir.path());
    EXPECT_EQ(run.status, 1) << run.out;  // small.fit fails
    lk::RunResult bare = Levelbatch(bare_args, dir.path());
    EXPECT_EQ(bare.status, 1) << bare.out;

    for (const Row &r : rows) {
        std::string name = r.name;
        // levelfix run on this frame alone gives the reference. It has to refuse small.fit too, so
        // that both programs agree on what can be corrected.
        lk::RunResult fix = RunProgram("levelfix", {"map.txt", name, "fixed-" + name}, dir.path());
        ASSERT_EQ(fix.status, r.corrected ? 0 : 1) << name << fix.out;
        if (!r.corrected) {
            EXPECT_FALSE(lk::FileExists(dir / ("out/" + name)));
            EXPECT_NE(run.out.find(name + ": image dimensions (24x9) do not match reference image "
                                          "dimensions (24x10)\n"),
                      std::string::npos)
                << run.out;
            // A refused frame has no output, so there is nothing for the comparisons below to
            // read.
            continue;
        }
        // --bare: levelfix's file, byte for byte.
        std::string want = lk::ReadFile(dir / ("fixed-" + name));
        EXPECT_TRUE(lk::ReadFile(dir / ("bare/" + name)) == want) << name;
        EXPECT_NE(run.out.find(name + " -> out/" + name + "\n"), std::string::npos) << run.out;

        // Otherwise every pixel as stored times its gain, pixels 0 and 1
        // too: no stretch, no 8-bit scaling, no markers.
        std::string got = lk::ReadFile(dir / ("out/" + name));
        // Both sides are decoded by the same function, so the comparison is between input pixels
        // and output pixels at the same buffer position.
        std::vector<int> stored = Values(r.bytes, w, h), values = Values(got, w, h);
        for (size_t i = 0; i < stored.size(); i++) {
            // The gain as the map's text holds it.
            char text[32];
            snprintf(text, sizeof text, "%f", i < 2 ? 1.0 : 0.8 + 0.037 * (i % 13));
            // The product is capped at 65535 and then cut, not rounded, to an integer. In
            // bright.fit pixel 2 is stored as 30194 and has gain 0.874: 26389.556 becomes 26389.
            // The gain is read back from six decimals because the map has no more, and the
            // unrounded double could fall on the other side of a whole number.
            double x = std::min(stored[i] * atof(text), 65535.0);
            ASSERT_EQ(values[i], static_cast<int>(x)) << name << " pixel " << i;
        }
        // The writer's own cards, then the frame's other cards in their
        // order, then the run's HISTORY.
        std::vector<std::string> cards = HeaderCards(got);
        const std::vector<std::string> own = {lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "16"), lk::Card("NAXIS", "2"),
                                              lk::Card("NAXIS1", std::to_string(w)), lk::Card("NAXIS2", std::to_string(h)),
                                              lk::Card("BSCALE", "1"), lk::Card("BZERO", "32768")};
        // The iterators below step over the writer's cards at the front and over HISTORY and END
        // at the back. A shorter header would put them out of range, so the test has to stop here.
        ASSERT_GE(cards.size(), own.size() + 2);
        EXPECT_TRUE(std::equal(own.begin(), own.end(), cards.begin())) << name;
        // What lies between the writer's seven cards and the closing HISTORY and END is what was
        // carried from the frame.
        std::vector<std::string> carried(cards.begin() + static_cast<long>(own.size()), cards.end() - 2);
        // Stays empty for eightbit.fit, which was made without extra cards: nothing may be carried
        // there.
        std::vector<std::string> expect;
        if (name == "bright.fit" || name == "faint.fit")
            expect = {lk::Card("EXPTIME", "120."), lk::Card("FILTER", "'Ha'"),
                      lk::Card("CCD-TEMP", "-10.2"), lk::Card("GAIN", "100")};
        if (name == "twoblock.fit") {
            expect = {lk::Card("EXPTIME", "120."), lk::Card("FILTER", "'Ha'"),
                      lk::Card("CCD-TEMP", "-10.2"), lk::Card("GAIN", "100")};
            for (int i = 0; i < 40; i++)
                expect.push_back(lk::Card("NOTE" + std::to_string(i), std::to_string(i)));
            // The data must start after the second header block, at byte 5760. A reader that
            // assumed one block would take the rest of the cards for pixels.
            EXPECT_EQ(DataOffset(got), 2 * 2880u);
        }
        // Comparing the whole lists catches a card that was lost, added, changed or moved, where a
        // search for single cards would miss the last three.
        EXPECT_EQ(carried, expect) << name;
        // The last card is END, so the run's HISTORY is the one before it. It names the map as
        // given on the command line.
        EXPECT_EQ(cards[cards.size() - 2], lk::RawCard("HISTORY levelbatch: gain map map.txt")) << name;
    }
    EXPECT_NE(run.out.find("frames corrected: 4, failed: 1\n"), std::string::npos) << run.out;
}

// With --flat the first name is a flat frame, and the gains are worked out within the run. The
// result must be what the two separate programs give: levelmap on the flat, then levelfix with
// levelmap's file on each frame.
TEST(Levelbatch, FlatGivesTheFilesOfLevelmapThenLevelfix)
{
    lk::TempDir dir;
    const int w = 16, h = 8;
    std::vector<int> flat = Ramp(w * h, 20000, 211);
    for (int i : {5, 17, 40})
        flat[static_cast<size_t>(i)] = 0;  // dead pixels: gain 1.0
    lk::WriteFile(dir / "flat.fit", Frame(w, h, flat));
    lk::WriteFile(dir / "a.fit", Frame(w, h, Ramp(w * h, 31000, 173)));
    lk::WriteFile(dir / "b.fit", Frame(w, h, Ramp(w * h, 2000, 41)));
    // Leaves flat-avg.fit in the folder, which levelfix takes as its map below. It has to succeed
    // first, or there is no reference to compare with.
    ASSERT_EQ(RunProgram("levelmap", {"flat.fit"}, dir.path()).status, 0);
    lk::RunResult run = Levelbatch({"--flat", "--bare", "-s", "_cal", "flat.fit", "out", "a.fit", "b.fit"},
                                   dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    // The suffix goes between the name and its extension. The comparison is of the whole output,
    // so it also states that a run with --flat prints no "Reference:" or "Loaded" lines, unlike a
    // run with a text map.
    EXPECT_EQ(run.out, "a.fit -> out/a_cal.fit\nb.fit -> out/b_cal.fit\nframes corrected: 2, failed: 0\n");
    for (std::string f : {"a", "b"}) {
        // --bare was given above, so the outputs can be compared byte for byte, headers included.
        ASSERT_EQ(RunProgram("levelfix", {"flat-avg.fit", f + ".fit", f + "-fixed.fit"}, dir.path()).status, 0);
        EXPECT_EQ(lk::ReadFile(dir / ("out/" + f + "_cal.fit")), lk::ReadFile(dir / (f + "-fixed.fit"))) << f;
    }
}

// The expected pixels are worked out here from the definition, (frame - dark) * gain on the stored
// numbers, and not by running another program. The --bare run at the end is then tied to levelfix
// by its header and to the plain run by its pixels.
TEST(Levelbatch, DarkIsSubtractedFromTheStoredValuesBeforeTheGain)
{
    lk::TempDir dir;
    const int w = 6, h = 4, n = w * h;
    std::string map = "6 4\n";
    std::vector<double> gain(n);
    for (int i = 0; i < n; i++) {
        // Gains are multiples of 0.25 from 0.5 to 1.5, which both a double and six decimals hold
        // exactly. The test can therefore multiply by its own array and get the same product as a
        // program that read the text.
        gain[static_cast<size_t>(i)] = i < 2 ? 1.0 : 0.5 + 0.25 * (i % 5);
        map += std::to_string(gain[static_cast<size_t>(i)]) + "\n";
    }
    lk::WriteFile(dir / "map.txt", map);
    // Faint frames and an 8-bit-range one: the reader would stretch or scale
    // them, and must not here.
    std::vector<int> dark = Ramp(n, 100, 37), faint = Ramp(n, 90, 211), tiny = Ramp(n, 0, 9);
    faint[7] = 60000;  // brighter than the gain can keep: 65535
    lk::WriteFile(dir / "dark.fit", Frame(w, h, dark));
    lk::WriteFile(dir / "faint.fit", Frame(w, h, faint, Capture()));
    lk::WriteFile(dir / "tiny.fit", Frame(w, h, tiny));
    lk::RunResult run = Levelbatch({"-d", "dark.fit", "map.txt", "out", "faint.fit", "tiny.fit"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    for (const auto &frame : {std::make_pair("faint.fit", faint), std::make_pair("tiny.fit", tiny)}) {
        std::vector<int> want(static_cast<size_t>(n));
        for (size_t i = 0; i < want.size(); i++) {
            // The difference is floored at 0 before the gain is applied. Pixel 0 of faint.fit is
            // 90 under a dark of 100, so 0; pixel 3 is 723 - 211 = 512, times 1.25, so 640.
            // tiny.fit lies below the dark throughout and must come out as zeros, not as large
            // numbers from an unsigned wrap.
            double x = std::max(frame.second[i] - dark[i], 0) * gain[i];
            want[i] = static_cast<int>(std::min(x, 65535.0));
        }
        std::string out = lk::ReadFile(dir / (std::string("out/") + frame.first));
        EXPECT_EQ(Values(out, w, h), want) << frame.first;
        EXPECT_NE(out.find("HISTORY levelbatch: gain map map.txt, dark dark.fit"), std::string::npos);
    }
    // --bare with a dark: levelfix's header over the dark-subtracted pixels.
    ASSERT_EQ(Levelbatch({"--bare", "-d", "dark.fit", "map.txt", "bare", "faint.fit"}, dir.path()).status, 0);
    // levelfix is given no dark here, so its pixels differ from those of the bare file. Its first
    // 2880 bytes, the header block, are what the next comparison needs.
    ASSERT_EQ(RunProgram("levelfix", {"map.txt", "faint.fit", "fixed.fit"}, dir.path()).status, 0);
    std::string bare = lk::ReadFile(dir / "bare/faint.fit");
    EXPECT_EQ(bare.substr(0, 2880), lk::ReadFile(dir / "fixed.fit").substr(0, 2880));
    // The same pixels, but for levelfix's markers in pixels 0 and 1.
    std::vector<int> bare_values = Values(bare, w, h), values = Values(lk::ReadFile(dir / "out/faint.fit"), w, h);
    // The markers are set after the dark and the gain, as they come out as exactly 0 and 65535
    // whatever the frame held there. From pixel 2 on the bare and the plain file must agree.
    EXPECT_EQ(bare_values[0], 0);
    EXPECT_EQ(bare_values[1], 65535);
    EXPECT_TRUE(std::equal(bare_values.begin() + 2, bare_values.end(), values.begin() + 2));
}

// Whatever the whole run depends on is checked before the first frame. Each case must end with
// status 1, print no line for a written frame and leave the output folder unmade, so that a
// mistake in the arguments costs nothing already on disk.
TEST(Levelbatch, ABadMapDarkOrFolderStopsTheRunBeforeAnyFrame)
{
    lk::TempDir dir;
    // The map and f.fit match each other, so no case can fail because of the frame itself.
    // dark3.fit is one row short, and bad.fit lacks its NAXIS card.
    lk::WriteFile(dir / "map.txt", GainMap(4, 4));
    lk::WriteFile(dir / "f.fit", Frame(4, 4, Ramp(16, 30000, 5)));
    lk::WriteFile(dir / "dark3.fit", Frame(4, 3, Ramp(12, 0, 5)));
    lk::WriteFile(dir / "bad.fit", lk::HeaderBlocks({lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "-32"), lk::RawCard("END")}));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"missing.txt", "out", "f.fit"}, ""},
        {{"-d", "dark3.fit", "map.txt", "out", "f.fit"}, "levelbatch: dark3.fit: image dimensions (4x3)"},
        {{"-d", "bad.fit", "map.txt", "out", "f.fit"}, "levelbatch: bad.fit: the header has no NAXIS\n"},
        {{"--flat", "bad.fit", "out", "f.fit"}, "levelbatch: bad.fit: the header has no NAXIS\n"},
        {{"map.txt", "no/such/out", "f.fit"}, "levelbatch: no/such/out: No such file or directory"},
        {{"map.txt", "f.fit", "f.fit"}, "levelbatch: f.fit: not a directory"},
        // A flat given as the map, without --flat.
        {{"f.fit", "out", "f.fit"}, "levelbatch: f.fit: MAP is a FITS frame: use --flat to take the gains from a flat\n"},
    };
    for (const Case &c : cases) {
        lk::RunResult r = Levelbatch(c.args, dir.path());
        EXPECT_EQ(r.status, 1) << c.args[0];
        // A position of 0 means that standard error begins with the message: nothing else may be
        // printed there before it.
        EXPECT_EQ(r.err.find(c.err), 0u) << r.err;
        EXPECT_EQ(r.out.find("f.fit ->"), std::string::npos) << r.out;
        EXPECT_FALSE(lk::FileExists(dir / "out")) << c.args[0];
    }
    // For a missing map the message goes to standard output, not to standard error, and has no
    // "levelbatch: " in front. It is also the whole output: the run stops there.
    EXPECT_EQ(lk::Run({lk::Program("levelbatch"), "missing.txt", "out", "f.fit"}, dir.path()).out,
              "Cannot open reference image missing.txt\n");
}

// A run into the frames' own folder, made again, finds its own outputs
// among the frames: those are refused, unless --recalibrate, and the
// others calibrated as before.
TEST(Levelbatch, FramesItCalibratedAreRefusedUnlessRecalibrate)
{
    lk::TempDir dir;
    // The map's size matches the frames, so a refusal further down can come only from the HISTORY
    // card and not from the dimensions.
    lk::WriteFile(dir / "map.txt", GainMap(4, 4));
    lk::WriteFile(dir / "a.fit", Frame(4, 4, Ramp(16, 30000, 5)));
    // A frame of another program's HISTORY is no sign of levelbatch's.
    lk::WriteFile(dir / "b.fit", Frame(4, 4, Ramp(16, 31000, 7), {lk::RawCard("HISTORY levelstack: median of 3")}));
    // The output folder is the frames' own, and the suffix keeps the outputs apart from the
    // inputs: a.fit gives a_cal.fit beside it.
    lk::RunResult first = Levelbatch({"-s", "_cal", "map.txt", ".", "a.fit", "b.fit"}, dir.path());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // Kept to show that the refused frame is left as it was in the second run.
    const std::string a_cal = lk::ReadFile(dir / "a_cal.fit");

    lk::RunResult again = Levelbatch({"-s", "_cal", "map.txt", ".", "a_cal.fit", "b.fit"}, dir.path());
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("a_cal.fit: already calibrated by levelbatch; --recalibrate to calibrate it again\n"),
              std::string::npos)
        << again.out;
    // b.fit is still an uncalibrated frame, so it is done again and replaces its own earlier
    // b_cal.fit. One refused frame makes the status 1 but does not hold up the rest.
    EXPECT_NE(again.out.find("b.fit -> ./b_cal.fit\nframes corrected: 1, failed: 1"), std::string::npos) << again.out;
    // This is where the output for a_cal.fit would go, the suffix being added to a name that
    // already has it.
    EXPECT_FALSE(lk::FileExists(dir / "a_cal_cal.fit"));
    EXPECT_TRUE(lk::ReadFile(dir / "a_cal.fit") == a_cal);

    // --bare writes no HISTORY, but reads it just the same.
    lk::RunResult bare = Levelbatch({"--bare", "-s", "_x", "map.txt", ".", "a_cal.fit"}, dir.path());
    EXPECT_EQ(bare.status, 1);
    EXPECT_FALSE(lk::FileExists(dir / "a_cal_x.fit"));

    // The same arguments as the refused frame had, plus the option: the refusal turns into a
    // normal correction, and a_cal_cal.fit appears.
    lk::RunResult forced = Levelbatch({"--recalibrate", "-s", "_cal", "map.txt", ".", "a_cal.fit"}, dir.path());
    EXPECT_EQ(forced.status, 0) << forced.out;
    EXPECT_NE(forced.out.find("a_cal.fit -> ./a_cal_cal.fit\n"), std::string::npos) << forced.out;
    EXPECT_TRUE(lk::FileExists(dir / "a_cal_cal.fit"));
}

// One run mixes frames that load with frames that fail in different ways, and checks the complete
// text. A bad file, an output name taken twice and an output that would fall on an input each fail
// their own frame; the four others are written.
TEST(Levelbatch, BadFramesAndRefusedOutputsFailAndTheRunGoesOn)
{
    lk::TempDir dir;
    const int w = 4, h = 4;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    std::string good = Frame(w, h, Ramp(w * h, 33000, 77));
    for (const char *sub : {"a", "b", "out"})
        ASSERT_TRUE(std::filesystem::create_directories(dir / sub)) << sub;
    lk::WriteFile(dir / "a/f.fit", good);
    lk::WriteFile(dir / "b/f.fit", good);  // the same output name as a/f.fit
    lk::WriteFile(dir / "g.fit", good);
    lk::WriteFile(dir / "out/in.fit", good);  // an input where its output goes
    lk::WriteFile(dir / "out/old.fit", "an old output, replaced");
    lk::WriteFile(dir / "old.fit", good);
    // A whole header and 10 bytes of data. The data unit needs 4 * 4 * 2 = 32 bytes, which are the
    // two numbers in the expected message.
    lk::WriteFile(dir / "short.fit", good.substr(0, 2880 + 10));
    // Two faults at once, BITPIX -32 and no NAXIS1. The expected line names NAXIS1, so this frame
    // pins down which of them is reported. The same goes for the next frame with its NAXIS of 3.
    lk::WriteFile(dir / "float.fit", lk::HeaderBlocks({lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "-32"),
                                                       lk::Card("NAXIS", "2"), lk::RawCard("END")}));
    lk::WriteFile(dir / "naxis3.fit", lk::HeaderBlocks({lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "16"),
                                                        lk::Card("NAXIS", "3"), lk::RawCard("END")}));
    // A frame with BITPIX 8 is accepted as input and must be counted among the corrected.
    lk::WriteFile(dir / "eight.fit", lk::Fits8(w, h, std::string(16, 'x')));
    // Control bytes in a name and in a card the reader quotes. Windows allows
    // no control byte in a file name: there the name is still shown escaped.
#ifdef _WIN32
    const std::string evil = "evil\\x0a.fit: cannot load: Invalid argument\n";
#else
    // The file name holds a newline and the NAXIS card an escape byte. Printed raw, the first
    // would split the frame's line in two and the second would act on a terminal; the expected
    // text shows them as \x0a and \x1b.
    lk::WriteFile(dir / "evil\n.fit", lk::HeaderBlocks({lk::Card("SIMPLE", "T"), lk::RawCard("NAXIS   = 3 \x1b[2J"),
                                                          lk::RawCard("END")}));
    const std::string evil = "evil\\x0a.fit: cannot load: NAXIS is not an integer: '3 \\x1b[2J'\n";
#endif
    // One job and four must print the same text. In the second round the folder already holds the
    // first round's outputs, so a/f.fit, eight.fit, old.fit and g.fit also show that earlier
    // outputs are replaced without complaint.
    for (const char *jobs : {"1", "4"}) {
        lk::RunResult r = Levelbatch({"-j", jobs, "map.txt", "out", "short.fit", "a/f.fit", "float.fit",
                                      "b/f.fit", "naxis3.fit", "out/in.fit", "eight.fit", "evil\n.fit", "old.fit", "g.fit"},
                                     dir.path());
        EXPECT_EQ(r.status, 1);
        // Which of two frames gets a shared output name depends on the order of the arguments, not
        // on which is finished first: a/f.fit comes before b/f.fit and wins with four jobs as
        // well.
        EXPECT_EQ(r.out,
                  "Reference: (4 x 4)\n"
                  "Loaded 16 compensation values from map.txt\n"
                  "short.fit: cannot load: only 10 bytes of the 32 the data unit needs\n"
                  "a/f.fit -> out/f.fit\n"
                  "float.fit: cannot load: the header has no NAXIS1\n"
                  "b/f.fit: refused: out/f.fit is written in this run for a/f.fit\n"
                  "naxis3.fit: cannot load: the header has no NAXIS1\n"
                  "out/in.fit: refused: out/in.fit is one of this run's inputs\n"
                  "eight.fit -> out/eight.fit\n" +
                      evil +
                      "old.fit -> out/old.fit\n"
                      "g.fit -> out/g.fit\n"
                      "frames corrected: 4, failed: 6\n")
            << jobs;
        // The input lying in the output folder must be unchanged after its refusal.
        EXPECT_EQ(lk::ReadFile(dir / "out/in.fit"), good);
        // old.fit and g.fit were made from the same bytes, so equal data units show that the old
        // text was replaced by a full result.
        EXPECT_EQ(DataUnit(lk::ReadFile(dir / "out/old.fit")), DataUnit(lk::ReadFile(dir / "out/g.fit")));
    }
    // A link at an output name that leads to an input is refused too, and
    // the input stays as it was.
#ifdef _WIN32
    // A hard link there: the same file by another name.
    std::filesystem::create_hard_link(dir / "g.fit", dir / "out/link.fit");
#else
    ASSERT_EQ(symlink((dir / "g.fit").c_str(), (dir / "out/link.fit").c_str()), 0);
#endif
    lk::WriteFile(dir / "a/link.fit", good);
    // g.fit is itself a frame of this run, and that makes the link at out/link.fit point to an
    // input. The names have nothing in common, so comparing path texts would not find it.
    lk::RunResult r = Levelbatch({"map.txt", "out", "a/link.fit", "g.fit"}, dir.path());
    EXPECT_NE(r.out.find("a/link.fit: refused: out/link.fit is one of this run's inputs\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(lk::ReadFile(dir / "g.fit"), good);
}

// The links here lead to files that are not inputs of the run, so the frames are not refused as in
// the test before. The link itself must give way to a new regular file, and what it pointed to
// must stay untouched.
TEST(Levelbatch, ALinkAtAnOutputNameIsReplacedNeverFollowed)
{
    LK_POSIX_ONLY("symbolic links");
    namespace fs = std::filesystem;
    lk::TempDir dir;
    const int w = 4, h = 4;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    const std::string frame = Frame(w, h, Ramp(w * h, 30000, 11));
    lk::WriteFile(dir / "light.fit", frame);
    lk::WriteFile(dir / "null.fit", frame);
    ASSERT_TRUE(fs::create_directories(dir / "night"));
    ASSERT_TRUE(fs::create_directories(dir / "elsewhere"));
    lk::WriteFile(dir / "elsewhere/victim", "not yours");
    // A relative target counts from the folder that holds the link, night/, hence the "..".
    fs::create_symlink("../elsewhere/victim", dir / "night/light.fit");
    // Writing through this link would appear to succeed and lose the frame, so the status alone
    // could not tell; the checks of the file's type and contents below do.
    fs::create_symlink("/dev/null", dir / "night/null.fit");
    lk::RunResult r = Levelbatch({"map.txt", "night", "light.fit", "null.fit"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("light.fit -> night/light.fit\nnull.fit -> night/null.fit\n"), std::string::npos) << r.out;
    EXPECT_EQ(lk::ReadFile(dir / "elsewhere/victim"), "not yours");
    for (const char *name : {"night/light.fit", "night/null.fit"}) {
        // symlink_status looks at the name itself. Plain status would follow a link that had
        // stayed, and for night/light.fit report the regular file behind it.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
        // Both frames are the same: so are their data units.
        EXPECT_TRUE(DataUnit(lk::ReadFile(dir / name)) == DataUnit(lk::ReadFile(dir / "night/light.fit"))) << name;
    }
    // FITS files are made of whole 2880-byte blocks, so the output must have its padding too.
    EXPECT_EQ(lk::ReadFile(dir / "night/light.fit").size() % 2880, 0u);
    // Equal outputs could also mean that both frames were merely copied. The data unit must differ
    // from the input's, as the gains from pixel 2 on change it.
    EXPECT_NE(DataUnit(lk::ReadFile(dir / "night/light.fit")), DataUnit(frame));
}

// A limit on file size stands in for a full disk. The write has to fail part way, the frame be
// reported with the system's message, the old output survive with its contents, and no partial
// file remain beside it.
TEST(Levelbatch, AFullDiskFailsTheFrameAndLeavesNoFileBehind)
{
#ifdef _WIN32
    LK_POSIX_ONLY("file-size limits");
#else
    lk::TempDir dir;
    const int w = 64, h = 64;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    lk::WriteFile(dir / "big.fit", Frame(w, h, Ramp(w * h, 33000, 7)));
    ASSERT_TRUE(std::filesystem::create_directories(dir / "out"));
    lk::WriteFile(dir / "out/big.fit", "the old file");
    // Room for the header but not for the pixels.
    lk::RunResult r = lk::InChild(
        [&] {
            // By default the signal would kill the process at the limit. Ignored, the write fails
            // with an error that the program can report. Both the ignored signal and the limit
            // stay in force across exec, so they hold for levelbatch.
            signal(SIGXFSZ, SIG_IGN);
            // The output needs 2880 bytes of header and 64 * 64 * 2 = 8192 of pixels, so a limit
            // of 4000 is passed within the pixels.
            struct rlimit rl = {4000, 4000};
            setrlimit(RLIMIT_FSIZE, &rl);
            lk::Exec({lk::Program("levelbatch"), "-j", "2", "map.txt", "out", "big.fit"});
        },
        dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("big.fit: out/big.fit: File too large\nframes corrected: 0, failed: 1\n"),
              std::string::npos)
        << r.out;
    // The old contents can survive only if the new output is not written straight over them.
    EXPECT_EQ(lk::ReadFile(dir / "out/big.fit"), "the old file");
    // -A lists names that begin with a dot as well, which is how the temporary files are named.
    // Without it a leftover would go unseen.
    lk::RunResult ls = lk::Run({"/bin/ls", "-A", dir / "out"});
    EXPECT_EQ(ls.out, "big.fit\n");
#endif
}

#ifndef _WIN32
// A program started in `cwd`, its standard output thrown away, not waited
// for: to be stopped part way.
pid_t StartQuietly(const std::vector<std::string> &argv, const std::string &cwd)
{
    // The caller gets the child's process number and must wait for it with waitpid after the kill;
    // until then the files may still change under the checks.
    pid_t pid = fork();
    if (pid == 0) {
        // _exit leaves the child at once, without running the exit handlers or flushing the output
        // buffers it has copied from the test program.
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        int null = open("/dev/null", O_WRONLY);
        // Descriptor 1 is replaced before exec, so the started program inherits it. Standard error
        // is left as it is and still shows up in the test's output.
        dup2(null, 1);
        lk::Exec(argv);
    }
    return pid;
}
#endif

// The run is stopped by SIGTERM at three different moments. Whatever names are then in the folder
// must be finished outputs: no temporary file and no output of the wrong length.
TEST(Levelbatch, AnInterruptedRunLeavesOnlyWholeFrames)
{
#ifdef _WIN32
    LK_POSIX_ONLY("fork, kill and SIGTERM");
#else
    lk::TempDir dir;
    const int w = 256, h = 256, frames = 40;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    std::vector<std::string> argv = {lk::Program("levelbatch"), "-j", "4", "map.txt", "out"};
    for (int i = 0; i < frames; i++) {
        std::string name = "f" + std::to_string(i) + ".fit";
        // Each frame starts its ramp one higher than the one before, so the frames differ in their
        // pixels but have the same size and header.
        lk::WriteFile(dir / name, Frame(w, h, Ramp(w * h, 30000 + i, 7)));
        argv.push_back(name);
    }
    // One undisturbed run gives the length of a finished output. It serves for the forty frames,
    // which share their dimensions and cards.
    ASSERT_EQ(RunProgram("levelbatch", {"map.txt", "whole", "f0.fit"}, dir.path()).status, 0);
    const size_t size = lk::ReadFile(dir / "whole/f0.fit").size();
    // Stopped part way (wherever that is: the checks hold at any point).
    for (int delay_ms : {5, 30, 80}) {
        // Starting from an empty place matters: finished files of the round before would hide what
        // this round left.
        ASSERT_EQ(system(("rm -rf " + dir / "out").c_str()), 0);
        pid_t pid = StartQuietly(argv, dir.path());
        usleep(delay_ms * 1000);
        kill(pid, SIGTERM);
        int ws = 0;
        waitpid(pid, &ws, 0);
        // If the signal came before the folder was made, ls prints no names and the loop below has
        // nothing to check, which is a valid outcome for the shortest delay.
        lk::RunResult ls = lk::Run({"/bin/ls", "-A", dir / "out"});
        std::istringstream names(ls.out);
        for (std::string name; std::getline(names, name);) {
            // The frames are named f0.fit to f39.fit. A temporary name begins with a dot, so it
            // fails here before its ending is looked at.
            ASSERT_EQ(name.rfind("f", 0), 0u) << name;
            ASSERT_EQ(name.substr(name.size() - 4), ".fit") << name << ": a temporary file stayed";
            EXPECT_EQ(lk::ReadFile(dir / ("out/" + name)).size(), size) << name << " after " << delay_ms;
        }
    }
#endif
}

// With six jobs the frames finish out of order, and the failures are spread so that quick ones
// wait behind slow ones. The printed text must still follow the arguments.
TEST(Levelbatch, LinesComeInInputOrderWhateverTheJobs)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "map.txt", GainMap(64, 48));
    std::vector<std::string> args = {"-j", "6", "-s", "_c", "map.txt", "out"};
    // The expected text is built up with the arguments, in the same loop, so its order is theirs.
    // The map has 64 * 48 = 3072 gains.
    std::string want = "Reference: (64 x 48)\nLoaded 3072 compensation values from map.txt\n";
    for (int i = 0; i < 24; i++) {
        std::string name = "f" + std::to_string(i) + ".fit";
        // Every third frame fails at once, the others take their time.
        if (i % 3 == 0)
            lk::WriteFile(dir / name, "not a frame");
        else
            lk::WriteFile(dir / name, Frame(64, 48, Ramp(64 * 48, 1000 * i, 3 + i)));
        args.push_back(name);
        want += i % 3 == 0 ? name + ": cannot load: not a FITS file (its first card is not SIMPLE)\n"
                           : name + " -> out/f" + std::to_string(i) + "_c.fit\n";
    }
    // Of the 24 frames, numbers 0, 3, ... 21 are not FITS files: 8 failures and 16 corrected.
    want += "frames corrected: 16, failed: 8\n";
    // How the threads interleave changes from run to run, so the same comparison is made three
    // times.
    for (int round = 0; round < 3; round++) {
        lk::RunResult r = Levelbatch(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, "");  // no progress when standard error is not a terminal
    }
}

// The lines a run printed for its frames: without the map's two and the
// summary.
std::vector<std::string> FrameLines(const std::string &out)
{
    // Lines are sorted out by how they begin, so no frame in a test that uses this may have a name
    // starting like one of the three.
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Reference: ", 0) != 0 && line.rfind("Loaded ", 0) != 0 &&
            line.rfind("frames corrected: ", 0) != 0)
            lines.push_back(line);
    return lines;
}

// One run over twelve frames gives the reference, both lines and files. For several numbers of
// shards, the shards run one after another must print the same lines, each its own share, and
// leave the same files.
TEST(Levelbatch, ShardsTogetherWriteWhatOneRunWrites)
{
    namespace fs = std::filesystem;
    lk::TempDir dir;
    const int w = 16, h = 8;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    ASSERT_TRUE(fs::create_directories(dir / "b"));
    std::vector<std::string> frames;
    for (int i = 0; i < 11; i++) {
        std::string name = "f" + std::to_string(i) + ".fit";
        // Frame 4 fails to load, so one shard in each division has a failure to report and a
        // status of 1.
        lk::WriteFile(dir / name, i == 4 ? "not a frame" : Frame(w, h, Ramp(w * h, 30000 + 100 * i, 7 + i), Capture()));
        frames.push_back(name);
    }
    // The output name of f1.fit: refused in whichever shard takes it.
    lk::WriteFile(dir / "b/f1.fit", Frame(w, h, Ramp(w * h, 40000, 3)));
    frames.push_back("b/f1.fit");

    std::vector<std::string> args = {"map.txt", "out"};
    args.insert(args.end(), frames.begin(), frames.end());
    lk::RunResult one = Levelbatch(args, dir.path());
    // The status is 1 because of the two frames that cannot be written, f4.fit and b/f1.fit.
    ASSERT_EQ(one.status, 1) << one.out;
    const std::vector<std::string> want = FrameLines(one.out);
    ASSERT_EQ(want.size(), frames.size()) << one.out;
    EXPECT_EQ(want[11], "b/f1.fit: refused: out/f1.fit is written in this run for f1.fit");
    // The shards are given the same folder name as this run, so that their lines can match word
    // for word. Moving the reference away lets them start without an out/ folder.
    fs::rename(dir / "out", dir / "one");
    const std::vector<std::string> files = lk::Listing(dir / "one");
    // Twelve frames, less the one that does not load and the one refused for its name.
    ASSERT_EQ(files.size(), 10u);

    // The counts include one shard for everything, uneven divisions, one frame a shard (12), and
    // more shards than frames: shard 13 of 13 gets none and must still end with status 0 and
    // "frames corrected: 0, failed: 0".
    for (int n : {1, 2, 3, 5, 12, 13}) {
        std::multiset<std::string> seen;
        for (int i = 1; i <= n; i++) {
            std::vector<std::string> sharded = {"--shard", std::to_string(i) + "/" + std::to_string(n)};
            sharded.insert(sharded.end(), args.begin(), args.end());
            lk::RunResult r = Levelbatch(sharded, dir.path());
            std::vector<std::string> expect;
            size_t failed = 0;
            // Shard i of n takes frame i - 1 and each nth after it: 2/5 takes frames 1, 6 and 11.
            // With n = 3, f1.fit is in shard 2 and b/f1.fit in shard 3, yet the line expected of
            // shard 3 is still the refusal, so a shard has to know the output names of frames it
            // does not take.
            for (size_t k = static_cast<size_t>(i - 1); k < want.size(); k += static_cast<size_t>(n)) {
                expect.push_back(want[k]);
                // A line without an arrow belongs to a frame that was not written; the comparison
                // adds 1 for it. These counts then give the status and the summary expected of the
                // shard.
                failed += want[k].find(" -> ") == std::string::npos;
            }
            EXPECT_EQ(FrameLines(r.out), expect) << i << "/" << n;
            EXPECT_EQ(r.status, failed ? 1 : 0) << i << "/" << n;
            EXPECT_NE(r.out.find("frames corrected: " + std::to_string(expect.size() - failed) +
                                 ", failed: " + std::to_string(failed) + "\n"),
                      std::string::npos)
                << r.out;
            // A multiset keeps duplicates, so a frame done by two shards would make it differ from
            // the full list below, just as one left out would.
            seen.insert(expect.begin(), expect.end());
        }
        // Each frame once, and all of them.
        EXPECT_EQ(seen, std::multiset<std::string>(want.begin(), want.end())) << n;
        EXPECT_EQ(lk::Listing(dir / "out"), files) << n;
        for (const auto &f : files)
            EXPECT_EQ(lk::ReadFile(dir / ("out/" + f)), lk::ReadFile(dir / ("one/" + f))) << f << " of " << n;
        // The next division must write its files afresh; otherwise a frame it missed would be
        // hidden by the file of the division before.
        fs::remove_all(dir / "out");
    }
}

// Each case sets the times of inputs and outputs by hand, changes one thing and runs the same
// command. A frame is skipped if its output exists and is newer than the frame, the map and the
// dark; a changed map or dark therefore makes the three outputs be written again.
TEST(Levelbatch, SkipExistingKeepsOutputsNewerThanTheFrameAndEveryMaster)
{
    namespace fs = std::filesystem;
    lk::TempDir dir;
    const int w = 8, h = 4;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    lk::WriteFile(dir / "dark.fit", Frame(w, h, Ramp(w * h, 10, 3)));
    const std::vector<std::string> names = {"a.fit", "b.fit", "c.fit"};
    for (size_t i = 0; i < names.size(); i++)
        lk::WriteFile(dir / names[i], Frame(w, h, Ramp(w * h, 30000 + 500 * static_cast<int>(i), 11)));
    const std::vector<std::string> args = {"--skip-existing", "-d", "dark.fit", "map.txt", "out",
                                           "a.fit", "b.fit", "c.fit"};
    // There are no outputs yet, so --skip-existing has nothing to skip and this run writes the
    // three files whose bytes are kept for the cases.
    ASSERT_EQ(Levelbatch(args, dir.path()).status, 0);
    std::map<std::string, std::string> bytes;
    for (const auto &n : names)
        bytes[n] = lk::ReadFile(dir / ("out/" + n));

    // The times are inputs at three hours ago, outputs at two, and a changed input at one. They
    // lie in the past, so an output written during the case gets a time that cannot be mistaken
    // for the one set here.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(3);
    const auto output_time = base + std::chrono::hours(1);
    // `newer` has two special forms beside a file's name: "-c.fit" removes the output of c.fit,
    // and "=a.fit" gives the output of a.fit the same time as its frame. `written` lists the
    // frames that must then be done again; the others must be skipped.
    struct Case {
        const char *what;
        std::string newer;  // given a time after the outputs'
        std::set<std::string> written;
    } cases[] = {
        {"all up to date", "", {}},
        {"a frame changed", "b.fit", {"b.fit"}},
        {"the map changed", "map.txt", {"a.fit", "b.fit", "c.fit"}},
        {"the dark changed", "dark.fit", {"a.fit", "b.fit", "c.fit"}},
        {"an output missing", "-c.fit", {"c.fit"}},
        {"an output as old as its frame", "=a.fit", {"a.fit"}},
    };
    for (const Case &c : cases) {
        // The times and the outputs are put back before each case, so a change made for one does
        // not carry over into the next.
        for (const char *input : {"map.txt", "dark.fit", "a.fit", "b.fit", "c.fit"})
            fs::last_write_time(dir / input, base);
        // As the file system keeps it (Windows: in steps of 100 ns).
        std::map<std::string, fs::file_time_type> kept;
        for (const auto &n : names) {
            lk::WriteFile(dir / ("out/" + n), bytes[n]);
            fs::last_write_time(dir / ("out/" + n), output_time);
            kept[n] = fs::last_write_time(dir / ("out/" + n));
        }
        // For "=", equal times count as out of date: the output must be strictly newer to be kept.
        // The last branch gives an input a time one hour after the outputs'.
        if (c.newer[0] == '-')
            fs::remove(dir / ("out/" + c.newer.substr(1)));
        else if (c.newer[0] == '=')
            fs::last_write_time(dir / ("out/" + c.newer.substr(1)), base);
        else if (!c.newer.empty())
            fs::last_write_time(dir / c.newer, base + std::chrono::hours(2));
        lk::RunResult r = Levelbatch(args, dir.path());
        EXPECT_EQ(r.status, 0) << c.what << r.out;
        std::string lines;
        // The expected lines are put together in the order of the arguments. A skipped frame keeps
        // its arrow and gets the note after it.
        for (const auto &n : names) {
            bool written = c.written.count(n) > 0;
            lines += n + " -> out/" + n + (written ? "\n" : ": skipped, up to date\n");
            // Holds for written and skipped frames alike, since the pixels of the inputs were not
            // changed and a second run must give the same bytes. What tells the two apart is the
            // file's time, checked next.
            EXPECT_EQ(lk::ReadFile(dir / ("out/" + n)), bytes[n]) << c.what << " " << n;
            EXPECT_EQ(fs::last_write_time(dir / ("out/" + n)) == kept[n], !written) << c.what << " " << n;
        }
        // With --skip-existing the summary has a third number. The skipped frames do not count as
        // corrected, nor do they make the status 1.
        EXPECT_NE(r.out.find(lines + "frames corrected: " + std::to_string(c.written.size()) +
                             ", failed: 0, skipped: " + std::to_string(names.size() - c.written.size()) + "\n"),
                  std::string::npos)
            << c.what << "\n"
            << r.out;
    }
}

// SIGKILL gives the program no chance to clean up. A later run with --skip-existing must keep the
// outputs that were finished, write the rest, and remove the temporary files the killed run left
// for its own outputs, while leaving files that merely resemble them.
TEST(Levelbatch, AfterASigkillSkipExistingFinishesTheNightAsOneRunWould)
{
#ifdef _WIN32
    LK_POSIX_ONLY("fork and SIGKILL");
#else
    namespace fs = std::filesystem;
    lk::TempDir dir;
    const int w = 512, h = 512, frames = 40;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    std::vector<std::string> args = {"-j", "2", "map.txt", "out"};
    for (int i = 0; i < frames; i++) {
        std::string name = "f" + std::to_string(i) + ".fit";
        lk::WriteFile(dir / name, Frame(w, h, Ramp(w * h, 30000 + i, 7)));
        args.push_back(name);
    }
    std::vector<std::string> whole_args = args;
    // Element 3 is the output folder, after "-j", "2" and the map. This copy of the arguments
    // makes the undisturbed run whose files are the reference.
    whole_args[3] = "whole";
    ASSERT_EQ(Levelbatch(whole_args, dir.path()).status, 0);

    std::vector<std::string> argv = {lk::Program("levelbatch"), "--report", "night.jsonl"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = StartQuietly(argv, dir.path());
    // Killed once the first frame is in place: the rest still to come.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls for the first output with a pause of 200 microseconds, so that the kill comes early in
    // a run of 40 frames. After a minute it gives up and lets the checks below fail, rather than
    // hang.
    while (!lk::FileExists(dir / "out/f0.fit") && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    kill(pid, SIGKILL);
    int ws = 0;
    waitpid(pid, &ws, 0);
    // If the run had ended by itself there would be nothing left to resume, and the rest of the
    // test would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(ws)) << "the run ended before it was killed";

    // Bytes and times of the outputs finished before the kill, used at the end to show that they
    // were not written again. Names with a leading dot are temporary files; they are counted for
    // the failure message and not kept.
    std::map<std::string, std::pair<std::string, fs::file_time_type>> done;
    size_t left = 0;
    for (const auto &name : lk::Listing(dir / "out")) {
        if (name[0] == '.') {
            left++;
            continue;
        }
        done[name] = {lk::ReadFile(dir / ("out/" + name)), fs::last_write_time(dir / ("out/" + name))};
    }
    // At least one frame must be missing, or the resumed run would have nothing to write.
    ASSERT_LT(done.size(), static_cast<size_t>(frames));
    // The report, open from the start, stays as its temporary file.
    auto temporaries = [&] {
        std::vector<std::string> names;
        for (const auto &name : lk::Listing(dir.path()))
            if (name[0] == '.')
                names.push_back(name);
        return names;
    };
    ASSERT_EQ(temporaries().size(), 1u);
    // The leftover must be the report's own: its name has to fit the stem made from the report's
    // path and the program's name.
    EXPECT_TRUE(SafeOutput::is_temp_name(temporaries()[0], SafeOutput::temp_stem("night.jsonl", "levelbatch")));
    const std::string stem = SafeOutput::temp_stem("out/f3.fit", "levelbatch");
    // What a run killed in the middle of writing f3.fit and of f6.fit
    // leaves, and names that only look like it, which are not levelbatch's
    // or not of this run's outputs: those stay.
    const std::vector<std::string> planted = {stem + "k1ll3d", SafeOutput::temp_stem("out/f6.fit", "levelbatch") + "zz0zz0"};
    // These names must survive. They differ from a temporary of this run in the program's part, in
    // the output they belong to, or in the ending, which here is too short, has capitals, or has
    // something after it.
    const std::vector<std::string> kept = {
        ".f3.fit-k1ll3d",                                        // another program's
        SafeOutput::temp_stem("out/g3.fit", "levelbatch") + "k1ll3d",  // no output of this run
        stem + "k1ll3",  stem + "K1LL3D", stem + "k1ll3d.fit",
    };
    for (const auto &name : planted)
        lk::WriteFile(dir / ("out/" + name), "a partial frame");
    for (const auto &name : kept)
        lk::WriteFile(dir / ("out/" + name), "not levelbatch's");
    // A link and a folder whose names fit exactly. They are expected to stay, so a matching name
    // is not enough for removal: what it names must be a regular file.
    ASSERT_EQ(symlink("../f3.fit", (dir / ("out/" + stem + "l1nk00")).c_str()), 0);
    ASSERT_TRUE(fs::create_directory(dir / ("out/" + stem + "d1r000")));

    // Shard 1 of 2 takes f0, f2, ...: f3's temporary is shard 2's, which may
    // be running at the same time, and stays until shard 2 starts.
    for (const char *shard : {"1/2", "2/2"}) {
        // The two shards run one after the other and together cover the 40 frames. Each gets a
        // report of its own; the first takes up night.jsonl again, whose temporary file was left
        // by the kill.
        std::vector<std::string> resume = {"--skip-existing", "--shard", shard, "--report",
                                           std::string(shard) == "1/2" ? "night.jsonl" : "night-2.jsonl"};
        resume.insert(resume.end(), args.begin(), args.end());
        lk::RunResult r = Levelbatch(resume, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        // The first planted name belongs to f3.fit, frame 3, which shard 2 takes: it must exist
        // after shard 1 and be gone after shard 2. The second belongs to f6.fit and must be gone
        // after shard 1 already.
        EXPECT_EQ(lk::FileExists(dir / ("out/" + planted[0])), std::string(shard) == "1/2") << shard;
        EXPECT_FALSE(lk::FileExists(dir / ("out/" + planted[1]))) << shard;
    }
    // The temporary report of the killed run has been removed, and the two resumed runs have left
    // none.
    EXPECT_EQ(temporaries(), std::vector<std::string>());
    const std::string report = lk::ReadFile(dir / "night.jsonl");
    // Shard 1 of 2 has 20 of the 40 frames, and its report has a line for each, skipped ones
    // included.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), frames / 2);
    // What the folder must hold in the end: the outputs of an undisturbed run, the names that only
    // look alike, the link and the folder. It is sorted before being compared with the listing, so
    // the order of insertion does not matter. A temporary left by the kill would show as an extra
    // name.
    std::vector<std::string> expect = lk::Listing(dir / "whole");
    expect.insert(expect.end(), kept.begin(), kept.end());
    expect.push_back(stem + "l1nk00");
    expect.push_back(stem + "d1r000");
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(lk::Listing(dir / "out"), expect) << left << " temporaries after the kill";
    for (const auto &name : lk::Listing(dir / "whole"))
        EXPECT_EQ(lk::ReadFile(dir / ("out/" + name)), lk::ReadFile(dir / ("whole/" + name))) << name;
    // An output finished before the kill must keep its time as well as its bytes; equal bytes
    // alone would also result from writing it again.
    for (const auto &d : done) {
        EXPECT_EQ(lk::ReadFile(dir / ("out/" + d.first)), d.second.first) << d.first;
        EXPECT_TRUE(fs::last_write_time(dir / ("out/" + d.first)) == d.second.second) << d.first << " was written again";
    }
#endif
}

// The lower median of the pixels after the first two.
int LowerMedian(std::vector<int> v)
{
    // Works on a copy, as it erases and sorts, and needs at least three values. For an even count
    // the lower of the middle two is taken: 128 pixels leave 126, index 62. In the ramp from 30000
    // in steps of 97 that is pixel 64, 30000 + 6208 = 36208.
    v.erase(v.begin(), v.begin() + 2);
    std::sort(v.begin(), v.end());
    return v[(v.size() - 1) / 2];
}

// Six frames cover the kinds of row a report can have: written, unreadable, wrong size, skipped,
// refused for its name, and written under an awkward name. The rows must come in the order of the
// arguments, with the members that belong to their status.
TEST(Levelbatch, ReportHasARowAFrameInInputOrder)
{
    lk::TempDir dir;
    const int w = 16, h = 8;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    // Three of the frames share these pixels, and two of them are written, so one pair of medians
    // is expected in both of those rows.
    const std::vector<int> bright = Ramp(w * h, 30000, 97);
    lk::WriteFile(dir / "bright.fit", Frame(w, h, bright));
    lk::WriteFile(dir / "old.fit", Frame(w, h, Ramp(w * h, 33000, 5)));
    lk::WriteFile(dir / "bad.fit", "not a frame");
    lk::WriteFile(dir / "small.fit", Frame(w, h - 1, Ramp(w * (h - 1), 30000, 97)));
    ASSERT_TRUE(std::filesystem::create_directories(dir / "b"));
    lk::WriteFile(dir / "b/bright.fit", Frame(w, h, bright));
    // Names are escaped for JSON, and bytes that are not UTF-8 given as
    // the Latin-1 characters of their numbers. Windows takes no control
    // bytes in a name.
#ifdef _WIN32
    const std::string odd = "odd\xc3\xa9.fit", odd_ascii = "'odd\\xe9.fit'";
#else
    // The name holds a quote, a backslash, a control byte, the lone byte FF and the two bytes of a
    // UTF-8 e with acute. FF becomes character 255, while C3 A9 is one character, 233. `odd_ascii`
    // is the name as Python's ascii() shows it.
    const std::string odd = "o\"d\\d\x01\xff\xc3\xa9.fit", odd_ascii = "'o\"d\\\\d\\x01\\xff\\xe9.fit'";
#endif
    lk::WriteFile(dir / odd, Frame(w, h, bright));
    // Makes the output of old.fit beforehand, so that the run with --skip-existing finds it up to
    // date and reports the frame as skipped.
    ASSERT_EQ(Levelbatch({"map.txt", "out", "old.fit"}, dir.path()).status, 0);
    lk::RunResult r = Levelbatch({"--skip-existing", "--report", "r.jsonl", "map.txt", "out", "bright.fit", "bad.fit",
                                  "small.fit", "old.fit", "b/bright.fit", odd},
                                 dir.path());
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string report = lk::ReadFile(dir / "r.jsonl");
    std::vector<std::string> rows;
    std::istringstream in(report);
    for (std::string row; std::getline(in, row);)
        rows.push_back(row);
    ASSERT_EQ(rows.size(), 6u) << report;
    // The report is first written under a temporary name with a leading dot; once the run is over
    // none may remain, even though the status was 1.
    for (const auto &name : lk::Listing(dir.path()))
        EXPECT_NE(name[0], '.') << name << ": a temporary file stayed";

#ifdef _WIN32
    GTEST_SKIP() << "the report is parsed by Debian's Python";
#else
    if (!lk::Succeeds(lk::Python() + " -c ''"))
        GTEST_SKIP() << lk::Python() << " is needed to parse the report";
#endif
    // Python's own JSON reader, strict UTF-8: each row's members as one line.
    const std::string parse =
        "import json, sys\n"
        "for line in open(sys.argv[1], 'rb').read().decode('utf-8').splitlines():\n"
        "    o = json.loads(line)\n"
        "    keys = ','.join(o)\n"
        "    ok = isinstance(o['seconds'], float) and o['seconds'] >= 0\n"
        "    print(ascii(o['input']), ascii(o['output']), o['status'], o.get('reason'), ok,\n"
        "          o.get('median_before'), o.get('median_after'), keys, sep='|')\n";
    lk::WriteFile(dir / "parse.py", parse);
    lk::RunResult parsed = lk::Run({lk::Python(), "parse.py", "r.jsonl"}, dir.path());
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    // The median after the correction is taken from the written file, so the report is checked
    // against what is on disk and not against a second calculation of the gains.
    const std::string after = std::to_string(LowerMedian(Values(lk::ReadFile(dir / "out/bright.fit"), w, h)));
    const std::string medians = "|" + std::to_string(LowerMedian(bright)) + "|" + after +
                                "|input,output,status,seconds,median_before,median_after\n";
    // Rows without a written frame have no medians, and failed ones have a reason between status
    // and seconds. Python keeps the members in the order of the file, so the joined keys check
    // their order as well.
    const std::string no_figures = "|None|None|input,output,status,seconds\n";
    const std::string failed = "|None|None|input,output,status,reason,seconds\n";
    EXPECT_EQ(parsed.out,
              "'bright.fit'|'out/bright.fit'|ok|None|True" + medians +
                  "'bad.fit'|'out/bad.fit'|failed|cannot load: not a FITS file (its first card is not SIMPLE)|True" + failed +
                  "'small.fit'|'out/small.fit'|failed|image dimensions (16x7) do not match reference image "
                  "dimensions (16x8)|True" +
                  failed + "'old.fit'|'out/old.fit'|skipped|None|True" + no_figures +
                  "'b/bright.fit'|'out/bright.fit'|failed|refused: out/bright.fit is written in this run for "
                  "bright.fit|True" +
                  failed + odd_ascii + "|" + odd_ascii.substr(0, 1) + "out/" + odd_ascii.substr(1) + "|ok|None|True" +
                  medians);
}

// A report that would replace an input or an output of the run stops the
// run before any frame; one that cannot be written fails the run.
TEST(Levelbatch, AReportOverAnInputOrAnOutputIsRefused)
{
    // Each case names a report path that cannot be used. The run must stop with just the expected
    // message on standard error, before f.fit is written.
    lk::TempDir dir;
    lk::WriteFile(dir / "map.txt", GainMap(4, 4));
    lk::WriteFile(dir / "f.fit", Frame(4, 4, Ramp(16, 30000, 5)));
    lk::WriteFile(dir / "g.fit", Frame(4, 4, Ramp(16, 30000, 5)));
    struct Case {
        const char *report;
        const char *err;
    } cases[] = {
        {"f.fit", "levelbatch: f.fit: is one of this run's inputs\n"},
        {"map.txt", "levelbatch: map.txt: is one of this run's inputs\n"},
        {"out/f.fit", "levelbatch: out/f.fit: is written in this run for f.fit\n"},
        {"out/g.fit", "levelbatch: out/g.fit: is written in this run for g.fit\n"},  // by another shard
        {"no/such/r.jsonl", "levelbatch: no/such/r.jsonl: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        // Shard 1 of 2 takes f.fit and leaves g.fit to the other. The report over out/g.fit must
        // still be refused, so the check covers the outputs of the whole run and not just those of
        // this shard.
        lk::RunResult r = Levelbatch({"--shard", "1/2", "--report", c.report, "map.txt", "out", "f.fit", "g.fit"}, dir.path());
        EXPECT_EQ(r.status, 1) << c.report;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("f.fit ->"), std::string::npos) << r.out;
        EXPECT_FALSE(lk::FileExists(dir / "out/f.fit")) << c.report;
    }
    // f.fit was itself given as a report path in the first case, and must have come through
    // unchanged.
    EXPECT_EQ(lk::ReadFile(dir / "f.fit"), Frame(4, 4, Ramp(16, 30000, 5)));
}

// Output names as the output folder compares them: where it takes names
// without case (Windows, and Wine's view of any folder), frames whose
// names differ in case only are one output, and the later is refused
// instead of replacing the earlier; a folder that tells them apart keeps
// both. The second pair differs in case beyond ASCII.
TEST(Levelbatch, OutputNamesComparedAsTheFolderComparesThem)
{
    lk::TempDir dir;
    const int w = 4, h = 4;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    for (const char *sub : {"a", "b", "out"})
        ASSERT_TRUE(std::filesystem::create_directories(dir / sub)) << sub;
    struct Case {
        std::string upper, lower;
    } const cases[] = {{"M31.fit", "m31.fit"}, {"\xc3\x84.fit", "\xc3\xa4.fit"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lower);
        // Whether this folder takes the two names as one.
        lk::WriteFile(dir / ("probe-" + c.lower), "probe");
        // The file is written under one name and read under the other. Asking the folder itself,
        // rather than the platform, gives the right expectation for a folder of either kind on any
        // system.
        const bool folds = lk::ReadFile(dir / ("probe-" + c.upper)) == "probe";
        lk::WriteFile(dir / ("a/" + c.upper), Frame(w, h, Ramp(w * h, 33000, 7)));
        lk::WriteFile(dir / ("b/" + c.lower), Frame(w, h, Ramp(w * h, 40000, 3)));
        // The first frame corrected by itself gives the bytes that must be under its name
        // afterwards, whether the second frame is refused or kept beside it.
        ASSERT_EQ(Levelbatch({"map.txt", "alone", "a/" + c.upper}, dir.path()).status, 0);
        const std::string a_alone = lk::ReadFile(dir / ("alone/" + c.upper));
        for (const char *jobs : {"1", "4"}) {
            SCOPED_TRACE(jobs);
            // Each number of jobs starts without old outputs, so the count of files below is that
            // of one run.
            std::filesystem::remove_all(dir / "out");
            lk::RunResult r = Levelbatch({"-j", jobs, "map.txt", "out", "a/" + c.upper, "b/" + c.lower}, dir.path());
            const std::string head = "Reference: (4 x 4)\nLoaded 16 compensation values from map.txt\n";
            if (folds) {
                EXPECT_EQ(r.status, 1);
                // Beyond ASCII the clash shows when the later output is
                // renamed into place: which of the two comes later is then
                // the order in which they were written.
                EXPECT_EQ(lk::Listing(dir / "out").size(), 1u);
                // The full text is compared where the order is certain: for the ASCII pair the
                // clash is found from the names in advance, and with one job the frames are
                // written in order. For the other pair with four jobs either frame may win, so the
                // status and the count of files must do.
                if (c.upper == "M31.fit" || std::string(jobs) == "1") {
                    EXPECT_EQ(r.out, head + "a/" + c.upper + " -> out/" + c.upper + "\nb/" + c.lower +
                                         ": refused: out/" + c.lower + " is written in this run for a/" + c.upper +
                                         "\nframes corrected: 1, failed: 1\n");
                    EXPECT_TRUE(lk::ReadFile(dir / ("out/" + c.upper)) == a_alone);
                }
            } else {
                // Here the names are two files. Both frames must be written, and the first must
                // not have been touched by the second.
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_EQ(lk::Listing(dir / "out").size(), 2u);
                EXPECT_TRUE(lk::ReadFile(dir / ("out/" + c.upper)) == a_alone);
            }
        }
    }
}

// On Windows a backslash and a drive's colon end a folder's name: a frame
// "lights\M31.fit" is written as out/M31.fit (not into out/lights), and a
// suffix holding either is refused, as one holding "/" is everywhere.
// Elsewhere they are bytes of a file name like any other.
TEST(Levelbatch, BackslashAndColonAreSeparatorsOnWindowsOnly)
{
    lk::TempDir dir;
    const int w = 4, h = 4;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    ASSERT_TRUE(std::filesystem::create_directories(dir / "lights"));
    // out/lights exists with a file of the same name in it, so an output that kept the folder part
    // of the frame's name would have somewhere to go and would overwrite "kept".
    ASSERT_TRUE(std::filesystem::create_directories(dir / "out/lights"));
    lk::WriteFile(dir / "out/lights/M31.fit", "kept");
#ifdef _WIN32
    const bool windows = true;
    lk::WriteFile(dir / "lights/M31.fit", Frame(w, h, Ramp(w * h, 33000, 7)));
#else
    const bool windows = false;
    // Here the backslash is part of the name: this is one file in the temporary folder, not a file
    // in lights/. The same argument then finds a frame on either kind of system.
    lk::WriteFile(dir / "lights\\M31.fit", Frame(w, h, Ramp(w * h, 33000, 7)));
#endif
    lk::RunResult r = Levelbatch({"map.txt", "out", "lights\\M31.fit"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // With separators the folder part is dropped and M31.fit remains; without them the whole text,
    // backslash included, is the file's name.
    const std::string written = windows ? "out/M31.fit" : "out/lights\\M31.fit";
    EXPECT_NE(r.out.find("lights\\M31.fit -> " + written + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir / written));
    EXPECT_EQ(lk::ReadFile(dir / "out/lights/M31.fit"), "kept");

    for (const std::string suffix : {"\\..\\..\\escaped", ":escaped"}) {
        SCOPED_TRACE(suffix);
        std::filesystem::remove_all(dir / "sub");
        ASSERT_TRUE(std::filesystem::create_directories(dir / "sub/out"));
        // Runs one folder further down, so that a path leading out of sub/out would land inside
        // the temporary folder, where the checks at the end can look for it.
        lk::RunResult s = Levelbatch({"-s", suffix, "../map.txt", "out", "../lights\\M31.fit"}, dir / "sub");
        if (windows) {
            EXPECT_EQ(s.status, 1);
            // The message names the first separator in the suffix, which in both texts is the
            // first character.
            EXPECT_EQ(s.err.rfind(std::string("levelbatch: the suffix must not hold a '") + suffix[0] + "'\n", 0), 0u)
                << s.err;
            EXPECT_TRUE(lk::Listing(dir / "sub/out").empty());
        } else {
            EXPECT_EQ(s.status, 0) << s.out << s.err;
            // As ordinary bytes the suffix goes in before the extension like any other, dots and
            // backslashes included, and gives a single file in out/.
            EXPECT_EQ(lk::Listing(dir / "sub/out"), (std::vector<std::string>{"lights\\M31" + suffix + ".fit"}));
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "escaped.fit"));
        EXPECT_FALSE(std::filesystem::exists(dir / "lights/escaped.fit"));
    }
}

// Nothing named in these arguments exists in the temporary folder. An error about the number of
// jobs or the suffix therefore shows that the options are checked before any file is opened.
TEST(Levelbatch, CommandLine)
{
    lk::TempDir dir;
    // `out_starts` must stand at the beginning of standard output, while `err_starts` may be found
    // anywhere in standard error. Where the latter has no text, as for the unknown option, the
    // wording is left open and just the status and the usage text are checked.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out_starts;
        const char *err_starts;
    } cases[] = {
        {{"--help"}, 0, "Usage: levelbatch [options] MAP OUTDIR FRAME...\n", ""},
        {{"-h"}, 0, "Usage: levelbatch", ""},
        {{"--version"}, 0, "levelbatch " LEVELKIT_VERSION "\n", ""},
        {{}, 1, "", "levelbatch: a map, an output folder and at least one frame are needed\nUsage:"},
        {{"map", "out"}, 1, "", "levelbatch: a map, an output"},
        {{"--frob", "map", "out", "f.fit"}, 1, "", ""},
        {{"-j", "0", "map", "out", "f.fit"}, 1, "", "levelbatch: jobs must be"},
        {{"-j", "2x", "map", "out", "f.fit"}, 1, "", "levelbatch: jobs must be"},
        {{"-j", "65", "map", "out", "f.fit"}, 1, "", "levelbatch: jobs must be"},
        {{"-s", "a/b", "map", "out", "f.fit"}, 1, "", "levelbatch: the suffix"},
        {{"--report", "", "map", "out", "f.fit"}, 1, "", "levelbatch: the report needs"},
        {{"--shard"}, 1, "", ""},
    };
    for (const Case &c : cases) {
        lk::RunResult r = Levelbatch(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
        if (*c.err_starts) {
            EXPECT_NE(r.err.find(c.err_starts), std::string::npos) << r.err;
        }
        // A mistake on the command line is answered with the usage text on standard error, after
        // the message. --help prints it on standard output, with status 0.
        if (c.status == 1) {
            EXPECT_NE(r.err.find("Usage: levelbatch"), std::string::npos) << r.err;
        }
    }
    // I from 1 to N, decimal digits only.
    for (const char *shard : {"0/2", "3/2", "1/0", "2", "1/", "/2", "1/2/3", "1/2x", " 1/2", "+1/2", "-1/2",
                              "1/99999999999999999999", "a/b", ""}) {
        // The list has numbers out of range, missing or extra parts, signs, a space, letters, and
        // a count too large for 64 bits. Each must be refused by the same message, with nothing on
        // standard output and no output folder made.
        lk::RunResult r = Levelbatch({"--shard", shard, "map", "out", "f.fit"}, dir.path());
        EXPECT_EQ(r.status, 1) << shard;
        EXPECT_EQ(r.out, "") << shard;
        EXPECT_EQ(r.err.find("levelbatch: the shard must be I/N"), 0u) << shard << r.err;
        EXPECT_FALSE(lk::FileExists(dir / "out")) << shard;
    }
}

}  // namespace
