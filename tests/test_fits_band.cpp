// Reading a 16-bit FITS frame a band of rows at a time: every band is the
// same rows of the whole frame in either row order, wherever the data unit
// starts; bands outside the frame, frames that are not 16-bit or are cut
// short, and rows lost after the layout was read are refused. The scan of
// the stored values and the samples fixed where they lie, likewise.
#include <unistd.h>

#include "fileio/fileio.h"
#include "fileio/fits_stored.h"
#include "globals/globals.h"
#include "tests/test_support.h"

namespace {

// A 3 x 5 frame in buffer order (top row first), the ends of the range and
// the values around BZERO among its pixels.
const int kW = 3, kH = 5;
const std::vector<int> kBuffer = {65535, 0,     1,     2,     32767, 32768, 32769, 100, 200,
                                  300,   400,   500,   600,   700,   800};

class FitsBand : public testing::Test {
protected:
    void TearDown() override
    {
        if (f)
            fclose(f);
        if (img)
            DestroyImage(img);
        doInvertImage = 0;
    }
    // Writes the file and reads its layout; the result of load_fits_layout.
    int Open(const std::string &bytes)
    {
        lk::WriteFile(path, bytes);
        f = fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        img = CreateImage();
        img->src_fname = strdup(path.c_str());
        return load_fits_layout(f, img, &layout);
    }
    std::vector<int> Band(int first, int count, int *result)
    {
        std::vector<uint16_t> out(static_cast<size_t>(kW) * kH + 1, 0xABCD);
        *result = read_fits_band(f, &layout, first, count, out.data());
        EXPECT_EQ(out.back(), 0xABCD) << "written past the band";
        if (*result != 1)
            return {};
        return std::vector<int>(out.begin(), out.begin() + static_cast<long>(kW) * count);
    }
    // Rows [first, first + count) of kBuffer, or of the file's order (bottom
    // row first) when the rows are not turned over.
    static std::vector<int> Rows(int first, int count, bool file_order)
    {
        std::vector<int> rows;
        for (int r = first; r < first + count; r++) {
            int src = file_order ? kH - 1 - r : r;
            rows.insert(rows.end(), kBuffer.begin() + src * kW, kBuffer.begin() + (src + 1) * kW);
        }
        return rows;
    }

    lk::TempDir tmp;
    std::string path = tmp / "frame.fit";
    FILE *f = nullptr;
    Image *img = nullptr;
    FitsLayout layout{};
};

TEST_F(FitsBand, EveryBandIsThoseRowsOfTheWholeFrameInEitherRowOrder)
{
    ASSERT_EQ(Open(lk::Fits16FromBuffer(kW, kH, kBuffer)), 1);
    EXPECT_EQ(layout.width, kW);
    EXPECT_EQ(layout.height, kH);
    EXPECT_EQ(layout.bzero, 32768);
    EXPECT_EQ(layout.data_offset, 2880);
    for (int invert : {0, 1}) {
        doInvertImage = invert;
        for (int first = 0; first <= kH; first++)
            for (int count = 0; first + count <= kH; count++) {
                int result = -1;
                std::vector<int> band = Band(first, count, &result);
                EXPECT_EQ(result, 1) << first << "+" << count;
                // Pixels 0 and 1 come as stored, not cleared as LoadImage does.
                EXPECT_EQ(band, Rows(first, count, invert == 1))
                    << "rows " << first << "+" << count << ", doInvertImage " << invert;
            }
    }
}

TEST_F(FitsBand, ReadsBehindAHeaderOfTwoBlocksWithoutMovingTheStream)
{
    std::vector<std::string> cards = lk::BasicCards(16, kW, kH, 32768);
    for (int i = 0; i < 40; i++)
        cards.push_back(lk::Card("HISTORY", "'a capture program writes many cards'"));
    cards.push_back(lk::RawCard("END"));
    std::vector<int> stored;
    for (int v : Rows(0, kH, true))
        stored.push_back(v - 32768);
    ASSERT_EQ(Open(lk::HeaderBlocks(cards) + lk::PadToBlock(lk::Samples16(stored))), 1);
    EXPECT_EQ(layout.data_offset, 2 * 2880);
    long before = ftell(f);
    int result = -1;
    EXPECT_EQ(Band(1, 3, &result), Rows(1, 3, false));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ftell(f), before);
}

TEST_F(FitsBand, BzeroIsAddedWrappingAt16Bits)
{
    std::vector<std::string> cards = lk::BasicCards(16, 5, 1, 0);
    cards.push_back(lk::RawCard("END"));
    ASSERT_EQ(Open(lk::HeaderBlocks(cards) + lk::PadToBlock(lk::Samples16({-1, 0, 1, 32767, -32768}))), 1);
    EXPECT_EQ(layout.bzero, 0);
    std::vector<uint16_t> out(5);
    ASSERT_EQ(read_fits_band(f, &layout, 0, 1, out.data()), 1);
    EXPECT_EQ(out, (std::vector<uint16_t>{65535, 0, 1, 32767, 32768}));
}

TEST_F(FitsBand, BandsOutsideTheFrameAreRefused)
{
    ASSERT_EQ(Open(lk::Fits16FromBuffer(kW, kH, kBuffer)), 1);
    const struct {
        int first, count, result;
    } cases[] = {
        {-1, 1, 0}, {0, -1, 0}, {kH, 1, 0}, {2, kH - 1, 0}, {0, kH + 1, 0},
        {kH, 0, 1},  // the empty band at the end
    };
    for (const auto &c : cases) {
        int result = -1;
        Band(c.first, c.count, &result);
        EXPECT_EQ(result, c.result) << c.first << "+" << c.count;
    }
}

TEST_F(FitsBand, RowsLostAfterTheLayoutWasReadAreRefused)
{
    ASSERT_EQ(Open(lk::Fits16FromBuffer(kW, kH, kBuffer)), 1);
    // The file loses its last two rows in file order: buffer rows 0 and 1.
    ASSERT_EQ(truncate(path.c_str(), 2880 + 2 * kW * (kH - 2)), 0);
    int result = -1;
    EXPECT_EQ(Band(2, 3, &result), Rows(2, 3, false));
    EXPECT_EQ(result, 1);
    Band(1, 2, &result);
    EXPECT_EQ(result, 0);
}

// The layout's refusals, each with one message naming the file.
TEST_F(FitsBand, FramesItCannotReadInBandsAreRefusedWithAMessage)
{
    std::string full = lk::Fits16FromBuffer(kW, kH, kBuffer);
    const struct {
        std::string bytes, message;
    } cases[] = {
        {lk::Fits8(4, 2, "abcdefgh"), "depth 8, not a 16-bit frame"},
        // 2880 + 29 bytes: 29 of the 30 the data unit needs.
        {full.substr(0, 2880 + 2 * kW * kH - 1), "only 29 bytes of the 30 the data unit needs"},
        {full.substr(0, 2880), "only 0 bytes of the 30 the data unit needs"},
    };
    for (const auto &c : cases) {
        lk::RunResult r = lk::InChild([&] { exit(Open(c.bytes) == 0 ? 0 : 3); });
        EXPECT_EQ(r.status, 0) << c.message;
        EXPECT_EQ(r.out, path + ": " + c.message + "\n");
    }
}

// The scan decides as LoadImage does on one frame, over every pixel but the
// markers, and sums those pixels.
TEST_F(FitsBand, TheScanDecidesOnEveryPixelButTheMarkers)
{
    const struct {
        int pixel, value, kept;
    } cases[] = {
        {0, 40000, 0}, {1, 65535, 0},  // the markers, which the loader clears
        {2, 32000, 1}, {14, 32000, 1}, {14, 31999, 0}, {7, 65535, 1},
    };
    for (const auto &c : cases) {
        std::vector<int> buffer(kW * kH, 100);
        buffer[c.pixel] = c.value;
        if (f)
            fclose(f);
        if (img)
            DestroyImage(img);
        ASSERT_EQ(Open(lk::Fits16FromBuffer(kW, kH, buffer)), 1);
        int kept = -1, early = -1;
        uint64_t sum = 0;
        char why[100];
        ASSERT_EQ(scan_fits_values(f, &layout, &kept, &sum, why, sizeof why), 1) << why;
        ASSERT_EQ(scan_fits_values(f, &layout, &early, nullptr, why, sizeof why), 1) << why;
        EXPECT_EQ(kept, c.kept) << "pixel " << c.pixel << " = " << c.value;
        EXPECT_EQ(early, c.kept) << "pixel " << c.pixel << " = " << c.value;
        EXPECT_EQ(sum, 100u * 13 + (c.pixel >= 2 ? c.value - 100 : 0)) << "pixel " << c.pixel;
        Image *loaded = load_fits_frame(path.c_str(), FITS_VALUES_AS_STORED, nullptr, nullptr, why, sizeof why);
        ASSERT_NE(loaded, nullptr) << why;
        EXPECT_EQ(fits_values_kept(loaded), c.kept) << "pixel " << c.pixel;
        DestroyImage(loaded);
    }
}

// Each value plus 1, and the pixels it was asked for.
struct AddOne {
    std::vector<int> *asked;
    uint16_t operator()(size_t k, uint16_t v) const
    {
        (*asked)[k]++;
        return static_cast<uint16_t>(v + 1);
    }
};

// The bytes a FITS file holds for buffer pixels kBuffer after AddOne, in
// file order: the last row first, less BZERO, most significant byte first.
std::vector<unsigned char> EncodedAddOne()
{
    std::vector<unsigned char> bytes(2 * kW * kH);
    for (int k = 0; k < kW * kH; k++) {
        const int at = (kH - 1 - k / kW) * kW + k % kW;
        const uint16_t s = static_cast<uint16_t>((k < 2 ? 0 : kBuffer[k]) + 1 - 32768);
        bytes[2 * at] = static_cast<unsigned char>(s >> 8);
        bytes[2 * at + 1] = static_cast<unsigned char>(s);
    }
    return bytes;
}

TEST_F(FitsBand, FixedSamplesAreTheLoadedValuesFixedInTheFormTheFileHolds)
{
    ASSERT_EQ(Open(lk::Fits16FromBuffer(kW, kH, kBuffer)), 1);
    const size_t n = kW * kH;
    const std::vector<unsigned char> want = EncodedAddOne();
    const std::vector<int> once(n, 1);
    // From the file, in pieces that start and end inside rows.
    for (size_t piece : {1, 4, 15}) {
        std::vector<unsigned char> buffer(2 * n, 0xAB);
        std::vector<int> asked(n, 0);
        img->data = buffer.data();
        char why[100];
        for (size_t k = 0; k < n; k += piece)
            ASSERT_EQ(fix_fits_samples(f, &layout, img, k, std::min(piece, n - k), AddOne{&asked}, why, sizeof why), 1)
                << why;
        img->data = nullptr;
        EXPECT_EQ(buffer, want) << "pieces of " << piece;
        EXPECT_EQ(asked, once) << "pieces of " << piece;
    }
    // From the loaded frame, two row pairs and the middle row on its own.
    char why[100];
    Image *loaded = load_fits_frame(path.c_str(), FITS_VALUES_AS_STORED, nullptr, nullptr, why, sizeof why);
    ASSERT_NE(loaded, nullptr) << why;
    std::vector<int> asked(n, 0);
    EXPECT_EQ(fix_fits_rows(loaded, 0, 2, AddOne{&asked}), 1);
    EXPECT_EQ(fix_fits_rows(loaded, 2, 3, AddOne{&asked}), 1);
    EXPECT_EQ(std::vector<unsigned char>(loaded->data, loaded->data + 2 * n), want);
    EXPECT_EQ(asked, once);
    DestroyImage(loaded);
}

TEST_F(FitsBand, FixingPixelsOutsideTheFrameOrUnreadFails)
{
    ASSERT_EQ(Open(lk::Fits16FromBuffer(kW, kH, kBuffer)), 1);
    std::vector<unsigned char> buffer(2 * kW * kH);
    std::vector<int> asked(kW * kH, 0);
    img->data = buffer.data();
    char why[100] = "";
    EXPECT_EQ(fix_fits_samples(f, &layout, img, 14, 2, AddOne{&asked}, why, sizeof why), 0);
    EXPECT_STREQ(why, "pixels outside the frame");
    EXPECT_EQ(fix_fits_rows(img, 0, 4, AddOne{&asked}), 0);  // 3 pairs of rows at most
    EXPECT_EQ(asked, std::vector<int>(kW * kH, 0));
    // The file loses its last row in file order: buffer row 0.
    ASSERT_EQ(truncate(path.c_str(), 2880 + 2 * kW * (kH - 1)), 0);
    EXPECT_EQ(fix_fits_samples(f, &layout, img, 3, 12, AddOne{&asked}, why, sizeof why), 1) << why;
    EXPECT_EQ(fix_fits_samples(f, &layout, img, 2, 1, AddOne{&asked}, why, sizeof why), 0);
    EXPECT_STREQ(why, "the samples cannot be read");
    int kept = -1;
    uint64_t sum = 0;
    EXPECT_EQ(scan_fits_values(f, &layout, &kept, &sum, why, sizeof why), 0);
    EXPECT_STREQ(why, "the samples cannot be read");
    img->data = nullptr;
}

}  // namespace
