// Headers that carry another header's cards: which cards are carried, the
// header of several blocks, and what fitsverify, astropy and our own reader
// make of the files.
#include <sstream>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "globals/globals.h"
#include "test_support.h"
#include "util/util.h"

namespace {

using Cards = std::vector<std::string>;

// Cards lie end to end with no separator. Card i starts at byte 80 * i only while every card is
// exactly 80 characters; Split relies on the same stride.
std::string Joined(const Cards &cards)
{
    std::string s;
    for (const auto &c : cards)
        s += c;
    return s;
}

// Undoes Joined. Each string is built from a pointer and a length because the cards carry no
// terminator. With n at 0 the pointer is never used, so it may be null.
Cards Split(const char *cards, int n)
{
    Cards out;
    for (int i = 0; i < n; i++)
        out.emplace_back(cards + 80 * i, 80);
    return out;
}

// The expectation on the call does not stop the test, so n starts at -1: if the call leaves it
// alone, Split returns an empty list instead of reading through an unset pointer.
Cards Selected(const Cards &in)
{
    std::string joined = Joined(in);
    char *out = nullptr;
    int n = -1;
    EXPECT_EQ(select_carried_cards(joined.data(), static_cast<int>(in.size()), &out, &n), 1);
    Cards got = Split(out, n);
    free(out);
    return got;
}

// The header bytes a writer call puts in a file.
template <typename Write>
std::string Written(Write write)
{
    // The file size is taken from the stream position after the call, so the writer has to leave
    // the stream at the end of what it wrote.
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(write(f), 1);
    std::string bytes(static_cast<size_t>(ftell(f)), '\0');
    rewind(f);
    EXPECT_EQ(fread(&bytes[0], 1, bytes.size(), f), bytes.size());
    fclose(f);
    return bytes;
}

// Builds a 16-bit frame whose pixels rise by 37 from 1000, so neighbours differ; a 5 x 3 frame
// ends at 1000 + 37 * 14 = 1518. The caller destroys the image.
Image *Frame(int w, int h, uint32_t sec, uint64_t tsc)
{
    unsigned char *px = static_cast<unsigned char *>(ZeroMalloc(w * h * 2));
    for (int i = 0; i < w * h; i++)
        reinterpret_cast<uint16_t *>(px)[i] = static_cast<uint16_t>(1000 + 37 * i);
    Image *img = CreateFitsImage("out.fit", w, h, 16, px, -1, -1);
    img->tm_sec = sec;
    img->tm_tsc = tsc;
    return img;
}

TEST(FitsCards, WithoutExtraCardsTheHeaderIsTheWritersOwn)
{
    // Both kinds of header are compared, with the time at zero and with it set; each still fits
    // one block of 2880 bytes.
    for (uint32_t sec : {0u, 1734728400u}) {
        Image *img = Frame(5, 3, sec, sec ? 77 : 0);
        std::string plain = Written([&](FILE *f) { return write_fits_header(f, img); });
        std::string cards = Written([&](FILE *f) { return write_fits_header_cards(f, img, nullptr, 0); });
        EXPECT_EQ(cards, plain) << sec;
        EXPECT_EQ(cards.size(), 2880u);
        DestroyImage(img);
    }
}

TEST(FitsCards, ExtraCardsFollowTheWritersAndRunOverBlocks)
{
    // With the timestamp the writer has 10 cards: 25 extra cards and END fill
    // one block exactly, 26 need a second.
    struct Case {
        // Sizes follow from (10 + extra + 1 for END) cards of 80 bytes, rounded up to blocks of 36
        // cards: 61 extra cards make 72, exactly two blocks, and 62 make 73, so a third block
        // starts.
        int extra;
        size_t bytes;
    } cases[] = {{1, 2880}, {25, 2880}, {26, 5760}, {61, 5760}, {62, 8640}};
    for (const Case &c : cases) {
        Image *img = Frame(4, 4, 5, 6);
        Cards extra;
        for (int i = 0; i < c.extra; i++)
            extra.push_back(lk::Card("KEY" + std::to_string(i), std::to_string(i)));
        std::string joined = Joined(extra);
        std::string h = Written(
            [&](FILE *f) { return write_fits_header_cards(f, img, joined.data(), c.extra); });
        ASSERT_EQ(h.size(), c.bytes) << c.extra;
        // The first 800 bytes are the writer's 10 cards. Cutting there leaves out the END of the
        // plain header, which in the longer one comes only after the extra cards.
        std::string own = Written([&](FILE *f) { return write_fits_header(f, img); }).substr(0, 800);
        EXPECT_EQ(h.substr(0, 800), own);
        EXPECT_EQ(h.substr(800, joined.size()), joined);
        EXPECT_EQ(h.substr(800 + joined.size(), 80), lk::RawCard("END"));
        // The search starts just behind END, at 800 + 80 bytes plus the extra cards, and must find
        // nothing but blanks. With 25 extra cards that start is 2880, the end of the string, and
        // the search then also gives npos.
        EXPECT_EQ(h.find_first_not_of(' ', 880 + joined.size()), std::string::npos);
        DestroyImage(img);
    }
}

TEST(FitsCards, CardsThatWouldChangeTheHeaderAreRefused)
{
    Image *img = Frame(4, 4, 0, 0);
    // One card for each kind of harm: a second BZERO or BSCALE, the latter without the usual
    // column layout, an END that would close the header early, a second timestamp, and a tab,
    // which is not printable card text.
    for (std::string bad : {lk::Card("BZERO", "0"), lk::RawCard("BSCALE=2"), lk::RawCard("END"),
                            lk::RawCard("COMMENT = '__TIMESTAMP' 1/2"), lk::RawCard("EXPTIME = 1\t")}) {
        // The child's exit status carries two checks: the call returned 0, and the stream is still
        // at 0, so nothing was written before the refusal. The message has to name the card,
        // counted from 1.
        lk::RunResult r = lk::InChild([&] {
            FILE *f = tmpfile();
            _exit(write_fits_header_cards(f, img, bad.data(), 1) == 0 && ftell(f) == 0 ? 0 : 1);
        });
        EXPECT_EQ(r.status, 0) << bad;
        EXPECT_NE(r.out.find("card 1"), std::string::npos) << r.out;
    }
    DestroyImage(img);
}

TEST(FitsCards, SelectionKeepsCaptureCardsAndDropsTheWritersOwn)
{
    // The rows form one header in this order, so a card's fate may depend on its place: GAIN is
    // dropped only because END precedes it. CHECKSUM and DATASUM describe the bytes of the old
    // file and would not hold for a new one.
    struct Row {
        std::string card;
        bool carried;
    } rows[] = {
        {lk::Card("SIMPLE", "T"), false},
        {lk::Card("BITPIX", "16"), false},
        {lk::Card("NAXIS", "2"), false},
        {lk::Card("NAXIS1", "4"), false},
        {lk::Card("NAXIS2", "4"), false},
        {lk::Card("EXPTIME", "120."), true},
        {lk::Card("BZERO", "32768"), false},
        {lk::RawCard("BZERO=32768"), false},  // the reader would take it
        {lk::Card("BSCALE", "1"), false},
        {lk::Card("DATAMIN", "0"), false},
        {lk::Card("DATAMAX", "65535"), false},
        {lk::Card("CHECKSUM", "'hcHjjc9ghcEghc9g'"), false},
        {lk::Card("DATASUM", "'1234'"), false},
        {lk::RawCard("COMMENT = '__TIMESTAMP' 1734728400/123"), false},
        {lk::RawCard("comment = '__timestamp' 5/7"), false},
        {lk::RawCard("COMMENT taken at dusk"), true},
        {lk::Card("DATE-OBS", "'2026-12-19T21:04:11'"), true},
        {lk::RawCard(""), false},
        {lk::RawCard("FILTER  = 'L\x01'"), false},
        {lk::Card("FILTER", "'Lum'"), true},
        {lk::RawCard("HISTORY dark subtracted"), true},
        {lk::Card("CCD-TEMP", "-10.2"), true},
        {lk::RawCard("END"), false},
        {lk::Card("GAIN", "100"), false},  // after END: not part of the header
    };
    // Input and expectation are filled from the same rows in one pass, so the comparison also
    // proves that carried cards keep their order and their exact text.
    Cards in, want;
    for (const Row &r : rows) {
        in.push_back(r.card);
        if (r.carried)
            want.push_back(r.card);
    }
    EXPECT_EQ(Selected(in), want);
}

// A file's header as read_fits_cards takes it, with the stream put back.
Cards ReadCards(const std::string &bytes, int *status)
{
    FILE *f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    // These starting values cover the refused file: if the call sets nothing, Split returns no
    // cards and free of a null pointer does nothing.
    char *cards = nullptr;
    int n = 0;
    *status = read_fits_cards(f, &cards, &n);
    // Checked for refused headers too: the caller gets the stream back where it was, whatever the
    // outcome.
    EXPECT_EQ(ftell(f), 0);
    Cards got = Split(cards, n);
    free(cards);
    fclose(f);
    return got;
}

TEST(FitsCards, ReadingCardsFollowsTheReadersHeaderRule)
{
    Cards basic = lk::BasicCards(16, 2, 2, 32768);
    Cards capture = basic;
    for (int i = 0; i < 40; i++)
        capture.push_back(lk::Card("NOTE" + std::to_string(i), std::to_string(i)));
    // 36 cards of 80 bytes fill one block of 2880. The 40 NOTE cards alone are more than that, so
    // the END added to this header falls behind the first block.
    Cards first_block(capture.begin(), capture.begin() + 36);
    std::string data = lk::PadToBlock(lk::Samples16({1, 2, 3, 4}));
    Cards with_end = capture;
    with_end.push_back(lk::RawCard("END"));
    Cards short_end = basic;
    short_end.push_back(lk::RawCard("END"));

    struct Case {
        const char *what;
        std::string bytes;
        int status;
        Cards cards;
    } cases[] = {
        {"END in the first block", lk::HeaderBlocks(short_end) + data, 1, basic},
        {"END in the second block", lk::HeaderBlocks(with_end) + data, 1, capture},
        // Without an END in text blocks the first block alone is the header.
        {"no END at all", lk::HeaderBlocks(capture) + data, 1, first_block},
        {"shorter than a block", std::string(100, ' '), 0, {}},
    };
    for (const Case &c : cases) {
        int status = -1;
        Cards got = ReadCards(c.bytes, &status);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(got, c.cards) << c.what;
    }
}

TEST(FitsCards, HistoryCardsSplitLongTextAndEscapeBytes)
{
    // A card holds "HISTORY " and 72 characters of text. In the long path the text up to
    // "flats-luminance/" takes 66 characters and the file name another 18, which makes 84, so the
    // cut falls after that slash and not inside the name. In the last case the escape would take
    // characters 71 to 74, so the card stops at 70.
    struct Case {
        std::string text;
        Cards cards;
    } cases[] = {
        {"gain map night.map", {lk::RawCard("HISTORY gain map night.map")}},
        {std::string(72, 'a') + "bc", {lk::RawCard("HISTORY " + std::string(72, 'a')), lk::RawCard("HISTORY bc")}},
        {"dark d\nx\xff.fit", {lk::RawCard("HISTORY dark d\\x0ax\\xff.fit")}},
        // A path goes on after a '/' or a space, its folders' names whole.
        {"levelbatch: gain map /data/observatory/2026-12-20/flats-luminance/masterflat-avg.fit",
         {lk::RawCard("HISTORY levelbatch: gain map /data/observatory/2026-12-20/flats-luminance/"),
          lk::RawCard("HISTORY masterflat-avg.fit")}},
        {"levelbatch: dark " + std::string(60, 'd') + " /x", {lk::RawCard("HISTORY levelbatch: dark "),
                                                             lk::RawCard("HISTORY " + std::string(60, 'd') + " /x")}},
        // A name longer than a card, after a folder: cut only where the card is full.
        {"map /" + std::string(80, 'n') + ".fit",
         {lk::RawCard("HISTORY map /"), lk::RawCard("HISTORY " + std::string(72, 'n')),
          lk::RawCard("HISTORY " + std::string(8, 'n') + ".fit")}},
        // An escape is never cut.
        {std::string(70, 'e') + "\xff.fit",
         {lk::RawCard("HISTORY " + std::string(70, 'e')), lk::RawCard("HISTORY \\xff.fit")}},
    };
    for (const Case &c : cases) {
        // Each case gets its own card list, released after Split has copied it; the count comes
        // from the call, so a missing or surplus card fails the comparison as well.
        char *cards = nullptr;
        int n = 0;
        ASSERT_EQ(make_history_cards(c.text.c_str(), &cards, &n), 1);
        EXPECT_EQ(Split(cards, n), c.cards) << c.text;
        free(cards);
    }
}

// ------------------------------------------------ the files other tools see

std::string Script() { return lk::TestDir() + "/fits_astropy.py"; }

// A frame with a capture program's header (more than one block), loaded
// and written back with its cards carried and two HISTORY cards.
struct CarriedFile {
    // Members are initialised in the order they are declared, and path is made from dir, so dir
    // has to stay first.
    lk::TempDir dir;
    std::string path = dir / "out.fit";
    // The selected capture cards followed by the HISTORY cards, in the order they are written to
    // the file.
    Cards carried;
    Image *img = nullptr;
    CarriedFile()
    {
        // The script makes the 9 x 7 capture frame. Checks here are EXPECT because gtest's ASSERT
        // macros cannot be used in a constructor, so a failed step is reported but does not stop
        // the ones after it.
        lk::RunResult r = lk::Run({lk::Python(), Script(), "write-flat", dir / "capture.fit", "9", "7"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The setting is global and an earlier test may have changed it, so it is fixed before the
        // load. It stays at 0 for the later LoadImage of the written file.
        InputHistoStretch = 0;
        img = LoadImage((dir / "capture.fit").c_str(), path.c_str());
        EXPECT_NE(img, nullptr);

        FILE *in = fopen((dir / "capture.fit").c_str(), "rb");
        char *cards = nullptr, *kept = nullptr;
        int n = 0, nkept = 0;
        EXPECT_EQ(read_fits_cards(in, &cards, &n), 1);
        fclose(in);
        EXPECT_EQ(select_carried_cards(cards, n, &kept, &nkept), 1);
        // Split copies the cards, so both lists can be freed straight away.
        carried = Split(kept, nkept);
        free(cards);
        free(kept);
        for (const char *h : {"gain map night-avg.fit", "dark master_dark.fit"}) {
            char *hc = nullptr;
            int nh = 0;
            make_history_cards(h, &hc, &nh);
            for (const auto &c : Split(hc, nh))
                carried.push_back(c);
            free(hc);
        }
        std::string joined = Joined(carried);
        FILE *out = fopen(path.c_str(), "wb");
        // The time is set after the load and before the header is written, because the header
        // carries it. The reading test expects these two numbers back.
        img->tm_sec = 1734728400u;
        img->tm_tsc = 42;
        EXPECT_EQ(write_fits_header_cards(out, img, joined.data(), static_cast<int>(carried.size())), 1);
        // The pixels go directly behind the header on the same stream, and closing it flushes the
        // file before another program opens it by name.
        EXPECT_EQ(write_fits_data(out, img), 1);
        fclose(out);
    }
    ~CarriedFile() { DestroyImage(img); }
};

TEST(FitsCards, CarriedHeaderOfSeveralBlocksPassesFitsverify)
{
    if (!lk::Succeeds("command -v fitsverify"))
        GTEST_SKIP() << "fitsverify is not installed (Debian package fitsverify)";
    CarriedFile file;
    // More than 40 carried cards cannot fit a block of 36, so this guards the point of the test:
    // with a shorter capture header it would no longer cover several blocks. The size check below
    // asks for more than two blocks plus the 126 bytes of pixels.
    EXPECT_GT(file.carried.size(), 40u);
    EXPECT_GT(lk::ReadFile(file.path).size(), 2 * 2880u + 9 * 7 * 2);
    lk::RunResult r = lk::Run({"/bin/sh", "-c", "fitsverify '" + file.path + "'"});
    EXPECT_NE(r.out.find("0 warning(s) and 0 error(s)"), std::string::npos) << r.out << r.err;
}

TEST(FitsCards, AstropyAndOurReaderSeeTheCardsAndThePixels)
{
    if (!lk::HavePythonModule("astropy"))
        GTEST_SKIP() << "astropy is not installed (Debian package python3-astropy)";
    CarriedFile file;
    lk::RunResult r = lk::Run({lk::Python(), Script(), "cards", file.path});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each wanted line is searched with a newline on both sides, so GAIN=100 cannot be satisfied
    // by GAIN=1000 or by the tail of a longer keyword.
    for (const char *want : {"EXPTIME=1.5", "FILTER=Lum", "CCD-TEMP=-10.2", "GAIN=100",
                             "DATE-OBS=2026-12-19T21:04:11.123", "HISTORY=dark master_dark.fit",
                             "HISTORY=gain map night-avg.fit", "BZERO=32768", "NAXIS1=9"})
        EXPECT_NE(r.out.find(std::string("\n") + want + "\n"), std::string::npos) << want << "\n" << r.out;
    // The capture header's own BZERO, BITPIX, ... are not repeated.
    EXPECT_EQ(r.out.find("BZERO="), r.out.rfind("BZERO=")) << r.out;
    // Equal first and last positions mean the keyword does not occur twice.
    EXPECT_EQ(r.out.find("BITPIX="), r.out.rfind("BITPIX=")) << r.out;

    Image *back = LoadImage(file.path.c_str(), nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->width, 9);
    EXPECT_EQ(back->height, 7);
    EXPECT_EQ(back->tm_sec, 1734728400u);
    EXPECT_EQ(back->tm_tsc, 42u);
    // Starts at byte 4, behind pixels 0 and 1 of two bytes each, which are markers and not picture
    // values. That leaves 126 - 4 = 122 bytes to compare.
    EXPECT_EQ(0, memcmp(back->data + 4, file.img->data + 4, 9 * 7 * 2 - 4));
    DestroyImage(back);
}

}  // namespace
