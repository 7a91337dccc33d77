// FITS files against other tools: fitsverify and astropy (Debian packages).
#include <sstream>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "globals/globals.h"
#include "test_support.h"
#include "util/util.h"

namespace {

// The tests choose the script's job with its first argument, "dump" or "write-flat", and read
// numbers back from its output.
std::string Script() { return lk::TestDir() + "/fits_astropy.py"; }

void NeedFitsverify()
{
    if (!lk::Succeeds("command -v fitsverify"))
        GTEST_SKIP() << "fitsverify is not installed (Debian package fitsverify)";
}

void NeedAstropy()
{
    if (!lk::HavePythonModule("astropy"))
        GTEST_SKIP() << "astropy is not installed (Debian package python3-astropy)";
}

// Reads whitespace-separated integers up to the first token that is not one, so empty or garbled
// output gives a short vector rather than an error. The tests therefore check its size before they
// index it.
std::vector<long> Numbers(const std::string &text)
{
    std::istringstream in(text);
    std::vector<long> v;
    for (long x; in >> x;)
        v.push_back(x);
    return v;
}

// Builds a repeatable frame without a random source: the unsigned product wraps modulo 2^32 and
// its top 16 or 8 bits become the pixel. Index 1 gives 2654435761 >> 16 = 40503 at 16 bits and
// 2654435761 >> 24 = 158 at 8.
Image *Pattern(int w, int h, int depth, const std::string &dest)
{
    int bpp = depth / 8;
    unsigned char *px = static_cast<unsigned char *>(Malloc(w * h * bpp));
    for (int i = 0; i < w * h; i++) {
        unsigned v = static_cast<unsigned>(i * 2654435761u) >> (depth == 16 ? 16 : 24);
        if (depth == 16)
            reinterpret_cast<uint16_t *>(px)[i] = static_cast<uint16_t>(v);
        else
            px[i] = static_cast<unsigned char>(v);
    }
    return CreateFitsImage(dest.c_str(), w, h, depth, px, -1, -1);
}

// What a reader of the file sees: bottom row first, markers in pixels 0, 1.
std::vector<long> Expected(const Image *img)
{
    std::vector<long> v;
    for (int r = img->height - 1; r >= 0; r--)
        for (int x = 0; x < img->width; x++) {
            size_t i = static_cast<size_t>(r) * img->width + x;
            long value = img->depth == 16 ? reinterpret_cast<const uint16_t *>(img->data)[i] : img->data[i];
            // The marker positions are buffer indices. Buffer row 0 is emitted last, so in a 13 x
            // 7 frame the markers land at entries 78 and 79 of the result, not at its start.
            if (i == 0)
                value = 0;
            if (i == 1)
                value = img->depth == 16 ? 65535 : 255;
            v.push_back(value);
        }
    return v;
}

TEST(FitsInterop, WrittenFilesPassFitsverify)
{
    LK_POSIX_ONLY("the Linux tools cannot be waited for from Wine: crosscheck.sh runs them on the Windows files");
    NeedFitsverify();
    lk::TempDir dir;
    for (int depth : {8, 16}) {
        // 851 pixels take 851 or 1702 bytes, so neither depth fills a 2880-byte block and the fill
        // is verified too.
        Image *img = Pattern(37, 23, depth, dir / "v.fit");
        // A stamp other than zero adds the timestamp COMMENT card, which puts that card before the
        // tool as well.
        img->tm_sec = 1734728400u;
        img->tm_tsc = 123456789012ull;
        ASSERT_EQ(WriteImage(img), 1);
        lk::RunResult r = lk::Run({"/bin/sh", "-c", "fitsverify -q '" + dir / "v.fit" + "'"});
        EXPECT_NE(r.out.find("verification OK"), std::string::npos) << depth << ": " << r.out << r.err;
        DestroyImage(img);
    }
}

TEST(FitsInterop, AstropyReadsThePhysicalValues)
{
    LK_POSIX_ONLY("the Linux tools cannot be waited for from Wine: crosscheck.sh runs them on the Windows files");
    NeedAstropy();
    lk::TempDir dir;
    for (int depth : {8, 16}) {
        // The sides differ so that swapped axes would show.
        Image *img = Pattern(13, 7, depth, dir / "a.fit");
        ASSERT_EQ(WriteImage(img), 1);
        lk::RunResult r = lk::Run({lk::Python(), Script(), "dump", dir / "a.fit"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<long> got = Numbers(r.out);
        // The dump starts with width and height; without them begin() + 2 below would pass the
        // end.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0], 13);
        EXPECT_EQ(got[1], 7);
        EXPECT_EQ(std::vector<long>(got.begin() + 2, got.end()), Expected(img)) << depth;
        DestroyImage(img);
    }
}

TEST(FitsInterop, CaptureProgramFlatLoadsAndMapsLikeAOneBlockFlat)
{
    LK_POSIX_ONLY("the Linux tools cannot be waited for from Wine: crosscheck.sh runs them on the Windows files");
    NeedAstropy();
    lk::TempDir dir;
    const int w = 40, h = 25;
    lk::RunResult r = lk::Run({lk::Python(), Script(), "write-flat", dir / "capture.fit",
                               std::to_string(w), std::to_string(h)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<long> out = Numbers(r.out);
    // One card count, then 40 x 25 pixel values: 1001 numbers.
    ASSERT_EQ(out.size(), static_cast<size_t>(1 + w * h));
    EXPECT_GE(out[0], 45);  // cards in the header: more than one block
    std::vector<int> file(out.begin() + 1, out.end());

    InputHistoStretch = 0;
    Image *img = LoadImage((dir / "capture.fit").c_str(), nullptr);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->width, w);
    EXPECT_EQ(img->height, h);
    EXPECT_EQ(img->depth, 16);
    const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
    // Pixels 0 and 1 are left out because the loader clears them. The script lists rows bottom
    // first, so buffer pixel 2 (row 0) is compared with entry 24 x 40 + 2 = 962.
    for (int i = 2; i < w * h; i++) {
        int row = i / w, x = i % w;
        ASSERT_EQ(px[i], file[static_cast<size_t>(h - 1 - row) * w + x]) << i;
    }
    DestroyImage(img);

    // The same pixels behind a different header: equal maps then show that the header does not
    // affect the result.
    lk::WriteFile(dir / "plain.fit", lk::Fits16(w, h, file));
    ASSERT_EQ(lk::Run({lk::Program("levelmap"), "capture.fit"}, dir.path()).status, 0);
    ASSERT_EQ(lk::Run({lk::Program("levelmap"), "plain.fit"}, dir.path()).status, 0);
    std::string capture_map = lk::ReadFile(dir / "capture-avg.fit");
    // The map is text despite its suffix, and opens with the frame's width and height.
    EXPECT_EQ(capture_map.substr(0, 6), "40 25\n");
    EXPECT_EQ(capture_map, lk::ReadFile(dir / "plain-avg.fit"));
}

}  // namespace
