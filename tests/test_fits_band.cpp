// Reading a 16-bit FITS frame a band of rows at a time: every band is the
// same rows of the whole frame in either row order, wherever the data unit
// starts; bands outside the frame, frames that are not 16-bit or are cut
// short, and rows lost after the layout was read are refused.
#include <unistd.h>

#include "fileio/fileio.h"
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

}  // namespace
