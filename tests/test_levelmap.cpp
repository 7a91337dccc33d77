// levelmap run as a user runs it: arguments, messages, exit status, the map.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

lk::RunResult Levelmap(const std::vector<std::string> &args, const std::string &cwd = "")
{
    std::vector<std::string> argv = {lk::Program("levelmap")};
    argv.insert(argv.end(), args.begin(), args.end());
    return lk::Run(argv, cwd);
}

TEST(Levelmap, UsageUnlessExactlyOneArgument)
{
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"a.fit", "b.fit"}}) {
        lk::RunResult r = Levelmap(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Usage: levelmap image.fit\n");
    }
}

// --help and --version on the three programs whose command lines are
// otherwise fixed: the help on standard output with status 0, wherever the
// option stands, and nothing read or written; a file of that name is
// given as ./--help.
TEST(SpecifiedPrograms, HelpAndVersion)
{
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string first_line;  // of standard output
    };
    const std::string version = std::string(" ") + LEVELKIT_VERSION;
    const std::vector<Case> cases = {
        {"levelmap", {"--help"}, "Usage: levelmap image.fit"},
        {"levelmap", {"--version"}, "levelmap" + version},
        {"levelmap", {"a.fit", "--help"}, "Usage: levelmap image.fit"},
        {"levelfix", {"--help"}, "Usage: levelfix ref-image srcimage.fit dstimage.fit"},
        {"levelfix", {"map.txt", "--help", "out.fit"}, "Usage: levelfix ref-image srcimage.fit dstimage.fit"},
        {"levelfix", {"--version"}, "levelfix" + version},
        {"levelfix", {"--version", "--help"}, "levelfix" + version},
        {"ftaextract", {"--help"}, "Usage: ftaextract archive.fta outdir"},
        {"ftaextract", {"a.fta", "out", "--version"}, "ftaextract" + version},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program + " " + c.args[0]);
        lk::TempDir dir;
        std::vector<std::string> argv = {lk::Program(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        lk::RunResult r = lk::Run(argv, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line) << r.out;
        if (c.first_line.rfind("Usage:", 0) == 0)
            EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out, c.first_line + "\n");
#ifndef _WIN32
        EXPECT_TRUE(lk::Listing(dir.path()).empty());
#endif
    }

    // Files named --help: a flat (no extension, so not an image the
    // library reads) and a gain map, which needs none.
    lk::TempDir dir;
    lk::WriteFile(dir / "--help", lk::Fits16FromBuffer(3, 2, {0, 0, 40000, 20000, 20000, 40000}));
    lk::RunResult map = Levelmap({"./--help"}, dir.path());
    EXPECT_EQ(map.status, 1);
    EXPECT_EQ(map.out.substr(0, map.out.find('\n')), "Unsupported filetype: './--help'");
    lk::WriteFile(dir / "flat.fit", lk::ReadFile(dir / "--help"));
    ASSERT_EQ(Levelmap({"flat.fit"}, dir.path()).status, 0);
    // Over the flat: std::rename does not replace a file on Windows.
    std::filesystem::rename(dir / "flat-avg.fit", dir / "--help");
    lk::RunResult fix = lk::Run({lk::Program("levelfix"), "./--help", "flat.fit", "out.fit"}, dir.path());
    EXPECT_EQ(fix.status, 0) << fix.out;
    EXPECT_EQ(fix.out.substr(0, fix.out.find('\n')), "Reference: (3 x 2)");
    EXPECT_TRUE(lk::FileExists(dir / "out.fit"));
}

TEST(Levelmap, GainMapOfASmallFrame)
{
    lk::TempDir dir;
    // Buffer order; pixels 0 and 1 are cleared on load whatever they hold.
    lk::WriteFile(dir / "flat.fit", lk::Fits16FromBuffer(3, 2, {65535, 7, 40000, 20000, 0, 60000}));
    lk::RunResult r = Levelmap({"flat.fit"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Average = 30000.00\nWriting flat-avg.fit\n");
    EXPECT_EQ(lk::ReadFile(dir / "flat-avg.fit"),
              "3 2\n1.000000\n1.000000\n0.750000\n1.500000\n1.000000\n0.500000\n");
}

TEST(Levelmap, UniformFrameAndOverwrite)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "u.fits", lk::Fits16(4, 4, std::vector<int>(16, 45678)));
    lk::WriteFile(dir / "u-avg.fit", std::string(5000, 'z'));
    lk::RunResult r = Levelmap({dir / "u.fits"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Average = 45678.00\nWriting " + dir / "u-avg.fit" + "\n");
    std::string want = "4 4\n";
    for (int i = 0; i < 16; i++)
        want += "1.000000\n";
    EXPECT_EQ(lk::ReadFile(dir / "u-avg.fit"), want);
}

TEST(Levelmap, SmallMeanIsPaddedToFiveCharacters)
{
    lk::TempDir dir;
    // 8000 counted pixels summing to 44000: mean 5.5. A pixel of 32000 keeps
    // the reader from stretching the frame.
    std::vector<int> v(8002, 0);
    v[10] = 32000;
    v[20] = 12000;
    lk::WriteFile(dir / "dim.fit", lk::Fits16FromBuffer(4001, 2, v));
    lk::RunResult r = Levelmap({"dim.fit"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Average = 5.50 \nWriting dim-avg.fit\n");
}

// levelmap reads a flat in bands of rows, twice, instead of loading it
// whole: the map must be the one the whole frame gives, for frames of
// several bands, of one column, and of stored values read as signed.
TEST(Levelmap, FlatReadInBandsGivesTheMapOfTheWholeFrame)
{
    struct Case {
        int w, h, bzero;
    } const cases[] = {{1000, 1200, 32768}, {1, 600000, 32768}, {997, 1100, 0}, {3000, 1, 32768}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        const size_t n = static_cast<size_t>(c.w) * c.h;
        // Buffer order (top row first), values as LoadImage keeps them.
        std::vector<int> px(n);
        for (size_t i = 0; i < n; i++)
            px[i] = static_cast<int>(20000 + (i * 2654435761u >> 7) % 13000) % (c.bzero ? 65536 : 32768);
        px[n / 2] = 0;
        px[n / 3] = c.bzero ? 65535 : 32767;
        std::vector<int> stored;  // file order, less BZERO
        for (int r = c.h - 1; r >= 0; r--)
            for (int x = 0; x < c.w; x++)
                stored.push_back(px[static_cast<size_t>(r) * c.w + x] - c.bzero);
        std::vector<std::string> cards = lk::BasicCards(16, c.w, c.h, c.bzero);
        cards.push_back(lk::RawCard("END"));
        lk::TempDir dir;
        lk::WriteFile(dir / "flat.fit", lk::HeaderBlocks(cards) + lk::PadToBlock(lk::Samples16(stored)));

        uint64_t sum = 0;
        for (size_t i = 2; i < n; i++)
            sum += static_cast<uint64_t>(px[i]);
        const double mean = static_cast<double>(sum) / static_cast<double>(n - 2);
        char line[64];
        snprintf(line, sizeof line, "Average = %-5.2f\n", mean);
        std::string want = std::to_string(c.w) + " " + std::to_string(c.h) + "\n";
        for (size_t i = 0; i < n; i++) {
            snprintf(line + 32, sizeof line - 32, "%f\n", i < 2 || px[i] == 0 ? 1.0 : mean / px[i]);
            want += line + 32;
        }
        lk::RunResult r = Levelmap({"flat.fit"}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(line) + "Writing flat-avg.fit\n");
        const std::string map = lk::ReadFile(dir / "flat-avg.fit");
        EXPECT_EQ(map.size(), want.size());
        EXPECT_TRUE(map == want);
    }
}

// A flat rewritten in place (same size) between levelmap's two readings of
// it, the mean's and the gains': the mean of the one and the values of the
// other would make every gain 2. Refused, and the previous map kept whole;
// the same bytes written again change nothing.
TEST(Levelmap, FlatRewrittenBetweenItsReadingsIsRefused)
{
    LK_POSIX_ONLY("the program stops itself with SIGSTOP");
#ifndef _WIN32
    const int w = 300, h = 200;
    const std::string before = lk::Fits16(w, h, std::vector<int>(static_cast<size_t>(w) * h, 40000));
    const std::string after = lk::Fits16(w, h, std::vector<int>(static_cast<size_t>(w) * h, 20000));
    ASSERT_EQ(before.size(), after.size());
    struct Case {
        const char *what;
        const std::string &rewritten;
        int status;
    } const cases[] = {{"same bytes", before, 0}, {"other values", after, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lk::TempDir dir;
        lk::WriteFile(dir / "flat.fit", before);
        lk::WriteFile(dir / "flat-avg.fit", "the previous map");
        lk::RunResult r = lk::RunStoppedAt({lk::Program("levelmap"), "flat.fit"}, dir.path(),
                                           "levelmap-between-readings",
                                           [&] { lk::WriteFile(dir / "flat.fit", c.rewritten); });
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(lk::Listing(dir.path()), (std::vector<std::string>{"flat-avg.fit", "flat.fit"}));
        const std::string map = lk::ReadFile(dir / "flat-avg.fit");
        if (c.status == 0) {
            EXPECT_EQ(map.substr(0, 26), "300 200\n1.000000\n1.000000\n");
            EXPECT_EQ(map.find("2.000000"), std::string::npos);
        } else {
            EXPECT_EQ(r.out, "Average = 40000.00\nWriting flat-avg.fit\n"
                             "Image 'flat.fit' changed while it was read\nLoading image 'flat.fit' failed\n");
            EXPECT_TRUE(map == "the previous map") << map.substr(0, 60);
        }
    }
#endif
}

struct NameCase {
    const char *input;
    const char *map;
};

TEST(Levelmap, OutputNames)
{
    const NameCase cases[] = {
        {"flat.fits", "flat-avg.fit"},
        {"a.b.fit", "a.b-avg.fit"},
        {".fit", "-avg.fit"},
        {"dir.d/flat.fts", "dir.d/flat-avg.fit"},
    };
    for (const auto &c : cases) {
        lk::TempDir dir;
        mkdir((dir / "dir.d").c_str(), 0755);
        lk::WriteFile(dir / c.input, lk::Fits16(3, 1, {40000, 40000, 40000}));
        lk::RunResult r = Levelmap({c.input}, dir.path());
        EXPECT_EQ(r.status, 0) << c.input;
        EXPECT_EQ(r.out, std::string("Average = 40000.00\nWriting ") + c.map + "\n");
        EXPECT_TRUE(lk::FileExists(dir / c.map)) << c.map;
    }
}

TEST(Levelmap, RefusedFrames)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "eight.fit", lk::Fits8(3, 3, "abcdefghi"));
    lk::WriteFile(dir / "tiny.fit", lk::Fits16(1, 2, {40000, 40000}));
    struct {
        std::string arg, out;
    } cases[] = {
        {"eight.fit", "Unsupported depth 8\n"},
        {"tiny.fit", "Frame of 2 pixels is too small for a gain map\n"},
        {"nothere.fit", "Cannot open file 'nothere.fit' for reading\nLoading image 'nothere.fit' failed\n"},
        {"flat", "Unsupported filetype: 'flat'\nLoadImage: Image 'flat' not understood\n"
                 "Loading image 'flat' failed\n"},
    };
    for (const auto &c : cases) {
        lk::RunResult r = Levelmap({c.arg}, dir.path());
        EXPECT_EQ(r.status, 1) << c.arg;
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_FALSE(lk::FileExists(dir / "eight-avg.fit"));
    EXPECT_FALSE(lk::FileExists(dir / "tiny-avg.fit"));
}

TEST(Levelmap, OutputThatCannotBeWritten)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "flat.fit", lk::Fits16(3, 1, {40000, 40000, 40000}));
    // A directory in the way: the map cannot be created.
    mkdir((dir / "flat-avg.fit").c_str(), 0755);
    lk::RunResult r = Levelmap({"flat.fit"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("Average = 40000.00\nWriting flat-avg.fit\nCannot create gain map flat-avg.fit: ") +
                         strerror(EISDIR) + "\n");
}

// A write that fails part way (a file-size limit, as a full disk): with
// SIGXFSZ ignored the failure is reported with the system's reason and the
// status -1; with the signal's default action the process dies of it.
// Either way the previous map stays whole and no other file is left.
TEST(Levelmap, FailedWriteKeepsThePreviousMap)
{
#ifdef _WIN32
    LK_POSIX_ONLY("file-size limits and SIGXFSZ");
#else
    for (bool ignore : {true, false}) {
        lk::TempDir dir;
        // 10000 gain lines do not fit in 1000 bytes.
        lk::WriteFile(dir / "flat.fit", lk::Fits16(100, 100, std::vector<int>(10000, 40000)));
        lk::WriteFile(dir / "flat-avg.fit", "2 1\n1.000000\n1.000000\n");
        lk::RunResult r = lk::InChild(
            [&] {
                signal(SIGXFSZ, ignore ? SIG_IGN : SIG_DFL);
                struct rlimit rl = {1000, 1000};
                setrlimit(RLIMIT_FSIZE, &rl);
                lk::Exec({lk::Program("levelmap"), "flat.fit"});
            },
            dir.path());
        if (ignore) {
            EXPECT_EQ(r.status, 255);  // -1
            EXPECT_EQ(r.out, std::string("Average = 40000.00\nWriting flat-avg.fit\n"
                                         "Cannot write gain map flat-avg.fit: ") +
                                 strerror(EFBIG) + "\n");
        } else {
            EXPECT_EQ(r.status, 128 + SIGXFSZ);
        }
        EXPECT_EQ(lk::ReadFile(dir / "flat-avg.fit"), "2 1\n1.000000\n1.000000\n");
        EXPECT_EQ(lk::Listing(dir.path()), (std::vector<std::string>{"flat-avg.fit", "flat.fit"}));
    }
#endif
}

TEST(Levelmap, CutOffMapIsRemoved)
{
    LK_POSIX_ONLY("file-size limits");
    lk::TempDir dir;
    // 10000 gain lines do not fit in 1000 bytes.
    lk::WriteFile(dir / "flat.fit", lk::Fits16(100, 100, std::vector<int>(10000, 40000)));
    EXPECT_EQ(lk::RunWithFileLimit({lk::Program("levelmap"), "flat.fit"}, dir.path(), 1000), 255);
    EXPECT_FALSE(lk::FileExists(dir / "flat-avg.fit"));
    EXPECT_EQ(Levelmap({"flat.fit"}, dir.path()).status, 0);
    EXPECT_EQ(lk::ReadFile(dir / "flat-avg.fit").size(), 8 + 10000 * 9u);
}

// The map's name is one the program makes: a link there is replaced, and
// the file it named (here the flat itself) is never written.
TEST(Levelmap, LinkAtTheMapsNameIsReplacedNotFollowed)
{
#ifdef _WIN32
    LK_POSIX_ONLY("symbolic links need a privilege on Windows");
#else
    lk::TempDir dir;
    const std::string flat = lk::Fits16(3, 1, {40000, 40000, 40000});
    lk::WriteFile(dir / "flat.fit", flat);
    ASSERT_EQ(symlink("flat.fit", (dir / "flat-avg.fit").c_str()), 0);
    lk::RunResult r = Levelmap({"flat.fit"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(lk::ReadFile(dir / "flat.fit") == flat) << "the flat was overwritten";
    struct stat st;
    ASSERT_EQ(lstat((dir / "flat-avg.fit").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(lk::ReadFile(dir / "flat-avg.fit"), "3 1\n1.000000\n1.000000\n1.000000\n");
#endif
}

}  // namespace
