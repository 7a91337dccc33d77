// Loading FITS files: header cards, pixel normalisation, faults.
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "globals/globals.h"
#include "test_support.h"
#include "util/util.h"

namespace {

using lk::BasicCards;
using lk::Card;
using lk::HeaderBlocks;
using lk::RawCard;
using lk::Samples16;

// Owns the loaded image and releases it at the end of the scope, also when a test leaves early.
// px16() makes sense for 16-bit frames only; info() relies on the image being a FITS one.
struct Loaded {
    Image *img = nullptr;
    std::string out;
    ~Loaded() { DestroyImage(img); }
    const uint16_t *px16() const { return reinterpret_cast<const uint16_t *>(img->data); }
    const FitsInfo *info() const { return static_cast<const FitsInfo *>(img->info); }
};

// Loads the bytes as a .fit file, capturing what the library prints.
void LoadBytes(const std::string &bytes, Loaded *l, const std::string &name = "frame.fit")
{
    lk::TempDir dir;
    std::string path = dir / name;
    lk::WriteFile(path, bytes);
    // The capture ends before the assertion so that a failure can show what the library printed.
    // The result goes out through l because gtest's ASSERT macros need a function that returns
    // void.
    testing::internal::CaptureStdout();
    l->img = LoadImage(path.c_str(), "dest.fit");
    l->out = testing::internal::GetCapturedStdout();
    ASSERT_NE(l->img, nullptr) << l->out;
}

// Loads the bytes in a child process, for the faults that end it.
lk::RunResult LoadInChild(const std::string &bytes)
{
    lk::TempDir dir;
    std::string path = dir / "bad.fit";
    lk::WriteFile(path, bytes);
    return lk::InChild([&] { LoadImage(path.c_str(), nullptr); });
}

// The extra cards go between the basic ones and END, so they are interpreted after the basic
// cards. Without extras the header is one 2880-byte block.
std::string Header16(int w, int h, std::vector<std::string> extra = {})
{
    std::vector<std::string> cards = BasicCards(16, w, h, 32768);
    cards.insert(cards.end(), extra.begin(), extra.end());
    cards.push_back(RawCard("END"));
    return HeaderBlocks(cards);
}

// Stored two's-complement samples for physical values (BZERO 32768).
std::string Physical16(const std::vector<int> &values)
{
    // Subtracting 32768 maps 0..65535 onto the signed 16-bit range: 0 is stored as -32768, 40000
    // as 7232 and 65535 as 32767.
    std::vector<int> stored;
    for (int v : values)
        stored.push_back(v - 32768);
    return Samples16(stored);
}

TEST(FitsReader, SixteenBitFrameIsUnsignedTurnedOverAndCleared)
{
    InputHistoStretch = 0;
    // File rows, bottom first: row A then row B.
    std::vector<int> file = {40000, 40001, 40002, 0, 32768, 65535};
    Loaded l;
    // The second file row (0, 32768, 65535) becomes buffer row 0. Its 32768 at pixel 1 has to turn
    // into 0, which shows that the clearing happens and that it follows the turning of the rows.
    LoadBytes(Header16(3, 2) + lk::PadToBlock(Physical16(file)), &l);
    EXPECT_EQ(l.out, "");
    EXPECT_EQ(l.img->type, IMAGE_FITS);
    EXPECT_EQ(l.img->depth, 16);
    EXPECT_EQ(l.img->width, 3);
    EXPECT_EQ(l.img->height, 2);
    EXPECT_EQ(l.info()->bzero, 32768);
    EXPECT_EQ(l.info()->bscale, 1.0);
    // Buffer row 0 is the file's last row; pixels 0 and 1 are cleared.
    std::vector<int> want = {0, 0, 65535, 40000, 40001, 40002};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(l.px16()[i], want[i]) << i;
    // A setting of 0 is a decision already made, and loading must leave it alone.
    EXPECT_EQ(InputHistoStretch, 0);
    // The raw header block is kept byte for byte, blank fill included.
    EXPECT_EQ(0, memcmp(l.info()->header, Header16(3, 2).data(), 2880));
}

TEST(FitsReader, TwosComplementExtremesAndKeptOrder)
{
    InputHistoStretch = 0;
    // For 16-bit data this setting keeps the file's row order, so want follows stored entry by
    // entry, each plus 32768: -32768 gives 0, 1000 gives 33768 and -1 gives 32767. Entries 0 and 1
    // would both be 32768 but are cleared.
    doInvertImage = 1;
    std::vector<int> stored = {0, 0, -32768, 0, 1000, -1};
    Loaded l;
    LoadBytes(Header16(2, 3) + lk::PadToBlock(Samples16(stored)), &l);
    std::vector<int> want = {0, 0, 0, 32768, 33768, 32767};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(l.px16()[i], want[i]) << i;
    // The setting is global and would change the row order in later tests of the same process.
    doInvertImage = 0;
}

TEST(FitsReader, EightBitFrameIsAlwaysTurnedOverAndIgnoresBzero)
{
    doInvertImage = 1;
    std::vector<std::string> cards = BasicCards(8, 2, 2);
    cards.push_back(Card("BZERO", "128"));
    cards.push_back(RawCard("END"));
    Loaded l;
    // File rows are 1 2 and 3 4. Turned over, 3 4 becomes buffer row 0 and is cleared, and 1 2
    // follows, although doInvertImage is set. Adding the BZERO of 128 would give 129 and 130
    // instead.
    LoadBytes(HeaderBlocks(cards) + lk::PadToBlock(std::string("\x01\x02\x03\x04", 4)), &l);
    EXPECT_EQ(l.img->depth, 8);
    EXPECT_EQ(l.info()->bzero, 0);
    EXPECT_EQ(l.img->data[0], 0);
    EXPECT_EQ(l.img->data[1], 0);
    EXPECT_EQ(l.img->data[2], 1);
    EXPECT_EQ(l.img->data[3], 2);
    doInvertImage = 0;
}

TEST(FitsReader, EndCardAnywhereStillConsumesOneBlock)
{
    InputHistoStretch = 0;
    std::vector<std::string> cards = BasicCards(16, 2, 2, 32768);  // 6 cards
    cards.push_back(RawCard("COMMENT ok"));
    cards.push_back(RawCard("HISTORY x"));
    cards.push_back(RawCard("OBSERVER= 'me'"));
    cards.push_back(RawCard("END"));  // the 10th card
    // Cards after END are kept but not interpreted.
    cards.push_back(Card("BITPIX", "-32"));
    Loaded l;
    LoadBytes(HeaderBlocks(cards) + lk::PadToBlock(Physical16({0, 0, 50000, 50001})), &l);
    EXPECT_EQ(l.img->depth, 16);
    // File row 0 holds two zeros and lands in buffer row 1. Had the data been read straight after
    // the END card, these pixels would hold the text of the next card instead.
    EXPECT_EQ(l.px16()[2], 0);
    EXPECT_EQ(l.px16()[3], 0);
    EXPECT_EQ(l.px16()[0], 0);  // cleared: was 50000 (file row 1 -> buffer row 0)
}

TEST(FitsReader, HeaderWithoutEndTakesTheFirstBlockWhenBinaryFollows)
{
    InputHistoStretch = 0;
    // Six cards and blank fill make one block. With no END to stop at, the reader has to judge
    // from what follows that the header is over.
    std::string header = HeaderBlocks(BasicCards(16, 2, 2, 32768));  // no END
    std::string data = Physical16({50000, 50001, 50002, 50003});     // binary bytes
    Loaded l;
    LoadBytes(header + lk::PadToBlock(data), &l);
    // File row 0 lands here. The right values at this place show that the data was taken from byte
    // 2880 on; 50002 and 50003 fall on the two cleared pixels.
    EXPECT_EQ(l.px16()[2], 50000);
    EXPECT_EQ(l.px16()[3], 50001);
}

TEST(FitsReader, MultiBlockHeaderOf143Cards)
{
    InputHistoStretch = 0;
    std::vector<std::string> cards = BasicCards(16, 4, 2, 32768);
    // Fills up to 142 cards, so that BSCALE is card 143 and END card 144, the last one of block 4
    // (4 x 36). No blank card follows END.
    for (int i = 0; (int)cards.size() < 142; i++)
        cards.push_back(Card("HIERARCH" + std::to_string(i % 10), "'capture card'"));
    cards.push_back(Card("BSCALE", "1.5"));  // interpreted although in block 4
    cards.push_back(RawCard("END"));
    ASSERT_EQ(cards.size(), 144u);
    std::string header = HeaderBlocks(cards);
    ASSERT_EQ(header.size(), 4u * 2880);
    std::vector<int> values = {40000, 40001, 40002, 40003, 41000, 41001, 41002, 41003};
    Loaded l;
    LoadBytes(header + lk::PadToBlock(Physical16(values)), &l);
    EXPECT_EQ(l.img->width, 4);
    EXPECT_EQ(l.info()->bscale, 1.5);
    // The samples are not multiplied by BSCALE: 40000 stays 40000 although the card says 1.5.
    // Buffer row 0 is the second file row with its first two pixels cleared.
    std::vector<int> want = {0, 0, 41002, 41003, 40000, 40001, 40002, 40003};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(l.px16()[i], want[i]) << i;
}

TEST(FitsReader, ContinuationBlockCardsAreCheckedToo)
{
    std::vector<std::string> cards = BasicCards(16, 2, 2, 32768);
    // Forty cards put the NAXIS card at place 41, past the 36 cards of the first block. It must be
    // refused even though the basic cards before it were accepted.
    while (cards.size() < 40)
        cards.push_back(RawCard("COMMENT filler"));
    cards.push_back(Card("NAXIS", "3"));
    cards.push_back(RawCard("END"));
    lk::RunResult r = LoadInChild(HeaderBlocks(cards) + lk::PadToBlock(Physical16({1, 2, 3, 4})));
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 tests for a prefix. The rest of the message is the remainder of the
    // card, which is of no interest here.
    EXPECT_EQ(r.out.rfind("Tavrin: Unsupported header 'NAXIS = 3", 0), 0u) << r.out;
}

TEST(FitsReader, CardKeywordsAndTimestamp)
{
    InputHistoStretch = 0;
    std::vector<std::string> cards = BasicCards(16, 2, 2, 32768);
    cards.push_back(Card("bitpix", "8"));  // lower case: not BITPIX
    // Keyword and marker are matched without regard to case, and extra blanks before the numbers
    // are allowed. This is unlike bitpix above, which would make the depth 8 if it were
    // recognised.
    cards.push_back(RawCard("comment = '__timestamp'    5/7"));
    // The number ends at the blank, so the trailing text does not disturb the width.
    cards.push_back(Card("NAXIS1", "2 / trailing text"));
    cards.push_back(RawCard("END"));
    Loaded l;
    LoadBytes(HeaderBlocks(cards) + lk::PadToBlock(Physical16({0, 0, 0, 40000})), &l);
    EXPECT_EQ(l.img->depth, 16);
    EXPECT_EQ(l.img->width, 2);
    EXPECT_EQ(l.img->tm_sec, 5u);
    EXPECT_EQ(l.img->tm_tsc, 7u);
}

TEST(FitsReader, WriterTimestampCardReadsBack)
{
    std::vector<std::string> cards = BasicCards(8, 2, 1);
    // 4000000000 does not fit a signed 32-bit integer and the second number is the largest
    // unsigned 64-bit one, so parsing either through a signed type would lose it.
    cards.push_back(RawCard("COMMENT = '__TIMESTAMP' 4000000000/18446744073709551615"));
    cards.push_back(RawCard("END"));
    Loaded l;
    LoadBytes(HeaderBlocks(cards) + lk::PadToBlock("ab"), &l);
    EXPECT_EQ(l.img->tm_sec, 4000000000u);
    EXPECT_EQ(l.img->tm_tsc, 18446744073709551615ull);
}

TEST(FitsReader, NoBitpixGivesAnEmptyImage)
{
    std::vector<std::string> cards = {Card("SIMPLE", "T"), Card("NAXIS", "2"), Card("NAXIS1", "3"),
                                      Card("NAXIS2", "3"), RawCard("END")};
    Loaded l;
    // At depth 0 the 3 x 3 frame needs no data bytes, so the file may end with its header. A
    // 16-bit header without data ends the process instead.
    LoadBytes(HeaderBlocks(cards), &l);
    EXPECT_EQ(l.img->depth, 0);
    EXPECT_NE(l.img->data, nullptr);
}

TEST(FitsReader, FaintDataIsScaledFromEightBits)
{
    InputHistoStretch = 0;
    Loaded l;
    // The highest value is 255, so each pixel is multiplied by 256 and 255 becomes 65280. This
    // happens with the stretch switched off: the two are separate steps.
    LoadBytes(Header16(2, 2) + lk::PadToBlock(Physical16({255, 1, 2, 3})), &l);
    EXPECT_EQ(l.out, "possible 8-bit unsigned data, scaling to 16bpp...\n");
    EXPECT_EQ(l.px16()[2], 255 * 256);
    EXPECT_EQ(l.px16()[3], 1 * 256);
}

TEST(FitsReader, AllZeroFrameDecidesToStretch)
{
    // -1 leaves the decision to the first frame loaded. A highest value of 0 counts as faint and
    // turns the stretch on, and the pixels must still come out as 0.
    InputHistoStretch = -1;
    Loaded l;
    LoadBytes(Header16(2, 2) + lk::PadToBlock(Physical16({0, 0, 0, 0})), &l);
    EXPECT_EQ(l.out, "possible 8-bit unsigned data, scaling to 16bpp...\n");
    EXPECT_EQ(InputHistoStretch, 1);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(l.px16()[i], 0);
}

// The brightest physical value of a frame, and what a pixel of that value becomes.
struct StretchCase {
    int max;
    int want;
};

TEST(FitsReader, StretchOfThePixelEqualToMax)
{
    // Extended precision: max * (65530 / max) lands just below 65530 for some.
    const StretchCase cases[] = {{30000, 65530}, {31999, 65530}, {1000, 65530},
                                 {20000, 65529}, {10000, 65529}, {65280, 65529}};
    for (const auto &c : cases) {
        InputHistoStretch = 1;
        Loaded l;
        // File row 0 gives the two pixels tested, max and max / 2. The second row falls on the
        // cleared pixels, so its values are not examined.
        LoadBytes(Header16(2, 2) + lk::PadToBlock(Physical16({c.max, c.max / 2, 0, c.max})), &l);
        EXPECT_EQ(l.px16()[2], c.want) << c.max;
        // Repeats the calculation in the same order and width: the factor first, then the product,
        // truncated. For an odd maximum the half is already rounded down, 31999 / 2 = 15999.
        // Another order or plain double could differ by one.
        long double f = 65530.0L / c.max;
        EXPECT_EQ(l.px16()[3], static_cast<int>(static_cast<long double>(c.max / 2) * f)) << c.max;
    }
}

TEST(FitsReader, StretchDecisionHoldsForLaterFrames)
{
    // The first frame loaded replaces -1 by 0 or 1, and the frames after it follow that choice
    // whatever their own brightness. A sequence is thus treated alike throughout.
    InputHistoStretch = -1;
    {
        Loaded first;
        LoadBytes(Header16(2, 2) + lk::PadToBlock(Physical16({0, 0, 20000, 100})), &first);
        EXPECT_EQ(InputHistoStretch, 1);
        EXPECT_EQ(first.px16()[0], 0);
        EXPECT_EQ(first.px16()[1], 0);
    }
    Loaded later;
    // At 60000 this frame is brighter than the 40000 that decides against stretching below, yet it
    // is stretched: the earlier decision stands. 30000 becomes about 32765.
    LoadBytes(Header16(2, 2) + lk::PadToBlock(Physical16({60000, 30000, 0, 0})), &later);
    EXPECT_EQ(later.px16()[2], static_cast<int>(60000 * (65530.0L / 60000)));
    EXPECT_EQ(later.px16()[3], static_cast<int>(30000 * (65530.0L / 60000)));

    InputHistoStretch = -1;
    Loaded bright;
    // The 40000 lies in the second file row and lands on pixel 0, which is cleared. It still
    // decides the outcome, so the highest value has to be found before the clearing; otherwise
    // this would pass for an all-zero frame and turn the stretch on.
    LoadBytes(Header16(2, 2) + lk::PadToBlock(Physical16({0, 0, 40000, 100})), &bright);
    EXPECT_EQ(InputHistoStretch, 0);
    Loaded next;
    LoadBytes(Header16(2, 2) + lk::PadToBlock(Physical16({20000, 300, 0, 0})), &next);
    // A frame of this brightness turned the stretch on above. Here the decision is 0 and the value
    // stays as it is.
    EXPECT_EQ(next.px16()[2], 20000);
}

// One scaling card and its fate. When the value is refused, message is the whole output, not just
// its beginning.
struct RangeCase {
    const char *keyword;
    const char *value;
    bool accepted;
    const char *message;  // printed when refused
};

TEST(FitsReader, ScalingCardRanges)
{
    // The limits themselves are accepted. 32768.9 passes while 32769 does not, because the
    // fraction is dropped before the comparison. nan needs care, as every ordered comparison with
    // it is false. 1e300 fits no int and is reported as the lowest one.
    const RangeCase cases[] = {
        {"BSCALE", "0.99", true, ""},
        {"BSCALE", "2.0", true, ""},
        {"BSCALE", "0.98", false, "FITS: BSCALE of 0.980000 is out of accepted range\n"},
        {"BSCALE", "2.01", false, "FITS: BSCALE of 2.010000 is out of accepted range\n"},
        {"BSCALE", "nan", false, "FITS: BSCALE of nan is out of accepted range\n"},
        {"BZERO", "32768", true, ""},
        {"BZERO", "32768.9", true, ""},
        {"BZERO", "-1", false, "FITS: BZERO value of -1 out of accepted range\n"},
        {"BZERO", "32769", false, "FITS: BZERO value of 32769 out of accepted range\n"},
        {"BZERO", "1e300", false, "FITS: BZERO value of -2147483648 out of accepted range\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> cards = BasicCards(16, 2, 1);
        cards.push_back(Card(c.keyword, c.value));
        cards.push_back(RawCard("END"));
        // The folder belongs to this process: a child that ends through the
        // fatal path runs no destructor.
        lk::TempDir dir;
        lk::WriteFile(dir / "f.fit", HeaderBlocks(cards) + lk::PadToBlock(Physical16({0, 40000})));
        // A refused value ends the process, so each case gets a child of its own. Reaching the
        // printf is what counts as accepted.
        lk::RunResult r = lk::InChild([&] {
            InputHistoStretch = 0;
            Image *img = LoadImage((dir / "f.fit").c_str(), nullptr);
            FitsInfo *fi = static_cast<FitsInfo *>(img->info);
            printf("bscale=%g bzero-card-ok\n", fi->bscale);
            DestroyImage(img);
        });
        if (c.accepted) {
            EXPECT_EQ(r.status, 0) << c.keyword << " " << c.value << ": " << r.out;
        } else {
            EXPECT_EQ(r.status, 1) << c.keyword << " " << c.value;
            EXPECT_EQ(r.out, c.message);
        }
    }
}

TEST(FitsReader, BzeroFractionIsDropped)
{
    std::vector<std::string> cards = BasicCards(16, 3, 1);
    cards.push_back(Card("BZERO", "32768.9"));
    cards.push_back(RawCard("END"));
    InputHistoStretch = 0;
    Loaded l;
    // Pixel 2 is the first that is not cleared, hence a width of 3. The stored -31768 plus 32768
    // gives 1000; rounding BZERO up would give 1001.
    LoadBytes(HeaderBlocks(cards) + lk::PadToBlock(Samples16({0, 0, 1000 - 32768})), &l);
    EXPECT_EQ(l.px16()[2], 1000);
    EXPECT_EQ(l.info()->bzero, 32768);
}

// A message ending in a newline must equal the whole output. One without it is only the beginning,
// used where the text goes on with a path that changes from run to run. The message is a bare
// pointer, so the string behind it must outlive the case.
struct FaultCase {
    const char *what;
    std::string file;
    const char *message;
};

TEST(FitsReader, FaultsEndTheProcessWithOneMessage)
{
    std::string good = Header16(2, 2);
    std::string naxis3 = Card("NAXIS", "3 / three axes");
    // The value text runs from the number to the end of the card.
    std::string naxis3_message = "Tavrin: Unsupported header 'NAXIS = " + naxis3.substr(naxis3.find('3')) + "'\n";
    // Control bytes in the value are shown escaped; the rest as it stands.
    const std::string noisy = "NAXIS   = 3 \x1b[2J\x07";
    std::string noisy_message =
        "Tavrin: Unsupported header 'NAXIS = 3 \\x1b[2J\\x07" + std::string(80 - noisy.size(), ' ') + "'\n";
    std::vector<FaultCase> cases = {
        {"short header", good.substr(0, 80 * 4 + 5), "Tavrin: Short read on header line 5\n"},
        {"empty file", "", "Tavrin: Short read on header line 1\n"},
        {"SIMPLE F", HeaderBlocks({Card("SIMPLE", "F"), RawCard("END")}),
         "Tavrin: Only handle SIMPLE format\n"},
        {"BITPIX -32", HeaderBlocks({Card("SIMPLE", "T"), Card("BITPIX", "-32"), RawCard("END")}),
         "FITS error: depth -32 not understood\n"},
        {"NAXIS 3", HeaderBlocks({Card("SIMPLE", "T"), naxis3, RawCard("END")}),
         naxis3_message.c_str()},
        {"NAXIS with control bytes", HeaderBlocks({Card("SIMPLE", "T"), RawCard(noisy), RawCard("END")}),
         noisy_message.c_str()},
        {"short data", good + Physical16({1, 2, 3}),
         "Error in reading data, only read 6 bytes of 8\n"},
        {"no data", good, "Error in reading data, only read 0 bytes of 8\n"},
        {"negative width", HeaderBlocks({Card("BITPIX", "16"), Card("NAXIS1", "-4"), Card("NAXIS2", "2"), RawCard("END")}),
         "FITS: image size -4 x 2 at 16 bits in '"},
        {"huge size", HeaderBlocks({Card("BITPIX", "16"), Card("NAXIS1", "50000"), Card("NAXIS2", "50000"), RawCard("END")}),
         "FITS: image size 50000 x 50000 at 16 bits in '"},
    };
    for (const auto &c : cases) {
        lk::RunResult r = LoadInChild(c.file);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out.rfind(c.message, 0), 0u) << c.what << ": " << r.out;
        if (std::string(c.message).back() == '\n')
            EXPECT_EQ(r.out, c.message) << c.what;
        else
            EXPECT_NE(r.out.find("bad.fit' is not supported\n"), std::string::npos) << r.out;
    }
}

TEST(FitsReader, DataUnitFillIsSkipped)
{
    // 2500 x 1 at 16 bits: 5000 bytes of data, then 760 bytes of fill.
    lk::TempDir dir;
    // 5000 + 760 = 5760 bytes, two whole blocks. The word after them stands for whatever follows
    // the data unit; the position must stop right before it.
    std::string path = dir / "f.fit";
    std::vector<int> values(2500, 40000);
    lk::WriteFile(path, Header16(2500, 1) + Physical16(values) + std::string(760, '\0') + "NEXT");
    InputHistoStretch = 0;
    FILE *f = fopen(path.c_str(), "rb");
    Image *img = CreateImage();
    img->type = IMAGE_FITS;
    // The header has to be read first: it gives the size and depth from which the data length
    // follows, and it leaves the file at the start of the data.
    ASSERT_EQ(load_fits_header(f, img), 1);
    EXPECT_EQ(ftell(f), 2880);
    // Flag 1 reads the pixels, and the fill after them is passed over as well.
    ASSERT_EQ(load_fits_data(f, img, 1), 1);
    EXPECT_EQ(ftell(f), 2880 + 5000 + 760);
    DestroyImage(img);

    // Skipping the pixels ends at the same place, with no buffer.
    rewind(f);
    img = CreateImage();
    img->type = IMAGE_FITS;
    load_fits_header(f, img);
    ASSERT_EQ(load_fits_data(f, img, 2), 1);
    EXPECT_EQ(img->data, nullptr);
    EXPECT_EQ(ftell(f), 2880 + 5000 + 760);
    DestroyImage(img);
    fclose(f);
}

TEST(FitsReader, UnknownFlagsEndTheProcess)
{
    lk::RunResult r = lk::InChild([] {
        Image *img = CreateImage();
        img->type = IMAGE_FITS;
        // Lives on the stack, which is enough because the process ends inside the call and nothing
        // releases the image.
        FitsInfo fi = {0, 1.0, nullptr};
        img->info = &fi;
        load_fits_data(stdin, img, 3);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "load_fits_data: Unknown flags value 3\n");
}

TEST(InvertImage, SwapsRowsForEachDepth)
{
    for (int depth : {8, 16, 24}) {
        int bpp = depth / 8;
        Image *img = CreateImage();
        img->width = 2;
        img->height = 3;
        img->depth = depth;
        img->data = static_cast<unsigned char *>(Malloc(6 * bpp));
        // Each byte holds its own index, so a moved byte tells where it came from. At 24 bits a
        // row has 6 bytes and byte 0 becomes 12, the start of row 2. Comparing bytes also shows
        // that the order inside a row is kept.
        for (int i = 0; i < 6 * bpp; i++)
            img->data[i] = static_cast<unsigned char>(i);
        EXPECT_EQ(InvertImage(img), 1);
        for (int b = 0; b < 2 * bpp; b++) {
            EXPECT_EQ(img->data[b], 4 * bpp + b) << depth;
            EXPECT_EQ(img->data[2 * bpp + b], 2 * bpp + b) << depth;  // middle row stays
            EXPECT_EQ(img->data[4 * bpp + b], b) << depth;
        }
        DestroyImage(img);
    }
}

}  // namespace
