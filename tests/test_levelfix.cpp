// levelfix run as a user runs it: the map reader, the correction, the save.
#include <string>
#include <vector>

#include "test_support.h"

namespace {

lk::RunResult Levelfix(const std::vector<std::string> &args, const std::string &cwd)
{
    std::vector<std::string> argv = {lk::Program("levelfix")};
    argv.insert(argv.end(), args.begin(), args.end());
    return lk::Run(argv, cwd);
}

// Physical value of data sample i of a 16-bit FITS file (BZERO 32768).
int Physical(const std::string &file, size_t i)
{
    size_t at = 2880 + 2 * i;
    int s = static_cast<unsigned char>(file[at]) << 8 | static_cast<unsigned char>(file[at + 1]);
    return (s + 32768) & 0xFFFF;
}

// Corrects a 4 x 1 frame (loaded as 0, 0, a, b) with the given gain lines
// and returns the corrected values of pixels 2 and 3.
std::vector<int> Corrected(int a, int b, const std::string &gain_lines, lk::RunResult *run = nullptr)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "frame.fit", lk::Fits16FromBuffer(4, 1, {0, 0, a, b}));
    lk::WriteFile(dir / "map.fit", "4 1\n1.000000\n1.000000\n" + gain_lines);
    lk::RunResult r = Levelfix({"map.fit", "frame.fit", "out.fit"}, dir.path());
    if (run)
        *run = r;
    EXPECT_EQ(r.status, 0) << r.out;
    std::string out = lk::ReadFile(dir / "out.fit");
    if (out.size() < 2880 + 8)
        return {};
    // One data row; pixels 0 and 1 carry the writer's markers.
    EXPECT_EQ(Physical(out, 0), 0);
    EXPECT_EQ(Physical(out, 1), 65535);
    return {Physical(out, 2), Physical(out, 3)};
}

TEST(Levelfix, CorrectsAFrameAndSaysWhatItDid)
{
    lk::RunResult r;
    EXPECT_EQ(Corrected(40000, 50000, "0.750000\n1.250000\n", &r), (std::vector<int>{30000, 62500}));
    EXPECT_EQ(r.out,
              "Reference: (4 x 1)\nLoaded 4 compensation values from map.fit\nWriting out.fit\n");
}

struct GainCase {
    const char *what;
    int a, b;
    const char *lines;
    int want_a, want_b;
};

TEST(Levelfix, ProductsAreClampedAndTruncated)
{
    const GainCase cases[] = {
        {"clamp high", 40000, 40000, "2.0\n1.0\n", 65535, 40000},
        {"negative gain", 40000, 40000, "-1.5\n1\n", 0, 40000},
        {"truncated, not rounded", 40000, 33333, "0.99999\n1.00001\n", 39999, 33333},
        {"nan gives 0", 40000, 40000, "nan\n-nan\n", 0, 0},
        {"infinity", 40000, 40000, "inf\n-inf\n", 65535, 0},
        {"text after the number", 40000, 40000, "1.5 junk\n0.5;x\n", 60000, 20000},
        {"forms strtod reads", 40000, 40000, "  +0x1p-1\n5e-1\r\n", 20000, 20000},
        {"extra lines ignored", 40000, 40000, "1\n1\nnot a number\n", 40000, 40000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Corrected(c.a, c.b, c.lines), (std::vector<int>{c.want_a, c.want_b})) << c.what;
}

TEST(Levelfix, LongLinesAreReadIn79CharacterPieces)
{
    // 79 characters: "2" and 78 blanks; the rest of the line, "0.5", is the next gain.
    std::string line = "2" + std::string(78, ' ') + "0.5\n";
    EXPECT_EQ(Corrected(32000, 32000, line), (std::vector<int>{64000, 16000}));
    // 78 characters and the newline fit one piece.
    std::string fits = "2" + std::string(77, ' ') + "\n0.5\n";
    EXPECT_EQ(Corrected(32000, 32000, fits), (std::vector<int>{64000, 16000}));
}

TEST(Levelfix, AppliesItsOwnMapToTheFlat)
{
    lk::TempDir dir;
    std::vector<int> v = {0, 0, 40000, 20000, 0, 60000, 33333, 12345, 54321};
    lk::WriteFile(dir / "flat.fit", lk::Fits16FromBuffer(3, 3, v));
    ASSERT_EQ(lk::Run({lk::Program("levelmap"), "flat.fit"}, dir.path()).status, 0);
    lk::RunResult r = Levelfix({"flat-avg.fit", "flat.fit", "fixed.fit"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    std::string out = lk::ReadFile(dir / "fixed.fit");
    // Mean 219999 / 7 = 31428.43: far enough from a whole number that every
    // v * (mean / v, written with six decimals) truncates to 31428; 0 stays 0
    // and pixels 0 and 1 carry the markers. Data rows are bottom first.
    std::vector<int> want_buffer = {0, 65535, 31428, 31428, 0, 31428, 31428, 31428, 31428};
    for (int row = 0; row < 3; row++)
        for (int x = 0; x < 3; x++)
            EXPECT_EQ(Physical(out, static_cast<size_t>(row * 3 + x)), want_buffer[(2 - row) * 3 + x])
                << row << "," << x;
}

struct MapFault {
    const char *what;
    std::string map;
    std::string out;  // after the map's name has been substituted for MAP
};

TEST(Levelfix, MapFaults)
{
    const MapFault cases[] = {
        {"empty", "", "cannot parse reference file MAP\n"},
        {"not numbers", "four by one\n", "cannot parse reference file MAP\n"},
        {"one number", "4\n", "cannot parse reference file MAP\n"},
        {"zero width", "0 1\n", "cannot parse reference file MAP\n"},
        {"negative height", "4 -1\n", "cannot parse reference file MAP\n"},
        {"overflowing count", "65536 65536\n", "cannot parse reference file MAP\n"},
        {"huge count, tiny file", "40000 40000\n1\n",
         "Reference: (40000 x 40000)\nLine 1: Unexpected eof reading gain data from MAP\n"},
        {"ends early", "4 1\n1\n1\n",
         "Reference: (4 x 1)\nLine 2: Unexpected eof reading gain data from MAP\n"},
        {"bad line", "4 1\n1\n1\n1\nx1\n",
         "Reference: (4 x 1)\nLine 3: Error parsing compensation values from MAP\n"},
        {"blank line", "4 1\n1\n\n1\n1\n",
         "Reference: (4 x 1)\nLine 1: Error parsing compensation values from MAP\n"},
    };
    for (const auto &c : cases) {
        lk::TempDir dir;
        lk::WriteFile(dir / "frame.fit", lk::Fits16(4, 1, {40000, 40000, 40000, 40000}));
        lk::WriteFile(dir / "m.txt", c.map);
        lk::RunResult r = Levelfix({"m.txt", "frame.fit", "out.fit"}, dir.path());
        std::string want = c.out;
        for (size_t at; (at = want.find("MAP")) != std::string::npos;)
            want.replace(at, 3, "m.txt");
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, want) << c.what;
        EXPECT_FALSE(lk::FileExists(dir / "out.fit")) << c.what;
    }
}

TEST(Levelfix, EndsAfterTheSixthGain)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "frame.fit", lk::Fits16(4, 2, std::vector<int>(8, 40000)));
    lk::WriteFile(dir / "m.fit", "4 2\n1\n1\n1\n1\n1\n1");  // last line without LF
    lk::RunResult r = Levelfix({"m.fit", "frame.fit", "out.fit"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Reference: (4 x 2)\nLine 6: Unexpected eof reading gain data from m.fit\n");
}

TEST(Levelfix, ArgumentsImagesAndSaving)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "frame.fit", lk::Fits16(4, 1, {40000, 40000, 40000, 40000}));
    lk::WriteFile(dir / "eight.fit", lk::Fits8(4, 1, "abcd"));
    lk::WriteFile(dir / "map.fit", "4 1\n1\n1\n1\n1\n");
    lk::WriteFile(dir / "swapped.fit", "1 4\n1\n1\n1\n1\n");
    const std::string loaded = "Reference: (4 x 1)\nLoaded 4 compensation values from map.fit\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{}, 1, "Usage: levelfix ref-image srcimage.fit dstimage.fit\n"},
        {{"map.fit", "frame.fit"}, 1, "Usage: levelfix ref-image srcimage.fit dstimage.fit\n"},
        {{"none.fit", "frame.fit", "o.fit"}, 1, "Cannot open reference image none.fit\n"},
        {{"map.fit", "nothere.fit", "o.fit"}, 1,
         loaded + "Cannot open file 'nothere.fit' for reading\nLoading image 'nothere.fit' failed\n"},
        {{"swapped.fit", "frame.fit", "o.fit"}, 1,
         "Reference: (1 x 4)\nLoaded 4 compensation values from swapped.fit\n"
         "Error: image dimensions (4x1) do not match reference image dimensions (1x4)\n"},
        {{"map.fit", "eight.fit", "o.fit"}, 1, loaded + "Depth 8 unsupported\n"},
        {{"map.fit", "frame.fit", "no/such/dir/o.fit"}, 1,
         loaded + "Writing no/such/dir/o.fit\nError writing file 'no/such/dir/o.fit'\n"
                  "Failed to write image no/such/dir/o.fit\n"},
        {{"map.fit", "frame.fit", "out.bmp"}, 0, loaded + "Writing out.bmp\n"},
    };
    for (const auto &c : cases) {
        lk::RunResult r = Levelfix(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.out;
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_FALSE(lk::FileExists(dir / "o.fit"));
    // The destination is written in the source's format whatever its name.
    EXPECT_EQ(lk::ReadFile(dir / "out.bmp").substr(0, 30), "SIMPLE  =                    T");
}

TEST(Levelfix, FullDeviceFailsTheSave)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "frame.fit", lk::Fits16(4, 1, {40000, 40000, 40000, 40000}));
    lk::WriteFile(dir / "map.fit", "4 1\n1\n1\n1\n1\n");
    lk::RunResult r = Levelfix({"map.fit", "frame.fit", "/dev/full"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Failed to write image /dev/full\n"), std::string::npos) << r.out;
}

TEST(Levelfix, FailedSaveOverTheSourceKeepsTheSource)
{
    LK_POSIX_ONLY("file-size limits; InPlaceOverAnOpenOrReadOnlyFrame is the Windows case");
    lk::TempDir dir;
    std::vector<int> values(100 * 100, 40000);
    std::string frame = lk::Fits16(100, 100, values);
    lk::WriteFile(dir / "frame.fit", frame);
    std::string map = "100 100\n";
    for (int i = 0; i < 100 * 100; i++)
        map += "1.500000\n";
    lk::WriteFile(dir / "map.txt", map);

    // The save stops after 10000 of its 23040 bytes.
    EXPECT_EQ(lk::RunWithFileLimit({lk::Program("levelfix"), "map.txt", "frame.fit", "frame.fit"}, dir.path(), 10000), 1);
    EXPECT_EQ(lk::ReadFile(dir / "frame.fit"), frame);
    lk::RunResult ls = lk::Run({"/bin/ls", "-A", dir.path()});
    EXPECT_EQ(ls.out, "frame.fit\nmap.txt\n");  // no temporary file left behind

    // Without the limit the frame is corrected in place.
    lk::RunResult r = Levelfix({"map.txt", "frame.fit", "frame.fit"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Reference: (100 x 100)\nLoaded 10000 compensation values from map.txt\n"
                     "Writing frame.fit\n");
    std::string fixed = lk::ReadFile(dir / "frame.fit");
    ASSERT_EQ(fixed.size(), frame.size());
    EXPECT_EQ(Physical(fixed, 100 * 99 + 5), 60000);
    EXPECT_EQ(lk::Run({"/bin/ls", "-A", dir.path()}).out, "frame.fit\nmap.txt\n");
}

// levelfix loads the frame while the map's gains are parsed when that
// cannot change its result; pinned to one core it loads the frame in order,
// as it always did. Both runs must agree on every byte, for frames on either
// side of what the early load accepts: the stretch threshold (32000), a
// maximum only in the pixels the loader clears, 8-bit values in a 16-bit
// frame (a note), an 8-bit frame, a frame from a name that is not FITS. So
// must a run from a map file, which corrects the same frames as it reads.
// A bright frame rewritten in place between the scan of its values and its
// correction as the map is read: the scan's decision (no stretch) may not
// hold for what is corrected. Refused, and the destination kept.
TEST(Levelfix, FrameRewrittenBetweenItsReadingsIsRefused)
{
    LK_POSIX_ONLY("the program stops itself with SIGSTOP");
#ifndef _WIN32
    const int w = 300, h = 200;
    const size_t n = static_cast<size_t>(w) * h;
    lk::TempDir dir;
    std::string map = std::to_string(w) + " " + std::to_string(h) + "\n";
    for (size_t i = 0; i < n; i++)
        map += "1.000000\n";
    lk::WriteFile(dir / "map.txt", map);
    lk::WriteFile(dir / "frame.fit", lk::Fits16(w, h, std::vector<int>(n, 40000)));
    lk::WriteFile(dir / "out.fit", "the previous output");
    lk::RunResult r = lk::RunStoppedAt({lk::Program("levelfix"), "map.txt", "frame.fit", "out.fit"}, dir.path(),
                                       "levelfix-between-readings", [&] {
                                           lk::WriteFile(dir / "frame.fit",
                                                         lk::Fits16(w, h, std::vector<int>(n, 20000)));
                                       });
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "Reference: (300 x 200)\nLoaded 60000 compensation values from map.txt\n"
                     "Image 'frame.fit' changed while it was read\nLoading image 'frame.fit' failed\n");
    EXPECT_TRUE(lk::ReadFile(dir / "out.fit") == "the previous output");
    EXPECT_EQ(lk::Listing(dir.path()), (std::vector<std::string>{"frame.fit", "map.txt", "out.fit"}));
#endif
}

TEST(Levelfix, FrameLoadedDuringTheParseGivesWhatLoadingInOrderGives)
{
#ifdef _WIN32
    LK_POSIX_ONLY("a child pinned to one core (sched_setaffinity before exec)");
#else
    struct Case {
        std::string what;
        std::vector<int> physical;  // 3 x 2
    } const cases[] = {
        {"largest value 32000", {1000, 2000, 3000, 32000, 100, 5}},
        {"largest value 31999: stretched", {1000, 2000, 3000, 31999, 100, 5}},
        {"largest value only in the first pixels", {1000, 2000, 3000, 65535, 65535, 5}},  // file order
        {"8-bit values: a note and a scale", {10, 20, 30, 200, 100, 5}},
        {"all at the top", {65535, 65535, 65535, 65535, 65535, 65535}},
        {"all zero", {0, 0, 0, 0, 0, 0}},
    };
    auto compare = [&](const std::string &what, const std::string &frame_name, const std::string &frame) {
        lk::TempDir dir;
        lk::WriteFile(dir / frame_name, frame);
        const std::string map = "3 2\n1.25\n0.5\n1.000000\n1.333333\n2\n0.75\n";
        const std::vector<std::string> args = {lk::Program("levelfix"), "map.txt", frame_name, "a.fit"};
        // The map from a pipe: a map file's frame is corrected as the map
        // is read instead (tested with the threads).
        lk::RunResult early = lk::RunWithPipe(args, dir.path(), "map.txt", map);
        std::string early_out = lk::ReadFile(dir / "a.fit");
        lk::RunResult in_order = lk::RunWithPipe(args, dir.path(), "map.txt", map, true);
        ASSERT_NE(in_order.status, 125) << what;
        EXPECT_EQ(early.status, in_order.status) << what;
        EXPECT_EQ(early.out, in_order.out) << what;
        EXPECT_EQ(early_out, lk::ReadFile(dir / "a.fit")) << what;
        // From a map file, the frames the early load takes are corrected
        // as the map is read, and the others loaded after it: the same
        // again, whichever way each case goes.
        lk::WriteFile(dir / "map.txt", map);
        lk::RunResult from_file = lk::Run(args, dir.path());
        EXPECT_EQ(from_file.status, in_order.status) << what;
        EXPECT_EQ(from_file.out, in_order.out) << what;
        EXPECT_EQ(early_out, lk::ReadFile(dir / "a.fit")) << what;
    };
    for (const auto &c : cases)
        compare(c.what, "frame.fit", lk::Fits16(3, 2, c.physical));
    compare("8-bit frame", "frame.fit", lk::Fits8(3, 2, "abcdef"));
    compare("not a FITS name", "frame.dat", lk::Fits16(3, 2, {1, 2, 3, 40000, 5, 6}));
#endif
}

}  // namespace
