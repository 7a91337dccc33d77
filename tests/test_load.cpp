// The loading front end: type by extension, names, size, sub-frame.
#include <string>

#include "fileio/fileio.h"
#include "globals/globals.h"
#include "test_support.h"
#include "util/util.h"

namespace {

// Checks the path from a file name to a loaded image record: the extension selects a type, and
// LoadImage returns a record holding names, size, cutout and sub-frame position, or null after
// printing why. Tables of cases drive the extension and sub-frame tests. Messages go to stdout, so
// the tests capture it around the calls and compare the exact text. Settings reach the loader
// through globals, which have to be set before LoadImage runs.
struct TypeCase {
    const char *name;
    int type;
};

TEST(ParseFileType, ExtensionFromTheLastDotWithCase)
{
    // Only the text after the last dot counts, and case matters: "a.b.fits" is FITS, but
    // "dir.fit/frame" yields "fit/frame" and so 0.
    const TypeCase cases[] = {
        {"a.bmp", IMAGE_BMP}, {"a.fit", IMAGE_FITS},   {"a.fts", IMAGE_FITS},
        {"a.b.fits", IMAGE_FITS}, {"x.ppm", IMAGE_PPM}, {"x.pgm", IMAGE_PPM},
        {".bmp", IMAGE_BMP},  {"frame.FIT", 0},         {"dir.fit/frame", 0},
        {"noext", 0},         {"", 0},                  {"a.fits.gz", 0},
        {"fit", 0},           {"a.", 0},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse_file_type(c.name), c.type) << c.name;
        std::string out = testing::internal::GetCapturedStdout();
        if (c.type == 0)
            EXPECT_EQ(out, std::string("Unsupported filetype: '") + c.name + "'\n");
        else
            EXPECT_EQ(out, "");
    }
}

TEST(LoadImage, RefusedNamesAndMissingFiles)
{
    lk::TempDir dir;
    testing::internal::CaptureStdout();
    // The name is refused by its type, so no message about opening a file appears.
    EXPECT_EQ(LoadImage("frame.FIT", "out.fit"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unsupported filetype: 'frame.FIT'\nLoadImage: Image 'frame.FIT' not understood\n");

    // A known extension passes the type check, so here the open is what fails.
    std::string missing = dir / "missing.fit";
    testing::internal::CaptureStdout();
    EXPECT_EQ(LoadImage(missing.c_str(), nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Cannot open file '" + missing + "' for reading\n");
}

TEST(LoadImage, RecordOfALoadedFrame)
{
    lk::TempDir dir;
    std::string path = dir / "f.fits";
    std::vector<int> values(12, 40000);
    lk::WriteFile(path, lk::Fits16(4, 3, values));
    InputHistoStretch = 0;

    Image *img = LoadImage(path.c_str(), nullptr);
    ASSERT_NE(img, nullptr);
    EXPECT_STREQ(img->src_fname, path.c_str());
    // A null destination is stored as an empty string.
    EXPECT_STREQ(img->dest_fname, "");
    EXPECT_EQ(img->src_width, 4);
    EXPECT_EQ(img->src_height, 3);
    EXPECT_EQ(img->cutout_x1, 0);
    EXPECT_EQ(img->cutout_y1, 0);
    // The cutout's far corner is inclusive: a width of 4 ends at 3, a height of 3 at 2.
    EXPECT_EQ(img->cutout_x2, 3);
    EXPECT_EQ(img->cutout_y2, 2);
    EXPECT_EQ(img->sub_x, 0);
    EXPECT_EQ(img->sub_y, 0);
    DestroyImage(img);

    img = LoadImage(path.c_str(), "named.fit");
    EXPECT_STREQ(img->dest_fname, "named.fit");
    DestroyImage(img);
}

struct SubCase {
    int sx, sy, cx, cy;
    int want_x, want_y;
};

TEST(LoadImage, SubFramePosition)
{
    lk::TempDir dir;
    std::string path = dir / "f.fit";
    lk::WriteFile(path, lk::Fits16(2, 2, {40000, 40000, 40000, 40000}));
    InputHistoStretch = 0;
    // The cur_ pair replaces the Sub_ pair only when all four values are nonzero: 5,7 with 3,0
    // stays 5,7, and with 3,4 becomes 3,4. A half-set Sub_ pair, 5,0, gives 0,0.
    const SubCase cases[] = {
        {0, 0, 3, 4, 0, 0}, {5, 7, 0, 0, 5, 7}, {5, 7, 3, 0, 5, 7},
        {5, 7, 3, 4, 3, 4}, {5, 0, 3, 4, 0, 0},
    };
    for (const auto &c : cases) {
        Sub_x = c.sx;
        Sub_y = c.sy;
        cur_Sub_x = c.cx;
        cur_Sub_y = c.cy;
        Image *img = LoadImage(path.c_str(), nullptr);
        EXPECT_EQ(img->sub_x, c.want_x);
        EXPECT_EQ(img->sub_y, c.want_y);
        DestroyImage(img);
    }
    // These globals outlive the test, so a later load would inherit the last case.
    Sub_x = Sub_y = cur_Sub_x = cur_Sub_y = 0;
}

TEST(LoadImage, DispatchOfAnUnknownType)
{
    Image *img = CreateImage();
    // Setting the type directly bypasses the extension check and reaches the fallback of both
    // dispatchers.
    img->type = 9;
    img->src_fname = strdup("thing");
    testing::internal::CaptureStdout();
    EXPECT_EQ(load_image_header(stdin, img), 0);
    EXPECT_EQ(load_image_data(stdin, img), 0);
    EXPECT_EQ(load_image_header(stdin, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "load_image_header: unknown image type 9\n"
              "load_data: Unknown filetype 9 for thing\n"
              "oops: load_image_header called with NULL ptr\n");
    img->type = 0;
    DestroyImage(img);
}

}  // namespace
