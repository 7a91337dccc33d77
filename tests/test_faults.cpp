// Faults around the files, tested as processes: destinations that cannot
// be written, sources that are not files, an in-place correction, and files
// cut short anywhere. Each must end with its message and status and lose
// nothing it should keep.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "fuzz/alloc_limit.h"
#include "test_support.h"

namespace {

lk::RunResult Levelfix(const std::vector<std::string> &args, const std::string &cwd)
{
    std::vector<std::string> argv = {lk::Program("levelfix")};
    argv.insert(argv.end(), args.begin(), args.end());
    return lk::Run(argv, cwd);
}

// Runs a shell command line in cwd (for resource limits and signal
// dispositions that must hold in the program run).
lk::RunResult Shell(const std::string &cmd, const std::string &cwd)
{
    return lk::Run({"/bin/sh", "-c", cmd}, cwd);
}

std::vector<std::string> Listing(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A w x h frame of distinct values, and the gain map for it that doubles
// every pixel from 2 on.
std::string Frame(int w, int h)
{
    std::vector<int> px;
    for (int i = 0; i < w * h; i++)
        px.push_back(20000 + i % 9000);
    return lk::Fits16(w, h, px);
}

std::string DoublingMap(int w, int h)
{
    std::string map = std::to_string(w) + " " + std::to_string(h) + "\n1.000000\n1.000000\n";
    for (int i = 2; i < w * h; i++)
        map += "2.000000\n";
    return map;
}

// A frame loaded with `dest` as its destination, for WriteImage.
Image *Loaded(const std::string &path, const std::string &dest)
{
    Image *img = LoadImage(path.c_str(), dest.c_str());
    if (!img)
        ADD_FAILURE() << "cannot load " << path;
    return img;
}

// ---------------------------------------------------------------- writing

// What a failed FITS save may print: the data writer's short write, or the
// flush at the close that finds the device full.
bool FullDeviceSave(const std::string &out, const std::string &before, const std::string &after)
{
    for (const char *msg : {"Short write on output to /dev/full\nError writing image data\n",
                            "Error closing file '/dev/full': the image was not saved completely\n"})
        if (out == before + msg + after)
            return true;
    return false;
}

TEST(Faults, SavingToAFullDeviceFailsWithItsMessages)
{
    if (!lk::FileExists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this system";
    lk::TempDir dir;
    // Small enough to sit in the stream's buffer until the close, and large
    // enough to overflow it in the rows.
    for (int side : {2, 100}) {
        lk::WriteFile(dir / "frame.fit", Frame(side, side));
        lk::RunResult r = lk::InChild([&] {
            Image *img = Loaded(dir / "frame.fit", "/dev/full");
            int ok = WriteImage(img);
            printf("result %d\n", ok);
            exit(ok ? 0 : 1);
        });
        EXPECT_EQ(r.status, 1) << side << ": " << r.out;
        EXPECT_TRUE(FullDeviceSave(r.out, "", "result 0\n")) << side << ": " << r.out;
    }
}

TEST(Faults, LevelfixToAFullDeviceExits1)
{
    if (!lk::FileExists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this system";
    lk::TempDir dir;
    for (int side : {2, 100}) {
        lk::WriteFile(dir / "frame.fit", Frame(side, side));
        lk::WriteFile(dir / "map.fit", DoublingMap(side, side));
        lk::RunResult r = Levelfix({"map.fit", "frame.fit", "/dev/full"}, dir.path());
        EXPECT_EQ(r.status, 1) << r.out;
        std::string start = "Reference: (" + std::to_string(side) + " x " + std::to_string(side) +
                            ")\nLoaded " + std::to_string(side * side) +
                            " compensation values from map.fit\nWriting /dev/full\n";
        EXPECT_TRUE(FullDeviceSave(r.out, start, "Failed to write image /dev/full\n"))
            << side << ": " << r.out;
    }
}

TEST(Faults, DestinationsThatCannotBeCreated)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "frame.fit", Frame(3, 2));
    lk::WriteFile(dir / "map.fit", DoublingMap(3, 2));
    lk::WriteFile(dir / "plain.txt", "a regular file\n");
    const std::string frame = lk::ReadFile(dir / "frame.fit");

    for (std::string dest : {"missing/out.fit", "plain.txt/out.fit"}) {
        lk::RunResult r = Levelfix({"map.fit", "frame.fit", dest}, dir.path());
        EXPECT_EQ(r.status, 1) << dest;
        EXPECT_NE(r.out.find("Writing " + dest + "\nError writing file '" + dest +
                             "'\nFailed to write image " + dest + "\n"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(lk::ReadFile(dir / "plain.txt"), "a regular file\n");
    EXPECT_TRUE(lk::ReadFile(dir / "frame.fit") == frame) << "the source changed";
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"frame.fit", "map.fit", "plain.txt"}));
}

TEST(Faults, ReadOnlyDirectoryRefusesTheSave)
{
#ifdef _WIN32
    LK_POSIX_ONLY("a folder's read-only attribute does not stop new files in it");
#else
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root: permission bits do not stop root's writes";
#endif
    lk::TempDir dir;
    lk::WriteFile(dir / "frame.fit", Frame(3, 2));
    lk::WriteFile(dir / "map.fit", DoublingMap(3, 2));
    ASSERT_EQ(mkdir((dir / "ro").c_str(), 0555), 0);
    lk::RunResult r = Levelfix({"map.fit", "frame.fit", "ro/out.fit"}, dir.path());
    chmod((dir / "ro").c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error writing file 'ro/out.fit'\nFailed to write image ro/out.fit\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(Listing(dir / "ro").empty());
}

// ---------------------------------------------------------------- sources

TEST(Faults, SourcesThatAreDirectories)
{
    lk::TempDir dir;
    for (const char *name : {"d.fit", "d.bmp", "d.ppm", "d.fta"})
        ASSERT_EQ(mkdir((dir / name).c_str(), 0755), 0);
    lk::WriteFile(dir / "map.fit", DoublingMap(3, 2));
    lk::WriteFile(dir / "frame.fit", Frame(3, 2));
#ifdef _WIN32
    // Windows does not open a folder as a file: each reader's open fails.
    lk::RunResult fits = Levelfix({"map.fit", "d.fit", "out.fit"}, dir.path());
    EXPECT_EQ(fits.status, 1);
    EXPECT_NE(fits.out.find("Cannot open file 'd.fit' for reading\nLoading image 'd.fit' failed\n"),
              std::string::npos)
        << fits.out;
    lk::RunResult map = Levelfix({"d.fit", "frame.fit", "out.fit"}, dir.path());
    EXPECT_EQ(map.status, 1);
    EXPECT_EQ(map.out, "Cannot open reference image d.fit\n");
    EXPECT_FALSE(lk::FileExists(dir / "out.fit"));
    lk::RunResult fta = lk::Run({lk::Program("ftaextract"), "d.fta", "out"}, dir.path());
    EXPECT_EQ(fta.status, 1);
    EXPECT_EQ(fta.out, "Cannot open archive 'd.fta'\n");
    EXPECT_FALSE(lk::FileExists(dir / "out"));
#else
    lk::RunResult fits = Levelfix({"map.fit", "d.fit", "out.fit"}, dir.path());
    EXPECT_EQ(fits.status, 1);
    EXPECT_NE(fits.out.find("Tavrin: Short read on header line 1\n"), std::string::npos) << fits.out;

    lk::RunResult map = Levelfix({"d.fit", "frame.fit", "out.fit"}, dir.path());
    EXPECT_EQ(map.status, 1);
    EXPECT_EQ(map.out, "cannot parse reference file d.fit\n");
    EXPECT_FALSE(lk::FileExists(dir / "out.fit"));

    lk::RunResult bmp = lk::InChild([&] { LoadImage((dir / "d.bmp").c_str(), nullptr); });
    EXPECT_EQ(bmp.status, 1);
    EXPECT_EQ(bmp.err, "Short read\n");

    lk::RunResult ppm = lk::InChild([&] {
        Image *img = LoadImage((dir / "d.ppm").c_str(), nullptr);
        exit(img ? 0 : 1);
    });
    EXPECT_EQ(ppm.status, 1);
    EXPECT_EQ(ppm.out, "Not Implemented\nread_image: failed\n");

    lk::RunResult fta = lk::Run({lk::Program("ftaextract"), "d.fta", "out"}, dir.path());
    EXPECT_EQ(fta.status, 1);
    EXPECT_EQ(fta.out, "Fatal error reading archive 'd.fta'\n");
#endif
}

// Streams that are not regular files: sizes cannot be known in advance, so
// the readers take the bytes as they come.
TEST(Faults, FrameAndGainMapThroughPipes)
{
    // 80 x 36 x 16 bits: two whole blocks of data, no fill after it.
    lk::TempDir dir;
    lk::WriteFile(dir / "map.txt", DoublingMap(80, 36));
    lk::WriteFile(dir / "frame.fit", Frame(80, 36));
    lk::WriteFile(dir / "short.fit", Frame(80, 36).substr(0, 2880 + 100));
    lk::WriteFile(dir / "filled.fit", Frame(80, 40));
    lk::WriteFile(dir / "map40.txt", DoublingMap(80, 40));
    lk::WriteFile(dir / "huge.txt", "46340 46340\n1.000000\n1.000000\n");
    ASSERT_EQ(Levelfix({"map.txt", "frame.fit", "want.fit"}, dir.path()).status, 0);
#ifdef _WIN32
    LK_POSIX_ONLY("named pipes in the file system and a shell");
#else
    ASSERT_EQ(mkfifo((dir / "pipe.fit").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
#ifdef LK_HAVE_ASAN
    const std::string limit = "ASAN_OPTIONS=detect_leaks=0:max_allocation_size_mb=256 ";
#else
    const std::string limit = "ulimit -v 1048576; ";
#endif
    const std::string levelfix = limit + "'" + lk::Program("levelfix") + "' ";

    struct PipeCase {
        const char *what, *feed, *args;  // feed: "FILE > PIPE"
        int status;
        const char *tail;  // the end of standard output
    };
    const PipeCase cases[] = {
        {"frame", "frame.fit > pipe.fit", "map.txt pipe.fit out.fit", 0, "Writing out.fit\n"},
        {"gain map", "map.txt > pipe.txt", "pipe.txt frame.fit out.fit", 0, "Writing out.fit\n"},
        {"frame cut short", "short.fit > pipe.fit", "map.txt pipe.fit out.fit", 1,
         "Error in reading data, only read 100 bytes of 5760\n"},
        // The fill after the data is skipped by seeking, which a pipe
        // cannot do.
        {"frame with fill", "filled.fit > pipe.fit", "map40.txt pipe.fit out.fit", 1,
         "Error seeking for pipe.fit\n"},
        {"gain map declaring 2147395600 gains", "huge.txt > pipe.txt",
         "pipe.txt frame.fit out.fit", 1, "Line 2: Unexpected eof reading gain data from pipe.txt\n"},
    };
    for (const PipeCase &c : cases) {
        unlink((dir / "out.fit").c_str());
        // A feeder left waiting for a reader gives up after its timeout.
        std::string cmd = std::string("timeout 30 sh -c 'cat ") + c.feed + "' & " + levelfix + c.args +
                          "; s=$?; wait; exit $s";
        lk::RunResult r = lk::Run({"/bin/sh", "-c", cmd}, dir.path());
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out << r.err;
        const std::string tail = c.tail;
        EXPECT_TRUE(r.out.size() >= tail.size() &&
                    r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
            << c.what << ": " << r.out;
        EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out.find("Out of Memory"), std::string::npos) << c.what << ": " << r.out;
        if (c.status == 0) {
            EXPECT_TRUE(lk::ReadFile(dir / "out.fit") == lk::ReadFile(dir / "want.fit"))
                << c.what << ": not the frame corrected from regular files";
        }
    }
#endif
}

// A frame of more than 2 MiB through a pipe: the reader's buffer starts at
// 1 MiB and doubles as the bytes arrive, twice here, the last time only to
// the data's size. 1440 x 800 x 16 bits is 800 whole blocks, so no fill is
// skipped.
TEST(Faults, LargeFrameThroughAPipeGrowsItsBuffer)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "map.txt", DoublingMap(1440, 800));
    lk::WriteFile(dir / "frame.fit", Frame(1440, 800));
    ASSERT_EQ(Levelfix({"map.txt", "frame.fit", "want.fit"}, dir.path()).status, 0);
#ifdef _WIN32
    LK_POSIX_ONLY("named pipes in the file system and a shell");
#else
    ASSERT_EQ(mkfifo((dir / "pipe.fit").c_str(), 0600), 0);
    std::string cmd = "timeout 30 sh -c 'cat frame.fit > pipe.fit' & '" + lk::Program("levelfix") +
                      "' map.txt pipe.fit out.fit; s=$?; wait; exit $s";
    lk::RunResult r = lk::Run({"/bin/sh", "-c", cmd}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(lk::ReadFile(dir / "out.fit") == lk::ReadFile(dir / "want.fit"))
        << "not the frame corrected from the regular file";
#endif
}

// ---------------------------------------------------------- in-place save

TEST(Faults, InPlaceCorrectionGivesWhatASeparateDestinationGets)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "map.fit", DoublingMap(40, 30));
    lk::WriteFile(dir / "frame.fit", Frame(40, 30));
    ASSERT_EQ(Levelfix({"map.fit", "frame.fit", "separate.fit"}, dir.path()).status, 0);
    const std::string want = lk::ReadFile(dir / "separate.fit");
    ASSERT_TRUE(want != lk::ReadFile(dir / "frame.fit")) << "the correction changed nothing";

    // The same file by the same name and by another spelling of it.
    for (const char *dest : {"frame.fit", "./frame.fit"}) {
        lk::WriteFile(dir / "frame.fit", Frame(40, 30));
        lk::RunResult r = Levelfix({"map.fit", "frame.fit", dest}, dir.path());
        EXPECT_EQ(r.status, 0) << dest << ": " << r.out;
        EXPECT_EQ(r.out, std::string("Reference: (40 x 30)\nLoaded 1200 compensation values from "
                                     "map.fit\nWriting ") + dest + "\n");
        EXPECT_TRUE(lk::ReadFile(dir / "frame.fit") == want) << dest << ": not the corrected frame";
        EXPECT_EQ(Listing(dir.path()),
                  (std::vector<std::string>{"frame.fit", "map.fit", "separate.fit"}));
    }
}

TEST(Faults, AFailedInPlaceSaveKeepsTheSource)
{
    // A file-size limit of 4 KiB (the signal it raises ignored, so that the
    // write fails instead) makes the save of a frame of 2880 + 6400 bytes
    // fail part way, as a full disk would.
    LK_POSIX_ONLY("file-size limits and a shell; InPlaceOverAnOpenOrReadOnlyFrame is the Windows case");
    lk::TempDir dir;
    lk::WriteFile(dir / "map.fit", DoublingMap(80, 40));
    lk::WriteFile(dir / "frame.fit", Frame(80, 40));
    const std::string frame = lk::ReadFile(dir / "frame.fit");

    for (const char *dest : {"frame.fit", "./frame.fit"}) {
        lk::RunResult r = Shell("trap '' XFSZ; ulimit -f 8; exec '" + lk::Program("levelfix") +
                                    "' map.fit frame.fit " + dest,
                                dir.path());
        EXPECT_EQ(r.status, 1) << dest << ": " << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("Failed to write image ") + dest + "\n"), std::string::npos)
            << r.out;
        EXPECT_TRUE(lk::ReadFile(dir / "frame.fit") == frame) << dest << ": the source was damaged";
        EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"frame.fit", "map.fit"})) << dest;
    }
}

// ------------------------------------------------------------ cut short

struct Cut {
    size_t length;
    int status;
    std::string message;  // the whole standard output
};

void ExpectCuts(const std::string &file, const char *name, const std::vector<Cut> &cuts)
{
    lk::TempDir dir;
    const std::string path = dir / name;
    for (const Cut &c : cuts) {
        ASSERT_LE(c.length, file.size());
        lk::WriteFile(path, file.substr(0, c.length));
        lk::RunResult r = lk::InChild([&] {
            Image *img = LoadImage(path.c_str(), nullptr);
            DestroyImage(img);
        });
        EXPECT_EQ(r.status, c.status) << name << " cut at " << c.length << ": " << r.out << r.err;
        EXPECT_EQ(r.out, c.message) << name << " cut at " << c.length;
        EXPECT_EQ(r.err, "") << name << " cut at " << c.length;
    }
}

std::string ShortData(size_t got, size_t want)
{
    return "Error in reading data, only read " + std::to_string(got) + " bytes of " +
           std::to_string(want) + "\n";
}

TEST(Faults, FitsCutAtEveryCardAndThroughItsData)
{
    // 80 x 40 x 16 bits: 6400 data bytes, more than a header block, so that
    // no cut leaves enough bytes to pass for the data.
    const std::string file = Frame(80, 40);
    const size_t data = 6400, cards_before_end = 6;  // SIMPLE ... BZERO, then END
    std::vector<Cut> cuts;
    for (size_t k = 0; k <= 36; k++) {
        std::string msg = k <= cards_before_end
                              ? "Tavrin: Short read on header line " + std::to_string(k + 1) + "\n"
                              : ShortData(0, data);
        cuts.push_back({80 * k, 1, msg});
    }
    for (size_t got : {size_t{1}, size_t{2}, size_t{79}, size_t{2880}, size_t{6000}, data - 1})
        cuts.push_back({2880 + got, 1, ShortData(got, data)});
    // The fill after the data may be missing.
    for (size_t fill : {size_t{0}, size_t{1}, size_t{2239}})
        cuts.push_back({2880 + data + fill, 0, ""});
    ExpectCuts(file, "frame.fit", cuts);
}

TEST(Faults, TwoBlockFitsHeaderCutAtEveryCard)
{
    // The size cards in the first block, END as the 41st card.
    std::vector<std::string> cards = lk::BasicCards(16, 80, 40, 32768);
    while (cards.size() < 40)
        cards.push_back(lk::Card("COMMENT", "filler"));
    cards.push_back(lk::RawCard("END"));
    std::vector<int> stored(80 * 40, 1000);
    const std::string file = lk::HeaderBlocks(cards) + lk::PadToBlock(lk::Samples16(stored));
    const size_t data = 6400;
    std::vector<Cut> cuts;
    for (size_t k = 0; k < 36; k++)
        cuts.push_back({80 * k, 1, "Tavrin: Short read on header line " + std::to_string(k + 1) + "\n"});
    // A second block cut short is not a header: the data is taken to start
    // after the first, and is short.
    for (size_t k = 36; k < 72; k++)
        cuts.push_back({80 * k, 1, ShortData(80 * (k - 36), data)});
    for (size_t got : {size_t{0}, size_t{1}, size_t{3333}, data - 1})
        cuts.push_back({5760 + got, 1, ShortData(got, data)});
    cuts.push_back({5760 + data, 0, ""});
    ExpectCuts(file, "two.fit", cuts);
}

TEST(Faults, EightBitFitsCutThroughItsData)
{
    const std::string file = lk::Fits8(100, 50, std::string(5000, '\x40'));
    std::vector<Cut> cuts;
    for (size_t got : {size_t{0}, size_t{1}, size_t{2500}, size_t{4999}})
        cuts.push_back({2880 + got, 1, ShortData(got, 5000)});
    cuts.push_back({2880 + 5000, 0, ""});
    ExpectCuts(file, "eight.fit", cuts);
}

TEST(Faults, GainMapCutAtASpreadOfLines)
{
    lk::TempDir dir;
    const std::string map = DoublingMap(4, 3);  // the size line and 12 gain lines
    std::vector<size_t> line_ends;
    for (size_t i = 0; i < map.size(); i++)
        if (map[i] == '\n')
            line_ends.push_back(i + 1);
    ASSERT_EQ(line_ends.size(), 13u);

    struct MapCut {
        size_t length;
        std::string message;
    };
    const std::string eof = ": Unexpected eof reading gain data from map.fit\n";
    const std::vector<MapCut> cuts = {
        {0, "cannot parse reference file map.fit\n"},
        {1, "cannot parse reference file map.fit\n"},  // "4": one number
        {line_ends[0], "Reference: (4 x 3)\nLine 0" + eof},
        {line_ends[1], "Reference: (4 x 3)\nLine 1" + eof},
        {line_ends[1] + 4, "Reference: (4 x 3)\nLine 2" + eof},  // "1.00" is still a gain
        {line_ends[6], "Reference: (4 x 3)\nLine 6" + eof},
        {line_ends[11], "Reference: (4 x 3)\nLine 11" + eof},
        {map.size() - 1, "Reference: (4 x 3)\nLoaded 12 compensation values from map.fit\n"
                         "Cannot open file 'none.fit' for reading\nLoading image 'none.fit' failed\n"},
    };
    for (const MapCut &c : cuts) {
        lk::WriteFile(dir / "map.fit", map.substr(0, c.length));
        lk::RunResult r = Levelfix({"map.fit", "none.fit", "out.fit"}, dir.path());
        EXPECT_EQ(r.status, 1) << "cut at " << c.length;
        EXPECT_EQ(r.out, c.message) << "cut at " << c.length;
        EXPECT_FALSE(lk::FileExists(dir / "out.fit"));
    }
}

}  // namespace
