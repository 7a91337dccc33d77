// Inputs that once crashed, hung or misbehaved, replayed through the entry
// points the fuzzers use (fuzz/targets.h), each in a child process with its
// heap held to what its size allows (fuzz/alloc_limit.h): it must end with
// its message and status, never with a signal or a sanitizer report.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fuzz/alloc_limit.h"
#include "fuzz/targets.h"
#include "test_support.h"

namespace {

std::string RegressionDir() { return lk::TestDir() + "/regressions"; }

// Seconds a case may take, sanitizers included; a case that once hung is
// stopped by the alarm and fails.
constexpr unsigned kCaseSeconds = 4;

// Heap per input byte, as the fuzz targets allow it.
size_t PerByte(const std::string &kind)
{
    if (kind == "bmp")
        return lkfuzz::kBmpPerByte;
    if (kind == "ppm")
        return lkfuzz::kPpmPerByte;
    if (kind == "archive")
        return lkfuzz::kArchivePerByte;
    return lkfuzz::kFitsPerByte;
}

// Replays one file of tests/regressions/<kind>/ in a child process.
lk::RunResult Replay(const std::string &kind, const std::string &path)
{
    if (kind == "gainmap") {
        // The whole map is read before the (missing) frame is looked at.
        lk::TempDir dir;
        return lk::Run({lk::Program("levelfix"), path, dir / "none.fit", dir / "out.fit"});
    }
    return lk::InChild([&] {
#ifndef _WIN32
        alarm(kCaseSeconds);
#endif
        lkfuzz::LimitHeapFor(path.c_str(), PerByte(kind));
        if (kind == "archive")
            lkfuzz::ReadArchive(path.c_str());
        else
            lkfuzz::LoadAndSave(path.c_str());
    });
}

// What must never appear: a sanitizer report, a broken harness invariant,
// a heap past its limit, or a Malloc that ran out under the limit.
void ExpectNoFinding(const lk::RunResult &r, const std::string &what)
{
    EXPECT_LT(r.status, 128) << what << " ended by signal " << r.status - 128 << "\n" << r.err;
    for (const char *mark : {"runtime error", "AddressSanitizer", "==alloc-limit==", "==invariant=="})
        EXPECT_EQ(r.err.find(mark), std::string::npos) << what << ":\n" << r.err;
    EXPECT_EQ(r.out.find("Out of Memory"), std::string::npos) << what << ":\n" << r.out;
}

struct Case {
    const char *file;     // under tests/regressions/
    int status;           // exit status of the child
    const char *message;  // expected in its standard output
};

// Every file of tests/regressions/ with what it must give now.
const Case kCases[] = {
    // 0 x 2147483647 pixels, no data: loads, and the writer then made one
    // empty write a row, for many seconds.
    {"fits/writer-empty-rows.fit", 0, ""},
    // The same through the BMP writer.
    {"bmp/writer-empty-rows.bmp", 0, ""},
    // NAXIS2 = -2147483648: the archive reader computed its cut-out from
    // the height before the data reader refused it (signed overflow).
    {"archive/negative-height.fta", 1,
     "FITS: image size 0 x -2147483648 at 0 bits in '.fit' is not supported\n"},
};

TEST(Regressions, EveryCaseEndsWithItsMessageAndStatus)
{
    for (const Case &c : kCases) {
        std::string file = c.file;
        std::string kind = file.substr(0, file.find('/'));
        lk::RunResult r = Replay(kind, RegressionDir() + "/" + file);
        ExpectNoFinding(r, file);
        EXPECT_EQ(r.status, c.status) << file << ":\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << file << ":\n" << r.out;
    }
}

TEST(Regressions, EveryFileHasACase)
{
    std::set<std::string> listed;
    for (const Case &c : kCases)
        listed.insert(c.file);
    for (const char *kind : {"fits", "bmp", "ppm", "archive", "gainmap"}) {
        DIR *d = opendir((RegressionDir() + "/" + kind).c_str());
        if (!d)
            continue;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            EXPECT_TRUE(listed.count(std::string(kind) + "/" + name))
                << kind << "/" << name << " is replayed by no case";
        }
        closedir(d);
    }
}

// The names of the files in a folder, sorted.
std::vector<std::string> FilesIn(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The committed seeds are what fuzz/make_corpus writes, file for file and
// byte for byte.
TEST(FuzzCorpus, SeedsAreWhatTheMakerWrites)
{
    lk::TempDir dir;
    lk::RunResult r = lk::Run({lk::Program("make_corpus"), dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string corpus = std::string(LEVELKIT_SOURCE_DIR) + "/fuzz/corpus";
    std::vector<std::string> kinds = FilesIn(corpus);
    EXPECT_EQ(kinds, FilesIn(dir.path()));
    for (const std::string &kind : kinds) {
        std::vector<std::string> names = FilesIn(corpus + "/" + kind);
        EXPECT_EQ(names, FilesIn(dir / kind)) << kind;
        for (const std::string &name : names)
            EXPECT_EQ(lk::ReadFile(corpus + "/" + kind + "/" + name), lk::ReadFile(dir / (kind + "/" + name)))
                << kind << "/" << name;
    }
}

// ---------------------------------------------------------------------------
// Small files that declare huge images: each must be refused with its
// message without allocating what it declares.

struct Declared {
    const char *what;
    const char *kind;
    std::string bytes;
    int status;
    const char *message;
};

std::string BmpHeader(int width, int height, int depth, int entries)
{
    std::string h = "BM";
    auto le32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            h += static_cast<char>(v >> 8 * i & 0xFF);
    };
    auto le16 = [&](uint32_t v) {
        h += static_cast<char>(v & 0xFF);
        h += static_cast<char>(v >> 8 & 0xFF);
    };
    int map = depth == 8 ? (entries ? entries : 256) : 0;
    le32(0);
    le32(0);
    le32(static_cast<uint32_t>(54 + 4 * map));
    le32(40);
    le32(static_cast<uint32_t>(width));
    le32(static_cast<uint32_t>(height));
    le16(1);
    le16(static_cast<uint32_t>(depth));
    for (int i = 0; i < 4; i++)
        le32(0);
    le32(static_cast<uint32_t>(entries));
    le32(0);
    for (int i = 0; i < map; i++)
        h += std::string{static_cast<char>(i), static_cast<char>(i), static_cast<char>(i), 0};
    return h;
}

std::string FitsHeader(int bitpix, int w, int h)
{
    std::vector<std::string> cards = lk::BasicCards(bitpix, w, h, bitpix == 16 ? 32768 : -1);
    cards.push_back(lk::RawCard("END"));
    return lk::HeaderBlocks(cards);
}

TEST(Regressions, TinyFilesDeclaringHugeImagesAllocateNothingLikeTheirSize)
{
    const std::string entry = std::string("big.fit") + '\0';
    const Declared cases[] = {
        {"FITS of 30000 x 30000 x 16 bits with 10 data bytes", "fit",
         FitsHeader(16, 30000, 30000) + std::string(10, '\1'), 1,
         "Error in reading data, only read 10 bytes of 1800000000\n"},
        {"FITS of 46340 x 46340 x 8 bits without data", "fit", FitsHeader(8, 46340, 46340), 1,
         "Error in reading data, only read 0 bytes of 2147395600\n"},
        {"FITS whose byte count does not fit an int", "fit", FitsHeader(16, 65536, 65536), 1,
         "FITS: image size 65536 x 65536 at 16 bits"},
        {"24-bit BMP of 20000 x 20000 with one row", "bmp",
         BmpHeader(20000, 20000, 24, 0) + std::string(60000, '\7'), 0,
         "Short read on image data\nread_image: failed\n"},
        {"8-bit colour-mapped BMP of 40000 x 40000 without rows", "bmp",
         BmpHeader(40000, 40000, 8, 16), 0, "Short read on image data\nread_image: failed\n"},
        {"archive entry of 30000 x 30000 x 16 bits with 10 data bytes", "fta",
         entry + FitsHeader(16, 30000, 30000) + std::string(10, '\1'), 1,
         "Error in reading data, only read 10 bytes of 1800000000\n"},
    };
    for (const Declared &c : cases) {
        lk::TempDir dir;
        std::string path = dir / (std::string("input.") + c.kind);
        lk::WriteFile(path, c.bytes);
        std::string kind = std::string(c.kind) == "fit" ? "fits" : std::string(c.kind) == "fta" ? "archive" : "bmp";
        lk::RunResult r = Replay(kind, path);
        ExpectNoFinding(r, c.what);
        EXPECT_EQ(r.status, c.status) << c.what << ":\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << ":\n" << r.out;
    }
}

TEST(Regressions, ATinyGainMapDeclaringAHugeSizeAllocatesNothingLikeIt)
{
    lk::TempDir dir;
    LK_POSIX_ONLY("a memory limit for the program run");
    lk::WriteFile(dir / "map.fit", "46340 46340\n1.000000\n1.000000\n");
    // 2147395600 gains would be 16 GiB; the map holds two.
#ifdef LK_HAVE_ASAN
    std::string limit = "ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=0:max_allocation_size_mb=256 ";
#else
    std::string limit = "ulimit -v 1048576; ";
#endif
    std::string cmd = limit + "'" + lk::Program("levelfix") + "' map.fit none.fit out.fit";
    lk::RunResult r = lk::Run({"/bin/sh", "-c", cmd}, dir.path());
    ExpectNoFinding(r, "gain map");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Line 2: Unexpected eof reading gain data from map.fit\n"), std::string::npos)
        << r.out;
}

}  // namespace
