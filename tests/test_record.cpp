// The image record, allocation, Print and TypeName.
#include <string>

#include "fileio/fileio.h"
#include "globals/globals.h"
#include "test_support.h"
#include "util/fatal.h"
#include "util/util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The first text has no line end, so the second continues it; Print adds neither a separator nor a
// newline of its own.
TEST(Print, WithoutPrefixWritesTextsBackToBack)
{
    CaptureStdout();
    EXPECT_EQ(Print("abc"), 1);
    EXPECT_EQ(Print("%d-%s\n", 42, "x"), 1);
    EXPECT_EQ(GetCapturedStdout(), "abc42-x\n");
}

// Print remembers between calls whether it stands at a line start: "th" opens a line and gets the
// prefix, "ree" continues it and gets none.
TEST(Print, PrefixStartsEveryLine)
{
    CaptureStdout();
    CurrentFile = "f.fit";
    Print("one\ntwo\n");
    Print("th");
    Print("ree\n");
    // CurrentFile is a global, so leaving it set would put the prefix into the output of later
    // tests.
    CurrentFile = nullptr;
    EXPECT_EQ(GetCapturedStdout(), "f.fit: one\nf.fit: two\nf.fit: three\n");
}

// "partial" leaves a line open, so a prefix set at that point shows up only after the next
// newline.
TEST(Print, PrefixWaitsForTheNextLineStart)
{
    CaptureStdout();
    Print("partial");
    CurrentFile = "cam";
    Print(" rest\nnext\n");
    CurrentFile = nullptr;
    EXPECT_EQ(GetCapturedStdout(), "partial rest\ncam: next\n");
}

TEST(Print, EmptyTextKeepsLineState)
{
    CaptureStdout();
    CurrentFile = "p";
    Print("a");
    // An empty text must not count as a line start or a line end, or a second "p: " would appear
    // before the b.
    EXPECT_EQ(Print("%s", ""), 1);
    Print("b\n");
    CurrentFile = nullptr;
    EXPECT_EQ(GetCapturedStdout(), "p: ab\n");
}

TEST(Print, LongTextsAreWrittenOnceWhole)
{
    // Lengths just below, at and above 100, and one far beyond it. Comparing the whole capture
    // catches both a cut text and a repeated one.
    for (size_t len : {99u, 100u, 101u, 5000u}) {
        std::string text(len, 'x');
        CaptureStdout();
        EXPECT_EQ(Print("%s", text.c_str()), 1);
        EXPECT_EQ(GetCapturedStdout(), text) << len;
    }
}

// The literal numbers pin the type values themselves; 0, 4 and -1 lie just outside the known range
// of 1 to 3.
TEST(TypeName, NamesEachTypeAndUnknown)
{
    EXPECT_STREQ(TypeName(1), "ppm");
    EXPECT_STREQ(TypeName(2), "bmp");
    EXPECT_STREQ(TypeName(3), "fit");
    EXPECT_STREQ(TypeName(0), "(unknown)");
    EXPECT_STREQ(TypeName(4), "(unknown)");
    EXPECT_STREQ(TypeName(-1), "(unknown)");
}

TEST(Malloc, ZeroSizeGivesAUsableBlock)
{
    void *a = Malloc(0);
    void *b = ZeroMalloc(0);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    free(a);
    free(b);
    unsigned char *z = static_cast<unsigned char *>(ZeroMalloc(64));
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(z[i], 0);
    free(z);
}

TEST(Malloc, NegativeSizeEndsLikeOutOfMemory)
{
    // The call ends its process, so it runs in a child whose status and output can be examined.
    lk::RunResult r = lk::InChild([] { Malloc(-5); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Malloc: Out of Memory\n");
}

// The fatal path: the message through Print (with its prefix), then status 1.
TEST(FatalPath, PrintsThroughPrintAndEndsWithStatus1)
{
    lk::RunResult r = lk::InChild([] {
        // Set inside the child, which then ends, so there is nothing to reset here.
        CurrentFile = "f.fit";
        fatal_error("%s %d\n", "stop", 7);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "f.fit: stop 7\n");
}

// A bzero of -1 asks for the default, 32768 at depth 16 and 0 at the other depths tried. A bscale
// of -1.0 or 0.0 becomes 1.0. An explicit bzero of 0 at depth 16 stays 0.
struct FitsDefaultsCase {
    int depth, bzero;
    double bscale;
    int want_bzero;
    double want_bscale;
};

TEST(CreateFitsImage, FillsTheRecordAndPicksDefaults)
{
    const FitsDefaultsCase cases[] = {
        {16, -1, -1.0, 32768, 1.0}, {8, -1, 0.0, 0, 1.0}, {24, -1, 1.5, 0, 1.5},
        {16, 100, 2.0, 100, 2.0},   {16, 0, 1.0, 0, 1.0},
    };
    for (const auto &c : cases) {
        // 36 bytes, enough for 4 x 3 pixels at the deepest case, 24 bits. The record keeps this
        // very pointer rather than a copy.
        unsigned char *px = static_cast<unsigned char *>(Malloc(4 * 3 * 3));
        Image *img = CreateFitsImage("out.fit", 4, 3, c.depth, px, c.bzero, c.bscale);
        const FitsInfo *fi = static_cast<const FitsInfo *>(img->info);
        EXPECT_EQ(img->type, IMAGE_FITS);
        EXPECT_EQ(img->data, px);
        EXPECT_EQ(img->width, 4);
        EXPECT_EQ(img->height, 3);
        EXPECT_EQ(img->src_width, 4);
        EXPECT_EQ(img->src_height, 3);
        EXPECT_EQ(img->depth, c.depth);
        EXPECT_STREQ(img->src_fname, "<internal>");
        EXPECT_STREQ(img->dest_fname, "out.fit");
        EXPECT_EQ(fi->bzero, c.want_bzero) << c.depth << " " << c.bzero;
        EXPECT_EQ(fi->bscale, c.want_bscale);
        EXPECT_EQ(fi->header, nullptr);
        EXPECT_EQ(img->cutout_x1, 0);
        EXPECT_EQ(img->cutout_y1, 0);
        // The cutout's corners are inclusive, so a 4 x 3 image ends at 3, 2.
        EXPECT_EQ(img->cutout_x2, 3);
        EXPECT_EQ(img->cutout_y2, 2);
        EXPECT_EQ(img->sub_x, 0);
        EXPECT_EQ(img->tm_sec, 0u);
        EXPECT_EQ(img->tm_tsc, 0u);
        EXPECT_EQ(DestroyImage(img), 1);
    }
}

TEST(Record, CreateDestroyAndCutout)
{
    Image *img = CreateImage();
    EXPECT_EQ(img->type, 0);
    EXPECT_EQ(img->data, nullptr);
    EXPECT_EQ(img->info, nullptr);
    EXPECT_EQ(img->src_fname, nullptr);
    // The corners are stored as given, neither ordered nor clamped: x1 may exceed x2, and -1 is
    // kept.
    EXPECT_EQ(SetCutoutRegion(img, 5, -1, 2, 900), 1);
    EXPECT_EQ(img->cutout_x1, 5);
    EXPECT_EQ(img->cutout_y1, -1);
    EXPECT_EQ(img->cutout_x2, 2);
    EXPECT_EQ(img->cutout_y2, 900);
    EXPECT_EQ(DestroyImage(img), 1);
    // A null image is accepted and also gives 1.
    EXPECT_EQ(DestroyImage(nullptr), 1);
}

// Type 0, as CreateImage leaves it, can be destroyed; a type such as 7 takes the fatal path
// instead of returning a failure, hence the child process.
TEST(Record, UnknownTypeEndsTheProcess)
{
    lk::RunResult r = lk::InChild([] {
        Image *img = CreateImage();
        img->type = 7;
        DestroyImage(img);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "DestroyImage: Unknown Image type 7\n");
}

}  // namespace
