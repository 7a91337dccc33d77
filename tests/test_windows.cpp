// What only Windows does to the programs' files: a frame that is read-only
// or open in another program cannot be replaced, and names in any script
// pass through the command line. Skipped on POSIX, where test_outputs.cpp
// and test_faults.cpp cover the same saves with permission bits and limits.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::set<std::string> Listing(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(std::filesystem::u8path(dir)))
        names.insert(e.path().filename().u8string());
    return names;
}

std::string DoublingMap(int w, int h)
{
    std::string map = std::to_string(w) + " " + std::to_string(h) + "\n";
    for (int i = 0; i < w * h; i++)
        map += "2.000000\n";
    return map;
}

#ifdef _WIN32
#define LK_WINDOWS_ONLY(why) static_cast<void>(0)
#else
#define LK_WINDOWS_ONLY(why) GTEST_SKIP() << "Windows only: " << why
#endif

// levelfix MAP FRAME FRAME over a frame Windows will not let it replace:
// the save fails with the system's reason, the frame stays whole and the
// temporary file is gone.
TEST(WindowsInPlace, ReadOnlyOrOpenFrameFailsCleanlyAndIsKept)
{
    LK_WINDOWS_ONLY("read-only attributes and files held open");
    for (const char *how : {"read-only", "open"}) {
        SCOPED_TRACE(how);
        lk::TempDir dir;
        const std::string frame = lk::Fits16(8, 6, std::vector<int>(48, 20000));
        lk::WriteFile(dir / "frame.fit", frame);
        lk::WriteFile(dir / "map.txt", DoublingMap(8, 6));
        FILE *held = nullptr;
        std::filesystem::path path = dir / "frame.fit";
        if (std::string(how) == "read-only")
            std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::remove);
        else
            held = fopen(path.string().c_str(), "rb");  // shared for reading and writing, not deletion

        lk::RunResult r = lk::Run({lk::Program("levelfix"), "map.txt", "frame.fit", "frame.fit"}, dir.path());
        if (held)
            fclose(held);
        std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);

        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out, "Reference: (8 x 6)\nLoaded 48 compensation values from map.txt\nWriting frame.fit\n"
                         "Error saving file 'frame.fit': Permission denied\nFailed to write image frame.fit\n");
        EXPECT_TRUE(lk::ReadFile(dir / "frame.fit") == frame) << "the frame changed";
        EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"frame.fit", "map.txt"}));
    }
}

// Names outside the ANSI code page reach the programs whole: the programs'
// manifest makes UTF-8 their code page.
TEST(WindowsNames, NonAsciiNamesOpenAndAreWritten)
{
    LK_WINDOWS_ONLY("names outside the ANSI code page, through the programs' UTF-8 manifest");
    lk::TempDir dir;
    const std::string flat = "\xe5\xb9\xb3\xc3\xa4.fit";  // U+5E73 U+00E4
    lk::WriteFile(dir / flat, lk::Fits16(3, 1, {40000, 40000, 40000}));
    lk::RunResult r = lk::Run({lk::Program("levelmap"), flat}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string map = "\xe5\xb9\xb3\xc3\xa4-avg.fit";
    EXPECT_EQ(r.out, "Average = 40000.00\nWriting " + map + "\n");
    EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{flat, map}));
}

// levelview of a build without libpng: a PNG picture is refused before the
// map is read, a BMP one is drawn.
TEST(WindowsLevelview, WithoutLibpngDrawsBmpOnly)
{
#ifndef LEVELKIT_NO_PNG
    GTEST_SKIP() << "this build writes PNG pictures";
#else
    lk::TempDir dir;
    std::string map = "4 3\n";
    for (int i = 0; i < 12; i++)
        map += i % 3 ? "1.000000\n" : "1.250000\n";
    lk::WriteFile(dir / "map.txt", map);
    lk::RunResult png = lk::Run({lk::Program("levelview"), "map.txt", "map.png"}, dir.path());
    EXPECT_EQ(png.status, 1);
    EXPECT_EQ(png.err, "levelview: map.png: PNG pictures are not built into this program: name a .bmp picture\n");
    EXPECT_FALSE(lk::FileExists(dir / "map.png"));
    lk::RunResult bmp = lk::Run({lk::Program("levelview"), "map.txt", "map.bmp"}, dir.path());
    EXPECT_EQ(bmp.status, 0) << bmp.out;
    EXPECT_EQ(lk::ReadFile(dir / "map.bmp").substr(0, 2), "BM");
#endif
}

}  // namespace
