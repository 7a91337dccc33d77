// Saving images: the saving front end and the FITS writer's exact bytes.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "globals/globals.h"
#include "test_support.h"
#include "util/util.h"

namespace {

// A 16-bit FITS image whose pixel i holds values[i].
Image *Image16(int w, int h, const std::vector<int> &values, const std::string &dest)
{
    // Needs at least w x h values; of each, the low 16 bits are kept.
    uint16_t *px = static_cast<uint16_t *>(Malloc(w * h * 2));
    for (int i = 0; i < w * h; i++)
        px[i] = static_cast<uint16_t>(values[i]);
    return CreateFitsImage(dest.c_str(), w, h, 16, reinterpret_cast<unsigned char *>(px), -1, -1);
}

// The 8-bit counterpart of Image16. Values above 255 keep their low byte, so a ramp wraps: 261 is
// stored as 5.
Image *Image8(int w, int h, const std::vector<int> &values, const std::string &dest)
{
    unsigned char *px = static_cast<unsigned char *>(Malloc(w * h));
    for (int i = 0; i < w * h; i++)
        px[i] = static_cast<unsigned char>(values[i]);
    return CreateFitsImage(dest.c_str(), w, h, 8, px, -1, -1);
}

// Saves the image and returns the bytes then found under its destination name, with the printed
// text on request. It returns a string, so it can use EXPECT but not ASSERT, and goes on to read
// the file even after a failed save.
std::string Saved(Image *img, std::string *printed = nullptr)
{
    testing::internal::CaptureStdout();
    int ok = WriteImage(img);
    std::string out = testing::internal::GetCapturedStdout();
    if (printed)
        *printed = out;
    EXPECT_EQ(ok, 1) << out;
    return lk::ReadFile(img->dest_fname);
}

// Cards are counted from 1, so card 10 starts at byte 720.
std::string CardAt(const std::string &file, int k) { return file.substr(80 * (k - 1), 80); }

// Returns the stored bit pattern as 0..65535, most significant byte first, without adding BZERO:
// physical 0 reads as 0x8000. The index counts samples in file order, bottom row first, and
// assumes a header of one block.
int Sample16(const std::string &file, size_t index)
{
    size_t at = 2880 + 2 * index;
    // Without the casts a byte of 0x80 or more could be sign-extended where char is signed, and
    // spoil the result.
    return static_cast<unsigned char>(file[at]) << 8 | static_cast<unsigned char>(file[at + 1]);
}

// Values wrap at 65536 to stay within 16 bits.
std::vector<int> Ramp(int n, int start, int step)
{
    std::vector<int> v(n);
    for (int i = 0; i < n; i++)
        v[i] = (start + i * step) & 0xFFFF;
    return v;
}

TEST(FitsWriter, HeaderCardsAreExact)
{
    lk::TempDir dir;
    // The ramp peaks at 9362 x 7 = 65534 before it wraps. DATAMAX is still 65535, so the card
    // gives the range of the depth and not the image's own highest value.
    Image *img = Image16(100, 100, Ramp(10000, 0, 7), dir / "a.fit");
    std::string f = Saved(img);
    const char *want[] = {
        "SIMPLE  =                    T",
        "BITPIX  =                   16",
        "NAXIS   =                    2",
        "NAXIS1  =                  100",
        "NAXIS2  =                  100",
        "BSCALE  =                    1",
        "BZERO   =                32768",
        "DATAMIN =                    0",
        "DATAMAX =                65535",
        "END",
    };
    for (int k = 1; k <= 10; k++)
        EXPECT_EQ(CardAt(f, k), lk::RawCard(want[k - 1])) << k;
    // The block holds 36 cards; those after END must be blanks, not zero bytes or leftovers.
    for (int k = 11; k <= 36; k++)
        EXPECT_EQ(CardAt(f, k), std::string(80, ' ')) << k;
    DestroyImage(img);
}

TEST(FitsWriter, SixteenBitDataBottomRowFirstWithMarkersAndPadding)
{
    lk::TempDir dir;
    std::vector<int> values = Ramp(10000, 1000, 3);
    Image *img = Image16(100, 100, values, dir / "a.fit");
    std::string f = Saved(img);
    // 2880 for the header, 20000 for the samples and 160 of fill: eight blocks.
    ASSERT_EQ(f.size(), 23040u);
    // First data row is buffer row 99, stored as value - 32768.
    for (int x = 0; x < 100; x++)
        EXPECT_EQ(Sample16(f, x), (values[99 * 100 + x] - 32768) & 0xFFFF);
    // The last data row (buffer row 0) begins with the two markers.
    EXPECT_EQ(Sample16(f, 99 * 100 + 0), 0x8000);
    // With White at 255 the second marker is 65535, stored as 65535 - 32768 = 0x7FFF. The first is
    // 0, stored as 0x8000.
    EXPECT_EQ(Sample16(f, 99 * 100 + 1), 0x7FFF);
    EXPECT_EQ(Sample16(f, 99 * 100 + 2), (values[2] - 32768) & 0xFFFF);
    // Taking everything up to the end of the file also shows that the fill is zero bytes and
    // nothing comes after it.
    EXPECT_EQ(f.substr(2880 + 20000), std::string(160, '\0'));
    // The image itself keeps its values.
    EXPECT_EQ(reinterpret_cast<uint16_t *>(img->data)[0], values[0]);
    DestroyImage(img);
}

TEST(FitsWriter, EightBitWholeBlockHasNoPadding)
{
    lk::TempDir dir;
    // 48 x 60 is exactly 2880 bytes. A writer that rounds up carelessly would add a whole block of
    // fill.
    Image *img = Image8(48, 60, Ramp(2880, 5, 1), dir / "b.fit");
    std::string f = Saved(img);
    EXPECT_EQ(f.size(), 2 * 2880u);
    EXPECT_EQ(CardAt(f, 2), lk::RawCard("BITPIX  =                    8"));
    EXPECT_EQ(CardAt(f, 7), lk::RawCard("BZERO   =                    0"));
    EXPECT_EQ(CardAt(f, 9), lk::RawCard("DATAMAX =                  255"));
    // Bottom row (buffer row 59) first; markers 0 and White in the last row.
    EXPECT_EQ(static_cast<unsigned char>(f[2880]), (5 + 59 * 48) & 0xFF);
    // Row 0 of the buffer is the last in the file and starts 59 x 48 bytes into the data. Its
    // third pixel keeps the ramp value 5 + 2 = 7.
    EXPECT_EQ(static_cast<unsigned char>(f[2880 + 59 * 48]), 0);
    EXPECT_EQ(static_cast<unsigned char>(f[2880 + 59 * 48 + 1]), 255);
    EXPECT_EQ(static_cast<unsigned char>(f[2880 + 59 * 48 + 2]), 7);
    DestroyImage(img);
}

TEST(FitsWriter, TimestampCard)
{
    lk::TempDir dir;
    Image *img = Image8(2, 2, {1, 2, 3, 4}, dir / "t.fit");
    // One stamp other than zero is enough for the card. The seconds are right-aligned in 10 places
    // and the other number has no padding: 24 + 10 + 2 + 44 = 80 characters.
    img->tm_sec = 1;
    std::string f = Saved(img);
    std::string want = "COMMENT = '__TIMESTAMP' " + std::string(9, ' ') + "1/0" + std::string(44, ' ');
    EXPECT_EQ(CardAt(f, 10), want);
    // The extra card moves END from place 10 to 11.
    EXPECT_EQ(CardAt(f, 11), lk::RawCard("END"));
    EXPECT_EQ(CardAt(f, 12), std::string(80, ' '));

    // The widest values: 24 + 10 + 1 + 20 = 55 characters, so the card still has room for 25
    // blanks.
    img->tm_sec = 4000000000u;
    img->tm_tsc = 18446744073709551615ull;
    f = Saved(img);
    EXPECT_EQ(CardAt(f, 10),
              "COMMENT = '__TIMESTAMP' 4000000000/18446744073709551615" + std::string(25, ' '));
    DestroyImage(img);
}

TEST(FitsWriter, HeaderFollowsEveryChangeOfItsValues)
{
    lk::TempDir dir;
    Image *img = Image16(3, 2, Ramp(6, 40000, 1), dir / "c.fit");
    std::string first = Saved(img);
    // Saving twice must give the same bytes. The changes that follow would expose a header carried
    // over from an earlier save.
    std::string again = Saved(img);
    EXPECT_EQ(first, again);

    img->tm_tsc = 99;
    std::string stamped = Saved(img);
    EXPECT_EQ(CardAt(stamped, 10).substr(0, 40), "COMMENT = '__TIMESTAMP'          0/99   ");

    // Clearing the stamp must take the card away again and bring END back to place 10.
    img->tm_tsc = 0;
    static_cast<FitsInfo *>(img->info)->bzero = 0;
    std::string unsigned_ = Saved(img);
    EXPECT_EQ(CardAt(unsigned_, 7), lk::RawCard("BZERO   =                    0"));
    EXPECT_EQ(CardAt(unsigned_, 10), lk::RawCard("END"));
    DestroyImage(img);
}

struct BscaleCase {
    double bscale;
    const char *card;
};

TEST(FitsWriter, BscaleIsWrittenAsAnInteger)
{
    // The fraction is cut off, so 1.9 becomes 1, but the result is never below 1 for these values.
    const BscaleCase cases[] = {
        {1.0, "BSCALE  =                    1"},
        {1.9, "BSCALE  =                    1"},
        {2.0, "BSCALE  =                    2"},
        // Truncating 0.99 would give 0, declaring every sample equal to BZERO.
        {0.99, "BSCALE  =                    1"},
        {0.995, "BSCALE  =                    1"},
    };
    lk::TempDir dir;
    for (const auto &c : cases) {
        Image *img = Image16(2, 2, {0, 0, 100, 200}, dir / "s.fit");
        static_cast<FitsInfo *>(img->info)->bscale = c.bscale;
        std::string f = Saved(img);
        EXPECT_EQ(CardAt(f, 6), lk::RawCard(c.card)) << c.bscale;
        // Sample 0 is the first pixel of buffer row 1, physical 100. It is the same for each
        // BSCALE, so the factor goes into the card only.
        EXPECT_EQ(Sample16(f, 0), (100 - 32768) & 0xFFFF);  // data not scaled
        DestroyImage(img);
    }
}

TEST(FitsWriter, HistoProtectOffWritesOwnValues)
{
    lk::TempDir dir;
    // Without the markers both pixels of this 2 x 1 image reach the file with their own values.
    // The setting is global and is put back for the tests that expect markers.
    HistoProtect = 0;
    Image *img = Image16(2, 1, {1234, 5678}, dir / "p.fit");
    std::string f = Saved(img);
    EXPECT_EQ(Sample16(f, 0), (1234 - 32768) & 0xFFFF);
    EXPECT_EQ(Sample16(f, 1), (5678 - 32768) & 0xFFFF);
    HistoProtect = 1;
    DestroyImage(img);
}

TEST(FitsWriter, WhiteSetsTheSecondMarker)
{
    lk::TempDir dir;
    // White is an 8-bit level. At 16 bits it is multiplied by 257, which maps 255 to 65535
    // exactly: 128 gives 32896, stored as 128, and 0 gives the same pattern as the first marker.
    for (int white : {0, 1, 128, 200, 255}) {
        White = white;
        Image *img16 = Image16(2, 1, {7, 7}, dir / "w16.fit");
        std::string f = Saved(img16);
        EXPECT_EQ(Sample16(f, 1), (white * 257 - 32768) & 0xFFFF) << white;
        Image *img8 = Image8(2, 1, {7, 7}, dir / "w8.fit");
        f = Saved(img8);
        EXPECT_EQ(static_cast<unsigned char>(f[2881]), white) << white;
        DestroyImage(img16);
        DestroyImage(img8);
    }
    // Other tests in this process count on 255 for the second marker.
    White = 255;
}

TEST(FitsWriter, StretchRewritesTheImage)
{
    lk::TempDir dir;
    // A setting other than 0 makes the save stretch the pixels so that the bright-end level comes
    // out at this value.
    HistoStretch = 250;
    // 200 pixels: 100 at 100, 99 at 125 and one at 200 -> bright end 125.
    std::vector<int> v(200, 100);
    for (int i = 100; i < 199; i++)
        v[i] = 125;
    v[199] = 200;
    Image *img = Image8(20, 10, v, dir / "h.fit");
    EXPECT_EQ(max_histo_8(img), 125);
    Saved(img);
    // The factor is 250 / 125 = 2: 100 becomes 200, 125 becomes 250, and 200 would be 400 but is
    // limited to 255. The image in memory changes too, unlike with the markers, which go to the
    // file only.
    EXPECT_EQ(img->data[0], 200);
    EXPECT_EQ(img->data[100], 250);
    EXPECT_EQ(img->data[199], 255);
    HistoStretch = 0;
    DestroyImage(img);
}

// The 16-bit stretch: factor HistoStretch x 256 / bright-end level, here
// 150 x 256 / 25600 = 1.5, products truncated and limited to 65535.
TEST(FitsWriter, StretchRewritesASixteenBitImage)
{
    lk::TempDir dir;
    HistoStretch = 150;
    // 220 pixels: 20 below the threshold (7680) at 5000, 196 at 10000, one at
    // 10001, two at 25650 and one at 50000. Of the 200 counted the limit is
    // 2: bin 500 holds one, bin 256 brings the total to 3 -> level 25600.
    std::vector<int> v(220, 10000);
    for (int i = 0; i < 20; i++)
        v[i] = 5000;
    v[20] = 10001;
    v[21] = v[22] = 25650;
    v[23] = 50000;
    Image *img = Image16(20, 11, v, dir / "h16.fit");
    // Levels come out as multiples of 100: 25650 falls in bin 256, which stands for 25600. The
    // single pixel at 50000 is below the limit and does not set the level.
    EXPECT_EQ(max_histo_16(img), 25600);
    std::string file = Saved(img);
    const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
    // 10001 x 1.5 = 15001.5 is truncated to 15001, and 50000 x 1.5 = 75000 is limited to 65535.
    // Pixel 5 is below the counting threshold but is stretched like the others. Pixels 0 and 1 are
    // left out because the file holds the markers there.
    const struct {
        int index, stretched;
    } cases[] = {{5, 7500}, {20, 15001}, {21, 38475}, {23, 65535}, {100, 15000}, {219, 15000}};
    for (const auto &c : cases) {
        EXPECT_EQ(px[c.index], c.stretched) << "pixel " << c.index << " of " << v[c.index];
        // The file holds the stretched value: buffer row r is file row 10 - r.
        size_t at = static_cast<size_t>(10 - c.index / 20) * 20 + c.index % 20;
        EXPECT_EQ(Sample16(file, at), (c.stretched - 32768) & 0xFFFF) << "pixel " << c.index;
    }
    HistoStretch = 0;
    DestroyImage(img);
}

TEST(FitsWriter, BrightEndLevels)
{
    // All below the threshold: nothing counted.
    Image *dark8 = Image8(10, 10, std::vector<int>(100, 29), "x");
    EXPECT_EQ(max_histo_8(dark8), 255);
    Image *dark16 = Image16(10, 10, std::vector<int>(100, 7679), "x");
    EXPECT_EQ(max_histo_16(dark16), 65500);

    // 1000 pixels at 40000 and 9 at 65535: 9 < 1000/100, so the walk reaches 40000.
    std::vector<int> v(1009, 40000);
    for (int i = 1000; i < 1009; i++)
        v[i] = 65535;
    Image *bright = Image16(1009, 1, v, "x");
    EXPECT_EQ(max_histo_16(bright), 40000);
    // Of 1010 pixels the limit is 10, and the ten at 65510 reach it: equality is enough to end the
    // walk. They fall in bin 655, hence 65500. One pixel fewer let the walk above go on to 40000.
    std::vector<int> w(1010, 40050);
    for (int i = 1000; i < 1010; i++)
        w[i] = 65510;
    Image *top = Image16(1010, 1, w, "x");
    EXPECT_EQ(max_histo_16(top), 65500);
    DestroyImage(dark8);
    DestroyImage(dark16);
    DestroyImage(bright);
    DestroyImage(top);
}

TEST(FitsWriter, CentredWindow)
{
    lk::TempDir dir;
    // 4 x 4 buffer, 2 x 2 window starting at column 1, row 1.
    Image *img = Image16(4, 4, Ramp(16, 40000, 1), dir / "win.fit");
    // A source size smaller than the buffer selects a window in its middle: (4 - 2) / 2 = 1 column
    // and row are left off on each side.
    img->src_width = 2;
    img->src_height = 2;
    std::string f = Saved(img);
    EXPECT_EQ(CardAt(f, 4), lk::RawCard("NAXIS1  =                    2"));
    EXPECT_EQ(f.size(), 2u * 2880);
    // Rows written: buffer row 2 then row 1; markers at the window's top-left.
    EXPECT_EQ(Sample16(f, 0), (40000 + 9 - 32768) & 0xFFFF);
    // Buffer row 2 starts at index 8, so the window's columns 1 and 2 are ramp entries 9 and 10.
    EXPECT_EQ(Sample16(f, 1), (40000 + 10 - 32768) & 0xFFFF);
    // Entries 5 and 6 of the buffer give way to the markers. These follow the window's corner, not
    // pixels 0 and 1 of the buffer, which are not written at all.
    EXPECT_EQ(Sample16(f, 2), 0x8000);
    EXPECT_EQ(Sample16(f, 3), 0x7FFF);
    DestroyImage(img);
}

TEST(FitsWriter, TinyImagesStayInsideTheBuffer)
{
    lk::TempDir dir;
    // With one pixel there is no place for the second marker; writing it anyway would go past the
    // end of the pixel buffer.
    Image *one = Image16(1, 1, {500}, dir / "one.fit");
    std::string f = Saved(one);
    EXPECT_EQ(f.size(), 2u * 2880);
    EXPECT_EQ(Sample16(f, 0), 0x8000);
    EXPECT_EQ(Sample16(f, 1), 0);  // padding
    // At a width of 1 the second pixel is row 1, so the markers stand in different rows. Bottom
    // first, the file holds 700, then the White marker in place of 600, then 0 in place of 500.
    Image *column = Image16(1, 3, {500, 600, 700}, dir / "col.fit");
    f = Saved(column);
    EXPECT_EQ(Sample16(f, 0), (700 - 32768) & 0xFFFF);
    EXPECT_EQ(Sample16(f, 1), 0x7FFF);  // pixel 1 of the buffer
    EXPECT_EQ(Sample16(f, 2), 0x8000);
    DestroyImage(one);
    DestroyImage(column);
}

// A source size of 0 x 0 stands for the whole image. The message is compared as the beginning of
// the output, because for the window the text goes on with the file name.
struct RefusedCase {
    const char *what;
    int depth, src_w, src_h;
    const char *header_and_data_messages;
};

TEST(FitsWriter, RefusedImages)
{
    lk::TempDir dir;
    std::string dest = dir / "r.fit";
    const RefusedCase cases[] = {
        {"depth 24", 24, 0, 0, "write_fits_data: Invalid depth 24\nError writing image data\n"},
        {"wide window", 16, 5, 2,
         "write_fits_data: window of 5x2 does not fit the 4x2 image of "},
    };
    for (const auto &c : cases) {
        Image *img = Image16(4, 2, Ramp(8, 1, 1), dest);
        // The samples stay 16-bit; only the declared depth changes, to reach the check in the data
        // writer.
        img->depth = c.depth;
        img->src_width = c.src_w;
        img->src_height = c.src_h;
        testing::internal::CaptureStdout();
        EXPECT_EQ(WriteImage(img), 0) << c.what;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind(c.header_and_data_messages, 0), 0u) << c.what << ": " << out;
        EXPECT_NE(out.find("Error writing image data\n"), std::string::npos);
        // The header is on disk, no data.
        EXPECT_EQ(lk::ReadFile(dest).size(), 2880u) << c.what;
        // Makes the depth agree with the pixel buffer again before the image is released.
        img->depth = 16;
        DestroyImage(img);
    }
}

TEST(SaveFrontEnd, FailuresAndTheirMessages)
{
    lk::TempDir dir;
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteImage(nullptr), 0);
    // A new image has no destination name, and it is refused with the same message as a null
    // pointer.
    Image *unnamed = CreateImage();
    EXPECT_EQ(WriteImage(unnamed), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WriteImage: NULL parameter\nWriteImage: NULL parameter\n");
    DestroyImage(unnamed);

    // The folder does not exist, so opening the file fails and neither header nor data is
    // attempted.
    Image *img = Image16(2, 2, {1, 2, 3, 4}, dir / "missing/dir/x.fit");
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteImage(img), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error writing file '" + dir / "missing/dir/x.fit" + "'\n");
    DestroyImage(img);

    // Has names but no type. The type is examined only when the header is written, after the file
    // has been opened, which is why an empty file remains.
    Image *untyped = CreateImage();
    untyped->dest_fname = strdup((dir / "u.fit").c_str());
    untyped->src_fname = strdup("src");
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteImage(untyped), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "write_image_header: unknown image type 0\nError writing image header\n");
    EXPECT_TRUE(lk::FileExists(dir / "u.fit"));
    EXPECT_EQ(lk::ReadFile(dir / "u.fit"), "");
    DestroyImage(untyped);
}

TEST(SaveFrontEnd, FullDeviceIsAFailedSave)
{
    LK_POSIX_ONLY("/dev/full");
    // Small enough to sit in the stream buffer until the file is closed.
    Image *img = Image16(2, 2, {1, 2, 3, 4}, "/dev/full");
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteImage(img), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("/dev/full"), std::string::npos) << out;
    DestroyImage(img);

    // Two million bytes overflow the stream buffer, so here the error arises while the rows are
    // being written.
    Image *big = Image16(1000, 1000, std::vector<int>(1000000, 9), "/dev/full");
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteImage(big), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("/dev/full"), std::string::npos) << out;
    DestroyImage(big);
}

TEST(SaveFrontEnd, ZeroSizeIsFilledFromTheBufferAndExistingFilesReplaced)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "old.fit", std::string(100000, 'x'));
    Image *img = Image8(3, 2, {1, 2, 3, 4, 5, 6}, dir / "old.fit");
    // Zero means that no window was chosen. The save fills in the buffer's size and leaves it in
    // the image, as the checks below show.
    img->src_width = 0;
    img->src_height = 0;
    std::string f = Saved(img);
    EXPECT_EQ(img->src_width, 3);
    EXPECT_EQ(img->src_height, 2);
    // The old file had 100000 bytes. A size of two blocks shows that it was cut off and not just
    // overwritten at the start.
    EXPECT_EQ(f.size(), 2u * 2880);
    DestroyImage(img);
}

TEST(FitsRoundTrip, WrittenFrameReadsBackWithMarkersCleared)
{
    lk::TempDir dir;
    InputHistoStretch = 0;
    // The ramp ends at 60500, so nothing wraps. With the stretch off and rows turned over once on
    // writing and once on reading, pixels from 2 on must return unchanged.
    std::vector<int> values = Ramp(12, 33000, 2500);
    Image *img = Image16(4, 3, values, dir / "rt.fit");
    Saved(img);
    testing::internal::CaptureStdout();
    Image *back = LoadImage((dir / "rt.fit").c_str(), nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(back, nullptr);
    const uint16_t *px = reinterpret_cast<const uint16_t *>(back->data);
    // The writer put 0 and 65535 here; the reader clears both.
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[1], 0);
    for (int i = 2; i < 12; i++)
        EXPECT_EQ(px[i], values[i]) << i;
    DestroyImage(img);
    DestroyImage(back);
}

#ifndef _WIN32
// save_fits_encoded on a frame encoded beforehand (less BZERO, most
// significant byte first, last row first) writes, prints and returns what
// SaveImage does on the frame itself, also when a file-size limit stops the
// save anywhere: in the header, at and around the stream buffer's edges, in
// the rows, past 1 MiB, in the zero fill, at the close. Rows of 5312 bytes
// fill the buffer exactly after the header; 129 of them end by filling it
// exactly, which a single write would not leave (the rows must then be
// written one by one); rows of 8192 are the buffer's size.
TEST(SaveFitsEncoded, WritesAndFailsAsSaveImage)
{
    struct Shape {
        int w, h;
    };
    // A row of 2656 pixels has 5312 bytes, and 2880 + 5312 = 8192. With 129 rows, header and data
    // come to 688128 bytes, 84 times the buffer. The 1500 x 500 frame is the one that passes 1
    // MiB.
    for (Shape s : {Shape{1, 1}, Shape{2, 3}, Shape{2656, 1}, Shape{2656, 3}, Shape{2656, 129}, Shape{4096, 2},
                    Shape{3, 5000}, Shape{1500, 500}}) {
        const int n = s.w * s.h;
        std::vector<int> values(n);
        for (int i = 0; i < n; i++)
            values[i] = static_cast<int>((i * 2654435761u) >> 9 & 0xFFFF);
        // Rounds the data up to whole blocks: a 2 x 3 frame has 12 bytes of data and makes a file
        // of 5760.
        const long data = 2L * n, total = 2880 + (data + 2879) / 2880 * 2880;
        // -1 sets no limit. The others are byte counts, some fixed at edges of the buffer and some
        // measured back from the end of the file. For small shapes several lie beyond the end and
        // then do not matter.
        for (long limit : {-1L, 0L, 100L, 2880L, 8191L, 8192L, 8193L, 3 * 8192L, total / 2,
                           total - 2881, total - 2880, total - 1, total, 1L << 20,
                           (1L << 20) + 2880}) {
            for (int flags : {0, static_cast<int>(SAVE_GIVE_REASONS)}) {
                std::string printed[2], saved[2];
                int status[2];
                // Pass 0 is the reference made by SaveImage, pass 1 the encoded save; the results
                // are compared by index afterwards.
                for (int encoded = 0; encoded < 2; encoded++) {
                    lk::TempDir dir;
                    const std::string dest = dir / "out.fit";
                    // The size limit holds for a whole process, and lowering the hard limit cannot
                    // be undone without privileges. A child for each run keeps it away from the
                    // test program.
                    lk::RunResult r = lk::InChild([&] {
                        // By default this signal ends the process at the first write past the
                        // limit. Ignored, it lets the write fail with an error, which is what the
                        // save has to handle.
                        signal(SIGXFSZ, SIG_IGN);
                        if (limit >= 0) {
                            struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
                            setrlimit(RLIMIT_FSIZE, &rl);
                        }
                        Image *img = Image16(s.w, s.h, values, dest);
                        if (encoded) {
                            // Taken from the image, so that the samples agree with the BZERO card
                            // of the header.
                            const int bzero = static_cast<FitsInfo *>(img->info)->bzero;
                            std::vector<unsigned char> file(2 * n);
                            for (int i = 0; i < n; i++) {
                                // Turns the rows over: in a 2 x 3 frame pixel 0 goes to place 4,
                                // the start of the last row in the file.
                                const int at = (s.h - 1 - i / s.w) * s.w + i % s.w;
                                const int v = (values[i] - bzero) & 0xFFFF;
                                file[2 * at] = static_cast<unsigned char>(v >> 8);
                                file[2 * at + 1] = static_cast<unsigned char>(v);
                            }
                            // The encoded bytes replace the pixels in the image's own buffer,
                            // which has the same 2 x n bytes.
                            memcpy(img->data, file.data(), file.size());
                        }
                        int ok = encoded ? save_fits_encoded(img, flags) : SaveImage(img, flags);
                        printf("result %d\n", ok);
                        fflush(stdout);
                        DestroyImage(img);
                        exit(ok ? 0 : 1);
                    });
                    printed[encoded] = r.out;
                    // Each pass has its own folder, so the messages differ in the path. Putting a
                    // fixed word in its place makes them comparable.
                    for (size_t at; (at = printed[encoded].find(dir.path())) != std::string::npos;)
                        printed[encoded].replace(at, dir.path().size(), "DIR");
                    status[encoded] = r.status;
                    // Keeps a file that was never created apart from one that was left empty.
                    saved[encoded] = lk::FileExists(dest) ? lk::ReadFile(dest) : "(none)";
                }
                const std::string what = std::to_string(s.w) + "x" + std::to_string(s.h) +
                                         " limit " + std::to_string(limit) + " flags " +
                                         std::to_string(flags);
                EXPECT_EQ(printed[1], printed[0]) << what;
                EXPECT_EQ(status[1], status[0]) << what;
                // Comparing inside EXPECT_TRUE keeps a failure from printing two whole files.
                EXPECT_TRUE(saved[1] == saved[0]) << what;
                // Two saves that went wrong in the same way would also be equal, so without a
                // limit the size is checked against the calculated one.
                if (limit < 0) {
                    EXPECT_EQ(saved[0].size(), static_cast<size_t>(total)) << what;
                }
            }
        }
    }
}

#endif

// What it cannot save it refuses before opening anything.
TEST(SaveFitsEncoded, RefusesAWindowOrAStretch)
{
    lk::TempDir dir;
    const std::string dest = dir / "out.fit";
    Image *img = Image16(4, 4, std::vector<int>(16, 1000), dest);
    // A window narrower than the 4-pixel buffer is the first reason to refuse.
    img->src_width = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(save_fits_encoded(img, 0), 0);
    img->src_width = 0;
    // The window is reset to 0 before this, so the second refusal is due to the stretch alone.
    HistoStretch = 200;
    EXPECT_EQ(save_fits_encoded(img, 0), 0);
    HistoStretch = 0;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "save_fits_encoded: cannot save " + dest + "\n" + "save_fits_encoded: cannot save " +
                  dest + "\n");
    // A refusal must not leave an empty file behind, unlike the failed saves of WriteImage above.
    EXPECT_FALSE(lk::FileExists(dest));
    DestroyImage(img);
}

}  // namespace
