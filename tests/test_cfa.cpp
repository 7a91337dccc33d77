// The colour pattern of a frame: its names, the cards that give it, the
// offsets that shift it, and the channel of a pixel from the first stored
// pixel and from the top row of a loaded buffer.
#include <string>
#include <vector>

#include "fileio/cfa.h"
#include "fileio/frame.h"
#include "tests/support/fits_cards.h"
#include "test_support.h"

namespace {

// The channels of the 2 x 2 cell from the first stored pixel, as letters:
// row 0 then row 1.
std::string Cell(int pattern)
{
    // Rows form the outer loop, so the letters come out in the order a pattern name spells its
    // cell: both pixels of row 0, then both of row 1.
    std::string s;
    const char letters[] = "RGB";
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++) {
            int c = cfa_channel(pattern, static_cast<size_t>(x), static_cast<size_t>(y));
            // A negative channel means no colour and becomes '-', which also keeps it from
            // indexing the letters. The others index "RGB" directly, so red has to be 0, green 1
            // and blue 2.
            s += c < 0 ? '-' : letters[c];
        }
    return s;
}

struct CardsResult {
    int ok;
    int pattern;
    std::string why;
};

// Joins the cards without separators and passes their number, not a byte count, so each string has
// to be a full 80-byte FITS card; a short one would displace those after it.
CardsResult FromCards(const std::vector<std::string> &cards)
{
    std::string joined;
    for (const auto &c : cards)
        joined += c;
    // A refused call must leave the pattern as it was, which the refused cases see as -7.
    CardsResult r = {0, -7, ""};
    // Starts with a text so that a successful call has to clear it: the accepted cases expect an
    // empty reason.
    char why[200] = "unset";
    r.ok = cfa_from_cards(joined.data(), static_cast<int>(cards.size()), &r.pattern, why, sizeof why);
    r.why = why;
    return r;
}

TEST(Cfa, NamesParseInAnyCaseAndNothingElse)
{
    struct Case {
        const char *text;
        int ok, pattern;
    } cases[] = {
        {"RGGB", 1, CFA_RGGB}, {"bggr", 1, CFA_BGGR}, {"GrBg", 1, CFA_GRBG}, {"GBRG", 1, CFA_GBRG},
        {"none", 1, CFA_NONE}, {"NONE", 1, CFA_NONE}, {"RGB", 0, -1},        {"RGGBX", 0, -1},
        {"", 0, -1},           {"CYGM", 0, -1},       {" RGGB", 0, -1},
    };
    for (const Case &c : cases) {
        // Set afresh for each name because the refused ones expect -1 back: a failed parse must
        // not write its result. " RGGB" and "RGGBX" show that the whole text has to match.
        int p = -1;
        EXPECT_EQ(cfa_parse(c.text, &p), c.ok) << c.text;
        EXPECT_EQ(p, c.pattern) << c.text;
    }
    int p = -1;
    EXPECT_EQ(cfa_parse(nullptr, &p), 0);
    EXPECT_STREQ(cfa_name(CFA_GRBG), "GRBG");
    EXPECT_STREQ(cfa_name(CFA_NONE), "NONE");
    // A number that names no pattern gives a null pointer, so a caller must check before printing
    // it.
    EXPECT_EQ(cfa_name(99), nullptr);
}

TEST(Cfa, EachPatternNamesItsCellFromTheFirstStoredPixel)
{
    EXPECT_EQ(Cell(CFA_RGGB), "RGGB");
    EXPECT_EQ(Cell(CFA_BGGR), "BGGR");
    EXPECT_EQ(Cell(CFA_GRBG), "GRBG");
    EXPECT_EQ(Cell(CFA_GBRG), "GBRG");
    EXPECT_EQ(Cell(CFA_NONE), "----");
    // The cell repeats: far pixels take the channel of their parity.
    EXPECT_EQ(cfa_channel(CFA_RGGB, 9575, 6387), CFA_BLUE);
    // Both coordinates are even, which is place (0, 0) of the cell, red in RGGB; the odd pair
    // above is place (1, 1), blue.
    EXPECT_EQ(cfa_channel(CFA_RGGB, 9574, 6386), CFA_RED);
}

// Only the parity of an offset matters. RGGB has rows RG and GB; starting one column later they
// read GR and BG, hence GRBG. For BGGR, -3 and 7 are both odd and move the start to the opposite
// corner, which gives RGGB.
TEST(Cfa, OffsetsShiftThePattern)
{
    struct Case {
        int pattern;
        long dx, dy;
        int shifted;
    } cases[] = {
        {CFA_RGGB, 0, 0, CFA_RGGB},  {CFA_RGGB, 1, 0, CFA_GRBG}, {CFA_RGGB, 0, 1, CFA_GBRG},
        {CFA_RGGB, 1, 1, CFA_BGGR},  {CFA_GRBG, 1, 0, CFA_RGGB}, {CFA_GBRG, 1, 1, CFA_GRBG},
        {CFA_RGGB, -1, 0, CFA_GRBG}, {CFA_RGGB, 2, 4, CFA_RGGB}, {CFA_BGGR, -3, 7, CFA_RGGB},
        {CFA_NONE, 1, 1, CFA_NONE},
    };
    // The check below adds 8 to each source coordinate: that keeps it from going negative (the
    // lowest offset, -3, gives 5 at pixel 0), and being even it leaves the place in the cell
    // unchanged.
    for (const Case &c : cases) {
        const int got = cfa_shifted(c.pattern, c.dx, c.dy);
        EXPECT_EQ(got, c.shifted) << cfa_name(c.pattern) << " " << c.dx << " " << c.dy;
        // The defining property: pixel (x, y) sees what (x + dx, y + dy) saw.
        for (size_t y = 0; y < 4 && c.pattern != CFA_NONE; y++)
            for (size_t x = 0; x < 4; x++)
                EXPECT_EQ(cfa_channel(got, x, y),
                          cfa_channel(c.pattern, static_cast<size_t>(static_cast<long>(x) + c.dx + 8),
                                      static_cast<size_t>(static_cast<long>(y) + c.dy + 8)));
    }
}

TEST(Cfa, CardsGiveThePattern)
{
    using lk::Card;
    using lk::RawCard;
    // Each row gives the cards and the exact outcome. Offsets are already applied in the expected
    // pattern: BGGR with YBAYROFF 1 starts at its second row, GR, and so is GRBG. Refused rows
    // expect the -7 and the literal reason, where a control byte appears as the four characters
    // \x01.
    struct Case {
        const char *what;
        std::vector<std::string> cards;
        int ok, pattern;
        const char *why;
    } cases[] = {
        {"no cards", {}, 1, CFA_NONE, ""},
        {"no BAYERPAT", {Card("EXPTIME", "30.0"), Card("XBAYROFF", "1")}, 1, CFA_NONE, ""},
        {"RGGB", {Card("BAYERPAT", "'RGGB    '")}, 1, CFA_RGGB, ""},
        {"lower case, comment", {RawCard("BAYERPAT= 'gbrg'               / Bayer pattern")}, 1, CFA_GBRG, ""},
        {"NONE", {Card("BAYERPAT", "'NONE'"), Card("XBAYROFF", "1")}, 1, CFA_NONE, ""},
        {"unquoted", {RawCard("BAYERPAT= RGGB")}, 1, CFA_RGGB, ""},
        {"x offset", {Card("BAYERPAT", "'RGGB'"), Card("XBAYROFF", "1"), Card("YBAYROFF", "0")}, 1, CFA_GRBG, ""},
        {"offsets before the pattern", {Card("YBAYROFF", "1"), Card("XBAYROFF", "1"), Card("BAYERPAT", "'RGGB'")},
         1, CFA_BGGR, ""},
        {"offset as a real", {Card("BAYERPAT", "'BGGR'"), Card("YBAYROFF", "1.0")}, 1, CFA_GRBG, ""},
        {"negative offset", {Card("BAYERPAT", "'BGGR'"), Card("XBAYROFF", "-1")}, 1, CFA_GBRG, ""},
        {"first card counts", {Card("BAYERPAT", "'GRBG'"), Card("BAYERPAT", "'RGGB'")}, 1, CFA_GRBG, ""},
        {"after END", {RawCard("END"), Card("BAYERPAT", "'RGGB'")}, 1, CFA_NONE, ""},
        {"a comment card", {RawCard("COMMENT BAYERPAT= 'RGGB'")}, 1, CFA_NONE, ""},
        {"unknown pattern", {Card("BAYERPAT", "'CYGM'")}, 0, -7,
         "BAYERPAT 'CYGM' is not a colour pattern (RGGB, BGGR, GRBG, GBRG or NONE)"},
        {"logical", {Card("BAYERPAT", "T")}, 0, -7,
         "BAYERPAT 'T' is not a colour pattern (RGGB, BGGR, GRBG, GBRG or NONE)"},
        {"half a pixel", {Card("BAYERPAT", "'RGGB'"), Card("XBAYROFF", "0.5")}, 0, -7,
         "XBAYROFF '0.5' is not a whole number of pixels"},
        {"quoted offset", {Card("BAYERPAT", "'RGGB'"), Card("YBAYROFF", "'1'")}, 0, -7,
         "YBAYROFF '1' is not a whole number of pixels"},
        {"empty offset", {Card("BAYERPAT", "'RGGB'"), RawCard("XBAYROFF= ")}, 0, -7,
         "XBAYROFF '' is not a whole number of pixels"},
        {"control byte", {RawCard(std::string("BAYERPAT= 'RG\x01GB'"))}, 0, -7,
         "BAYERPAT 'RG\\x01GB' is not a colour pattern (RGGB, BGGR, GRBG, GBRG or NONE)"},
    };
    for (const Case &c : cases) {
        const CardsResult r = FromCards(c.cards);
        EXPECT_EQ(r.ok, c.ok) << c.what;
        EXPECT_EQ(r.pattern, c.pattern) << c.what;
        EXPECT_EQ(r.why, c.why) << c.what;
    }
}

TEST(Cfa, TopDownBufferSeesTheStoredPattern)
{
    // A frame of w x h in a buffer that holds the top row (the last stored)
    // first: buffer row r is stored row h - 1 - r.
    for (int pattern : {CFA_RGGB, CFA_BGGR, CFA_GRBG, CFA_GBRG})
        for (size_t h : {1, 2, 5, 6}) {
            // An even height swaps the two rows of the cell, an odd one leaves them, so the
            // heights cover both parities and the single row.
            const int top = cfa_top_down(pattern, h);
            for (size_t r = 0; r < h; r++)
                for (size_t x = 0; x < 3; x++)
                    EXPECT_EQ(cfa_channel(top, x, r), cfa_channel(pattern, x, h - 1 - r))
                        << cfa_name(pattern) << " height " << h;
        }
    // With 4 rows the buffer starts at stored row 3, an odd one, so GB comes before RG. With 3
    // rows it starts at stored row 2 and the pattern stays.
    EXPECT_EQ(cfa_top_down(CFA_RGGB, 4), CFA_GBRG);
    EXPECT_EQ(cfa_top_down(CFA_RGGB, 3), CFA_RGGB);
    EXPECT_EQ(cfa_top_down(CFA_NONE, 4), CFA_NONE);
}

TEST(Cfa, FrameDescriptorCarriesTheCards)
{
    using lk::Card;
    // The descriptor keeps the name and the raw offsets apart, so -3 stays -3; cfa_of_frame
    // combines them. The name is upper case, and empty both for NONE and for a name that is not a
    // pattern.
    struct Case {
        std::vector<std::string> cards;
        const char *name;
        int x, y, ok, pattern;
    } cases[] = {
        {{}, "", 0, 0, 1, CFA_NONE},
        {{Card("BAYERPAT", "'rggb'"), Card("XBAYROFF", "1")}, "RGGB", 1, 0, 1, CFA_GRBG},
        {{Card("BAYERPAT", "'BGGR'"), Card("YBAYROFF", "-3")}, "BGGR", 0, -3, 1, CFA_GRBG},
        {{Card("BAYERPAT", "'NONE'")}, "", 0, 0, 1, CFA_NONE},
        {{Card("BAYERPAT", "'XYZW'")}, "", 0, 0, 0, -1},
    };
    for (const Case &c : cases) {
        lk::TempDir dir;
        std::vector<std::string> cards = lk::BasicCards(16, 4, 2, 32768);
        // The extra cards go in before END, since cards after it do not count.
        cards.insert(cards.end(), c.cards.begin(), c.cards.end());
        cards.push_back(lk::RawCard("END"));
        lk::WriteFile(dir / "f.fit", lk::HeaderBlocks(cards) + lk::PadToBlock(lk::Samples16(std::vector<int>(8, 0))));
        char why[200];
        // A bad BAYERPAT does not stop the frame from opening; the refusal comes from
        // cfa_of_frame, which then leaves p at -1.
        FrameInfo *f = frame_open((dir / "f.fit").c_str(), nullptr, why, sizeof why);
        ASSERT_NE(f, nullptr) << why;
        EXPECT_STREQ(f->cfa_pattern, c.name);
        EXPECT_EQ(f->cfa_x_offset, c.x);
        EXPECT_EQ(f->cfa_y_offset, c.y);
        int p = -1;
        EXPECT_EQ(cfa_of_frame(f, &p, why, sizeof why), c.ok) << c.name;
        EXPECT_EQ(p, c.pattern) << c.name;
        frame_close(f);
    }
}

}  // namespace
