// The frame reader and writer: every sample type and scaling against
// astropy's values, the conversions' rules, the image's place in the file,
// compressed files through CFITSIO, and the refusals.
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fileio/cfitsio/frame_cfitsio.h"
#include "fileio/frame.h"
#include "test_support.h"

namespace {

// Holds one open frame for the length of a scope: the constructor opens it, the destructor closes
// it, and why keeps the reason when either the open or a later read fails. A failed open leaves
// info null, so tests check info before they read. The object owns info, so a copy would close the
// same frame twice; tests build each Frame in place.
struct Frame {
    FrameInfo *info = nullptr;
    char why[512] = "";
    explicit Frame(const std::string &path, int unit = FRAME_UNIT_AS_STORED, int order = FRAME_ROWS_TOP_FIRST)
    {
        FrameOptions o;
        // The defaults go in first, since filling them after the three assignments would undo the
        // caller's unit and order. The backend is null in a build without CFITSIO, and plain files
        // still open then.
        frame_default_options(&o);
        o.unit = unit;
        o.row_order = order;
        o.compressed = frame_cfitsio_backend();
        info = frame_open(path.c_str(), &o, why, sizeof why);
    }
    ~Frame() { frame_close(info); }
    // T and type are given separately and nothing here ties them together: T must have the size of
    // the sample that type names, or the buffer has the wrong length. With FRAME_NATIVE, T must
    // match the file's own samples.
    template <typename T>
    std::vector<T> Read(int type, size_t first = 0, size_t count = SIZE_MAX)
    {
        // SIZE_MAX stands for "through the last row", so first must not exceed the height or the
        // unsigned subtraction wraps. In a frame of 9 rows, first = 3 gives 6 rows.
        if (count == SIZE_MAX)
            count = info->height - first;
        std::vector<T> v(count * info->width);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that has one to return. After a failed read the test goes on with the vector,
        // which started as zeros.
        EXPECT_EQ(frame_read_rows(info, first, count, type, v.data(), why, sizeof why), 1) << why;
        return v;
    }
};

// Gives the reason an open failed, or an empty string when it succeeded, so a file accepted by
// mistake also fails a comparison with an expected reason. The text is copied into the result
// before f is destroyed.
std::string Opened(const std::string &path)
{
    Frame f(path);
    return f.info ? "" : f.why;
}

// A plain FITS file of the given cards and data.
std::string Fits(const std::vector<std::string> &cards, const std::string &data)
{
    // Callers list their cards without END, which is added to a copy here. With empty data the
    // result is a header alone, which some cases put in front of an extension or use as a file
    // with no data unit.
    std::vector<std::string> c = cards;
    c.push_back(lk::RawCard("END"));
    return lk::HeaderBlocks(c) + lk::PadToBlock(data);
}

// FITS keeps the high-order byte first, so the shifts run from 24 down to 0 and give the same
// bytes on any host. 1.0f has the bits 0x3F800000 and becomes 3F 80 00 00.
std::string Be32(const std::vector<uint32_t> &v)
{
    std::string d;
    for (uint32_t x : v)
        for (int s = 24; s >= 0; s -= 8)
            d += static_cast<char>(x >> s & 0xFF);
    return d;
}

// Copies the bit pattern instead of converting the value, so negative zero and not-a-number reach
// the file unchanged.
uint32_t Bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Values of a float frame of 2 x 2 pixels in the file's order (bottom row
// first).
std::string FloatFrame(const std::vector<float> &v, int w = 2, int h = 2)
{
    // The vector must hold w x h values, as its length is not checked against the header. For 2 x
    // 2, the first two values are the bottom row and the last two the top one.
    std::vector<uint32_t> bits;
    for (float f : v)
        bits.push_back(Bits(f));
    return Fits(lk::BasicCards(-32, w, h), Be32(bits));
}

// Each case is one small file with the values expected from it as 16-bit integers and as floats.
// The files list the bottom row first and the expectations the top row first, so stored -1, 0, 1,
// 2 appears as the results of 1, 2, -1, 0.
TEST(Frame, ConversionsFollowTheirRules)
{
    lk::TempDir dir;
    const float nan = std::nanf("");
    struct Case {
        const char *what;
        std::string file;
        int unit;
        // Fractions are cut off, not rounded: a normalised 0.5 becomes 32767.5 in floats and 32767
        // here. Read as stored, the same 0.5 becomes 0 and only 1.0 gives 1.
        std::vector<uint16_t> u16;  // top row first
        std::vector<float> f32;
        // The flag expected after a read. It is 1 only where float samples lie within [0, 1] and
        // scaling was asked for; the same kind of values read as stored leave it 0.
        int normalised;
    } cases[] = {
        // Stored -1, 0, 1, 2 with BSCALE 2, BZERO 10: 8, 10, 12, 14.
        {"scaled 16-bit",
         Fits({lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "16"), lk::Card("NAXIS", "2"), lk::Card("NAXIS1", "2"),
               lk::Card("NAXIS2", "2"), lk::Card("BSCALE", "2.0"), lk::Card("BZERO", "10")},
              lk::Samples16({-1, 0, 1, 2})),
         FRAME_UNIT_SCALED, {12, 14, 8, 10}, {12, 14, 8, 10}, 0},
        // Signed samples keep their sign in floats; 16-bit outputs clamp.
        {"signed 16-bit", Fits(lk::BasicCards(16, 2, 2), lk::Samples16({-5, 7, -32768, 32767})), FRAME_UNIT_SCALED,
         {0, 32767, 0, 7}, {-32768, 32767, -5, 7}, 0},
        {"unsigned 16-bit", Fits(lk::BasicCards(16, 2, 2, 32768), lk::Samples16({-32768, 0, 100, 32767})),
         FRAME_UNIT_SCALED, {32868, 65535, 0, 32768}, {32868, 65535, 0, 32768}, 0},
        // BLANK: 0 in 16-bit outputs, not-a-number in floats.
        {"blank", Fits([] { auto c = lk::BasicCards(16, 2, 2); c.push_back(lk::Card("BLANK", "-1")); return c; }(),
                       lk::Samples16({-1, 3, 4, 5})),
         FRAME_UNIT_AS_STORED, {4, 5, 0, 3}, {4, 5, nan, 3}, 0},
        // Values within [0, 1] are a normalised frame: x 65535 when asked.
        {"normalised", FloatFrame({0.0f, 1.0f, 0.5f, nan}), FRAME_UNIT_SCALED, {32767, 0, 0, 65535},
         {32767.5f, nan, 0.0f, 65535.0f}, 1},
        {"normalised, as stored", FloatFrame({0.0f, 1.0f, 0.5f, 0.25f}), FRAME_UNIT_AS_STORED, {0, 0, 0, 1},
         {0.5f, 0.25f, 0.0f, 1.0f}, 0},
        // One value outside: ADU, truncated and clamped; NaN 0.
        {"ADU", FloatFrame({-3.5f, 1.5f, 70000.0f, nan}), FRAME_UNIT_SCALED, {65535, 0, 0, 1},
         {70000.0f, nan, -3.5f, 1.5f}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "c.fit";
        lk::WriteFile(path, c.file);
        {
            // The inner scope closes this frame before the file is opened again below. Both the
            // 16-bit and the float read are thus the first on a fresh frame, and neither can lean
            // on what the other found out about the unit.
            Frame f(path, c.unit);
            ASSERT_NE(f.info, nullptr) << f.why;
            EXPECT_EQ(f.Read<uint16_t>(FRAME_U16), c.u16);
            EXPECT_EQ(f.info->normalised, c.normalised);
        }
        Frame f(path, c.unit);
        std::vector<float> got = f.Read<float>(FRAME_F32);
        ASSERT_EQ(got.size(), c.f32.size());
        for (size_t i = 0; i < got.size(); i++) {
            // Not-a-number is unequal to itself, so EXPECT_EQ would fail even on a right result.
            if (std::isnan(c.f32[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << i;
            } else {
                EXPECT_EQ(got[i], c.f32[i]) << i;
            }
        }
        EXPECT_EQ(f.info->normalised, c.normalised);
    }
}

// A caller that reads a float frame as stored and decides its unit itself
// gets what the reader gives with FRAME_UNIT_SCALED.
TEST(Frame, ACallersOwnUnitDecisionIsTheReaders)
{
    lk::TempDir dir;
    const float nan = std::nanf("");
    std::vector<float> long_adu(9000, 0.5f);
    // Sample 4500 in rows of 90 is the first of row 50. That single value makes the whole frame
    // ADU, so each 0.5 must stay 0.5; a decision taken from the first rows alone would multiply
    // them by 65535.
    long_adu[4500] = 2.0f;  // outside, in a middle row: past the first run
    // No expected decision is listed: the test only asks that caller and reader agree. The edge
    // values are a negative zero, a not-a-number beside values in range, and 1.0000001f, which is
    // just above 1.
    const std::vector<std::vector<float>> frames = {
        {0.0f, 1.0f, 0.5f, nan}, {-0.0f, 1.0f, 0.25f, 0.75f}, {-3.5f, 1.5f, 70000.0f, nan}, {1.0000001f, 0, 0, 0},
        std::vector<float>(9000, 0.125f), long_adu,
    };
    for (size_t k = 0; k < frames.size(); k++) {
        SCOPED_TRACE(k);
        const std::vector<float> &v = frames[k];
        const std::string path = dir / "c.fit";
        // Four values make the default 2 x 2 frame; the long ones have 9000, which is 90 x 100.
        lk::WriteFile(path, v.size() == 4 ? FloatFrame(v) : FloatFrame(v, 90, 100));
        Frame stored(path, FRAME_UNIT_AS_STORED);
        ASSERT_NE(stored.info, nullptr) << stored.why;
        EXPECT_EQ(frame_floats_as_stored(stored.info), 1);
        // The order matters: read the whole frame, decide over all its values, then scale in
        // place. Deciding band by band could give parts of one frame different units.
        std::vector<float> own = stored.Read<float>(FRAME_F32);
        const int normalised = frame_values_normalised(own.data(), own.size());
        if (normalised)
            frame_scale_normalised(own.data(), own.size());
        Frame scaled(path, FRAME_UNIT_SCALED);
        ASSERT_NE(scaled.info, nullptr) << scaled.why;
        // The read comes before the look at scaled.info->normalised, as in the conversions test.
        const std::vector<float> theirs = scaled.Read<float>(FRAME_F32);
        EXPECT_EQ(normalised, scaled.info->normalised);
        ASSERT_EQ(own.size(), theirs.size());
        // The comparison takes 0.0 and -0.0 as equal and accepts not-a-number only where both
        // sides have it. ASSERT stops at the first difference instead of reporting thousands.
        for (size_t i = 0; i < own.size(); i++)
            ASSERT_TRUE(own[i] == theirs[i] || (std::isnan(own[i]) && std::isnan(theirs[i]))) << i;
    }
    // Scaled or integer samples are not the frame's values as stored.
    const std::string path = dir / "s.fit";
    lk::WriteFile(path, Fits(lk::BasicCards(16, 2, 2), lk::Samples16({1, 2, 3, 4})));
    Frame integers(path);
    ASSERT_NE(integers.info, nullptr) << integers.why;
    EXPECT_EQ(frame_floats_as_stored(integers.info), 0);
}

TEST(Frame, TheImageIsFoundWhereverTheFileHoldsIt)
{
    lk::TempDir dir;
    // Six 16-bit samples, 12 bytes, fill the 3 x 2 image that each header below describes.
    const std::string image = lk::Samples16({1, 2, 3, 4, 5, 6});
    // The OBJECT card is in this header and in no other, so finding it later proves that the cards
    // came from the extension and not from the primary header.
    std::vector<std::string> ext = {lk::Card("XTENSION", "'IMAGE   '"), lk::Card("BITPIX", "16"), lk::Card("NAXIS", "2"),
                                    lk::Card("NAXIS1", "3"), lk::Card("NAXIS2", "2"), lk::Card("PCOUNT", "0"),
                                    lk::Card("GCOUNT", "1"), lk::Card("OBJECT", "'M31'")};
    // The table has 3 rows of 4 bytes, which matches the 12 bytes of filler given with it. The
    // reader needs that size to step over the table to the header that follows.
    std::vector<std::string> table = {lk::Card("XTENSION", "'BINTABLE'"), lk::Card("BITPIX", "8"), lk::Card("NAXIS", "2"),
                                      lk::Card("NAXIS1", "4"), lk::Card("NAXIS2", "3"), lk::Card("PCOUNT", "0"),
                                      lk::Card("GCOUNT", "1"), lk::Card("TFIELDS", "1")};
    // NAXIS = 0 means there is no data unit, so the next header starts right after this one's
    // blocks.
    const std::string empty = Fits({lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "8"), lk::Card("NAXIS", "0"),
                                    lk::Card("EXTEND", "T")},
                                   "");
    auto plane = lk::BasicCards(16, 3, 2);
    // BasicCards puts SIMPLE, BITPIX and NAXIS first, so index 2 is the NAXIS card. A third axis
    // of length 1 is still one image; the refusal test uses the same change with a length of 3.
    plane[2] = lk::Card("NAXIS", "3");
    plane.push_back(lk::Card("NAXIS3", "1"));
    struct Case {
        const char *what;
        std::string file;
        // HDUs count from 0, the primary, and a skipped table counts too: the image after it is
        // number 2.
        int hdu;
    } cases[] = {
        {"primary", Fits(lk::BasicCards(16, 3, 2), image), 0},
        {"first extension", empty + Fits(ext, image), 1},
        {"after a table", empty + Fits(table, std::string(12, 'x')) + Fits(ext, image), 2},
        {"one plane of three axes", Fits(plane, image), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Any name: FITS by content.
        const std::string path = dir / "frame.DAT";
        lk::WriteFile(path, c.file);
        // File order makes the rows come back in the order they were written, so one list serves
        // every case.
        Frame f(path, FRAME_UNIT_AS_STORED, FRAME_ROWS_FILE_ORDER);
        ASSERT_NE(f.info, nullptr) << f.why;
        EXPECT_EQ(f.info->hdu, c.hdu);
        EXPECT_EQ(f.info->width, 3u);
        EXPECT_EQ(f.info->height, 2u);
        // BITPIX 16 without a BZERO is signed, so the native samples fit int16_t.
        EXPECT_EQ(f.Read<int16_t>(FRAME_NATIVE), (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
        if (c.hdu > 0) {
            // The header is ncards records of 80 characters, so the length is passed instead of
            // relying on a terminator. A keyword is padded to 8 columns before "= ", hence the two
            // spaces after OBJECT.
            EXPECT_NE(std::string(f.info->cards, f.info->ncards * 80).find("OBJECT  = "), std::string::npos);
        }
    }
}

// Apart from the fault a case is about, the sizes are kept right so that another refusal cannot
// come first. The cube has its full 3 x 2 x 3 samples of 2 bytes, 36 in all, and the 64-bit image
// its 48.
TEST(Frame, FilesThatHoldNoImageAreRefusedWithTheirReason)
{
    lk::TempDir dir;
    auto cube = lk::BasicCards(16, 3, 2);
    cube[2] = lk::Card("NAXIS", "3");
    cube.push_back(lk::Card("NAXIS3", "3"));
    // Takes the cards by value, so each case changes its own copy. The index follows BasicCards: 0
    // is SIMPLE and 2 is NAXIS.
    auto with = [](std::vector<std::string> c, int i, const std::string &card) {
        c[static_cast<size_t>(i)] = card;
        return c;
    };
    const std::string empty = Fits({lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "8"), lk::Card("NAXIS", "0")}, "");
    struct Case {
        const char *what;
        std::string file;
        // Compared in full, numbers included. In "cut short", 300 x 200 samples of 2 bytes need
        // 120000, while the file keeps one header block of 2880 bytes and 1000 bytes of data. In
        // "huge", the byte count would be 3.2e19, more than 64 bits hold, so a plain product would
        // wrap.
        const char *reason;
    } cases[] = {
        {"cube", Fits(cube, std::string(36, '\0')), "a cube of 3 planes (NAXIS3 = 3), not one image"},
        {"text", std::string("SIMPLE = T is what this text file says\n") + std::string(3000, 'x'),
         "not a FITS file (its first card is not SIMPLE)"},
        {"short text", "hello\n", "not a FITS file (its first card is not SIMPLE)"},
        {"SIMPLE = F", Fits(with(lk::BasicCards(16, 3, 2), 0, lk::Card("SIMPLE", "F")), std::string(12, '\0')),
         "not a standard FITS file (SIMPLE = F)"},
        {"cut short", Fits(lk::BasicCards(16, 300, 200), "").substr(0, 2880) + std::string(1000, '\0'),
         "only 1000 bytes of the 120000 the data unit needs"},
        {"64-bit", Fits(lk::BasicCards(64, 3, 2), std::string(48, '\0')), "BITPIX 64 (64-bit integers) is not supported"},
        {"BITPIX 12", Fits(lk::BasicCards(12, 3, 2), ""), "BITPIX 12 is not a FITS sample type"},
        {"no extension", empty, "the primary HDU holds no image (NAXIS = 0) and no IMAGE extension follows"},
        {"one axis", Fits(with(lk::BasicCards(16, 3, 2), 2, lk::Card("NAXIS", "1")), std::string(6, '\0')),
         "NAXIS = 1: not a two-dimensional image"},
        {"no NAXIS2", Fits({lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "16"), lk::Card("NAXIS", "2"), lk::Card("NAXIS1", "3")}, ""),
         "the header has no NAXIS2"},
        {"huge", Fits(lk::BasicCards(-64, 2000000000, 2000000000), ""),
         "an image of 2000000000 x 2000000000 pixels is more than this reader takes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "bad.fit";
        lk::WriteFile(path, c.file);
        EXPECT_EQ(Opened(path), c.reason);
    }
    EXPECT_EQ(Opened(dir.path()), "a directory, not a FITS file");
    // Here the reason is the system's own error text, not one worded by the reader.
    EXPECT_EQ(Opened(dir / "missing.fit"), "No such file or directory");
}

// Bands of rows are the whole frame's rows, in either order.
TEST(Frame, BandsAreTheWholeFramesRows)
{
    lk::TempDir dir;
    std::vector<int> stored;
    // The 45 values run from -800 to 828 and are all different, so a wrong row or column shows.
    // With BZERO 32768 they become 31968 to 33596, which fit 16 bits, so both output types must
    // give the same numbers.
    for (int i = 0; i < 5 * 9; i++)
        stored.push_back(i * 37 - 800);
    lk::WriteFile(dir / "b.fit", Fits(lk::BasicCards(16, 5, 9, 32768), lk::Samples16(stored)));
    for (int order : {FRAME_ROWS_TOP_FIRST, FRAME_ROWS_FILE_ORDER}) {
        for (int type : {FRAME_U16, FRAME_F64}) {
            SCOPED_TRACE(std::to_string(order) + " " + std::to_string(type));
            Frame f(dir / "b.fit", FRAME_UNIT_AS_STORED, order);
            ASSERT_NE(f.info, nullptr);
            std::vector<double> whole = f.Read<double>(FRAME_F64);
            for (size_t r = 0; r < 9; r++) {
                // With the top row first, output row 0 is file row 8 and output row 8 is file row
                // 0. This ties the whole read to the file before the bands are compared with it.
                size_t file_row = order == FRAME_ROWS_TOP_FIRST ? 8 - r : r;
                EXPECT_EQ(whole[r * 5], stored[file_row * 5] + 32768.0);
            }
            for (size_t first : {0, 3, 8})
                for (size_t count : {1, 2}) {
                    // Only 8 + 2 passes the end; that request is the refusal checked below. 8 + 1
                    // stays in as the band that ends exactly on the last row.
                    if (first + count > 9)
                        continue;
                    std::vector<double> band(count * 5);
                    if (type == FRAME_U16) {
                        std::vector<uint16_t> u = f.Read<uint16_t>(FRAME_U16, first, count);
                        band.assign(u.begin(), u.end());
                    } else {
                        band = f.Read<double>(FRAME_F64, first, count);
                    }
                    EXPECT_EQ(band, std::vector<double>(whole.begin() + first * 5, whole.begin() + (first + count) * 5))
                        << first << "+" << count;
                }
            std::vector<double> out(5);
            // The end in the message is exclusive: rows 8 and 9 were asked for and row 9 does not
            // exist. The refusal has to come before any row is delivered, since out has room for
            // one.
            EXPECT_EQ(frame_read_rows(f.info, 8, 2, FRAME_F64, out.data(), f.why, sizeof f.why), 0);
            EXPECT_STREQ(f.why, "rows 8 to 10 are outside a frame of 9");
        }
    }
}

// What the writer writes, the reader reads back as it was given, in the
// type it was given.
TEST(Frame, WrittenFramesReadBackInTheirOwnType)
{
    lk::TempDir dir;
    const std::vector<double> values = {0, 1, 2, 100, 127, 128, 200, 255};
    const int types[] = {FRAME_U8, FRAME_I8, FRAME_U16, FRAME_I16, FRAME_U32, FRAME_I32, FRAME_F32, FRAME_F64};
    // Five cards in one string, each 80 characters, with the count passed to the writer. EXPTIME
    // and FILTER must survive; BZERO, NAXIS3 and XTENSION would contradict the header that the
    // writer makes itself.
    const std::string cards = lk::Card("EXPTIME", "30.0") + lk::Card("BZERO", "5") + lk::Card("NAXIS3", "1") +
                              lk::Card("XTENSION", "'IMAGE'") + lk::Card("FILTER", "'Ha'");
    for (int type : types) {
        SCOPED_TRACE(type);
        const size_t bytes = frame_sample_bytes(type);
        std::vector<unsigned char> px(4 * 2 * bytes);
        for (size_t i = 0; i < 8; i++) {
            // The shift and the factors below spread the values over each type without overflow.
            // I8 gets -128 to 127, I16 gets -10000 to 15500, U16 reaches 63750 and U32 reaches
            // 4080000000, the last two beyond the signed range of their width.
            double v = values[i] - (type == FRAME_I8 ? 128 : type == FRAME_I16 || type == FRAME_I32 ? 100 : 0);
            unsigned char *p = px.data() + i * bytes;
            switch (type) {
            case FRAME_U8: *p = static_cast<uint8_t>(v); break;
            case FRAME_I8: { int8_t x = static_cast<int8_t>(v); memcpy(p, &x, 1); break; }
            case FRAME_U16: { uint16_t x = static_cast<uint16_t>(v * 250); memcpy(p, &x, 2); break; }
            case FRAME_I16: { int16_t x = static_cast<int16_t>(v * 100); memcpy(p, &x, 2); break; }
            case FRAME_U32: { uint32_t x = static_cast<uint32_t>(v * 16000000); memcpy(p, &x, 4); break; }
            case FRAME_I32: { int32_t x = static_cast<int32_t>(v * 10000000); memcpy(p, &x, 4); break; }
            case FRAME_F32: { float x = static_cast<float>(v / 3); memcpy(p, &x, 4); break; }
            case FRAME_F64: { double x = v / 3; memcpy(p, &x, 8); break; }
            }
        }
        char why[256];
        const std::string path = dir / "w.fits";
        ASSERT_EQ(frame_write(path.c_str(), 4, 2, type, px.data(), cards.data(), 5, nullptr, why, sizeof why), 1) << why;
        Frame f(path);
        ASSERT_NE(f.info, nullptr) << f.why;
        // FITS has no sample code of its own for signed 8-bit or unsigned 16- and 32-bit integers;
        // they are told apart by BZERO, so this also checks that the offset was written and
        // recognised.
        EXPECT_EQ(f.info->native_type, type);
        std::vector<unsigned char> back(px.size());
        ASSERT_EQ(frame_read(f.info, FRAME_NATIVE, back.data(), f.why, sizeof f.why), 1);
        // Compared as bytes, so floats must match bit for bit. Both sides have the top row first,
        // the order in which the writer takes its pixels.
        EXPECT_EQ(back, px);
        // The carried cards, less those the new header cannot hold.
        std::string header(f.info->cards, f.info->ncards * 80);
        EXPECT_NE(header.find("EXPTIME ="), std::string::npos);
        EXPECT_NE(header.find("FILTER  ="), std::string::npos);
        EXPECT_EQ(header.find("NAXIS3"), std::string::npos);
        EXPECT_EQ(header.find("XTENSION"), std::string::npos);
        // Looks for the carried value 5 and not for the keyword, because the unsigned types and I8
        // need a BZERO of the writer's own.
        EXPECT_EQ(header.find("BZERO   =                    5"), std::string::npos);
        EXPECT_EQ(lk::ReadFile(path).size() % 2880, 0u);
    }
}

void NeedAstropy()
{
    if (!lk::HavePythonModule("astropy"))
        GTEST_SKIP() << "astropy is not installed (Debian package python3-astropy)";
}

// The 4 at the end serves uint32, int32 and float32. An unknown name gets it too, but DtypeType
// answers -1 for that name and the type check fails.
size_t DtypeBytes(const std::string &dtype)
{
    if (dtype == "uint8" || dtype == "int8")
        return 1;
    if (dtype == "uint16" || dtype == "int16")
        return 2;
    if (dtype == "float64")
        return 8;
    return 4;
}

// The position in the list is the result, so the list must follow the numbering of the FRAME_
// sample types from 1 to 8. Slot 0 is a filler that the loop skips.
int DtypeType(const std::string &dtype)
{
    const char *names[] = {"", "uint8", "int8", "uint16", "int16", "uint32", "int32", "float32", "float64"};
    for (int t = 1; t <= 8; t++)
        if (dtype == names[t])
            return t;
    return -1;
}

// astropy's files, compressed ones included, read as astropy reads them.
TEST(Frame, ReadsWhatAstropyReads)
{
    LK_POSIX_ONLY("the astropy references are made on Linux");
    NeedAstropy();
    lk::TempDir dir;
    // The script writes its files into dir and prints a name, a file and a dtype for each,
    // separated by white space.
    lk::RunResult r = lk::Run({lk::Python(), lk::TestDir() + "/frame_astropy.py", "make", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    int n = 0;
    // The count goes up in the loop header, so it includes the compressed files that are left
    // early with continue in a build without CFITSIO.
    for (std::string name, file, dtype; lines >> name >> file >> dtype; n++) {
        SCOPED_TRACE(name);
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        const bool compressed = name.rfind("fz_", 0) == 0 || name == "gz";
        Frame f(dir / file, FRAME_UNIT_AS_STORED, FRAME_ROWS_FILE_ORDER);
        if (compressed && !frame_cfitsio_backend()) {
            ASSERT_EQ(f.info, nullptr);
            EXPECT_NE(std::string(f.why).find("no CFITSIO"), std::string::npos) << f.why;
            continue;
        }
        ASSERT_NE(f.info, nullptr) << f.why;
        EXPECT_EQ(f.info->native_type, DtypeType(dtype));
        // The gzip name is tested first because it counts as compressed as well.
        EXPECT_EQ(f.info->storage, name == "gz" ? FRAME_GZIP : compressed ? FRAME_TILE_COMPRESSED : FRAME_PLAIN);
        std::string expected = lk::ReadFile(dir / (name + ".native"));
        // Sized from the frame's dimensions and astropy's dtype, then checked against the
        // reference file before anything is read into it.
        std::string got(f.info->width * f.info->height * DtypeBytes(dtype), '\0');
        ASSERT_EQ(got.size(), expected.size());
        ASSERT_EQ(frame_read(f.info, FRAME_NATIVE, &got[0], f.why, sizeof f.why), 1) << f.why;
        // Bytes for bytes, not-a-number where astropy has it.
        EXPECT_EQ(got, expected);
    }
    // Guards against output that ends early, which would otherwise pass with fewer files compared.
    // A file added to the script needs this number changed.
    EXPECT_EQ(n, 19);
}

// Frames of every type and every CFITSIO compression, packed by fpack and
// gzip, read as the plain file they were packed from.
TEST(Frame, CompressedFilesReadAsThePlainFile)
{
    LK_POSIX_ONLY("fpack and gzip are Linux tools");
    if (!frame_cfitsio_backend())
        GTEST_SKIP() << "built without CFITSIO";
    if (!lk::Succeeds("command -v fpack && command -v gzip"))
        GTEST_SKIP() << "fpack is not installed (Debian package libcfitsio-bin)";
    lk::TempDir dir;
    const size_t w = 40, h = 30;
    std::vector<uint16_t> u16(w * h);
    std::vector<float> f32(w * h);
    // The integers lie between 1000 and 4999. The floats are multiples of 3.25 up to 312, which a
    // float holds exactly, so the lossless cases can be compared for equality.
    for (size_t i = 0; i < w * h; i++) {
        u16[i] = static_cast<uint16_t>(i * 37 % 4000 + 1000);
        f32[i] = static_cast<float>(i % 97) * 3.25f;
    }
    f32[5] = std::nanf("");
    char why[256];
    const std::string ucards = lk::Card("EXPTIME", "120.0");
    ASSERT_EQ(frame_write((dir / "u.fits").c_str(), w, h, FRAME_U16, u16.data(), ucards.data(), 1, nullptr, why, sizeof why), 1);
    ASSERT_EQ(frame_write((dir / "f.fits").c_str(), w, h, FRAME_F32, f32.data(), nullptr, 0, nullptr, why, sizeof why), 1);
    struct Case {
        // The commands run in the temporary directory. The gzip cases work on a copy, because gzip
        // removes its input and the plain file is still needed for the comparison. The capital
        // endings show that the name does not matter.
        const char *source, *command, *packed;
        int storage;
    } cases[] = {
        {"u.fits", "fpack -r -O u.rice u.fits", "u.rice", FRAME_TILE_COMPRESSED},
        {"u.fits", "fpack -g -O u.gzip u.fits", "u.gzip", FRAME_TILE_COMPRESSED},
        {"u.fits", "fpack -h -O u.hc u.fits", "u.hc", FRAME_TILE_COMPRESSED},
        {"u.fits", "fpack -p -O u.plio u.fits", "u.plio", FRAME_TILE_COMPRESSED},
        {"u.fits", "cp u.fits u.FIT && gzip -S .GZ u.FIT", "u.FIT.GZ", FRAME_GZIP},
        {"f.fits", "fpack -g -q 0 -O f.lossless f.fits", "f.lossless", FRAME_TILE_COMPRESSED},
        {"f.fits", "cp f.fits f && gzip f", "f.gz", FRAME_GZIP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(lk::Succeeds("cd '" + dir.path() + "' && " + c.command)) << c.command;
        Frame plain(dir / c.source), packed(dir / c.packed);
        ASSERT_NE(packed.info, nullptr) << packed.why;
        EXPECT_EQ(packed.info->storage, c.storage);
        EXPECT_EQ(packed.info->native_type, plain.info->native_type);
        const int type = plain.info->native_type;
        // A double holds every 16-bit integer and every float exactly, so one comparison serves
        // both sources.
        std::vector<double> a = plain.Read<double>(FRAME_F64), b = packed.Read<double>(FRAME_F64);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); i++) {
            // If just one side is not-a-number, the ASSERT below runs and fails, since that equals
            // nothing.
            if (!(std::isnan(a[i]) && std::isnan(b[i]))) {
                ASSERT_EQ(a[i], b[i]) << i;
            }
        }
        // A band from the middle, turned over.
        EXPECT_EQ(packed.Read<double>(FRAME_F64, 7, 5), std::vector<double>(a.begin() + 7 * w, a.begin() + 12 * w));
        // Only u.fits was written with EXPTIME, and its sample type tells the two sources apart
        // here.
        if (type == FRAME_U16) {
            EXPECT_NE(std::string(packed.info->cards, packed.info->ncards * 80).find("EXPTIME ="), std::string::npos);
        }
    }
    // Quantised floats: close to the values, not-a-number kept.
    ASSERT_TRUE(lk::Succeeds("cd '" + dir.path() + "' && fpack -q 16 -O f.q f.fits"));
    Frame q(dir / "f.q");
    ASSERT_NE(q.info, nullptr) << q.why;
    std::vector<float> back = q.Read<float>(FRAME_F32, 0, h);
    Frame plain(dir / "f.fits");
    std::vector<float> orig = plain.Read<float>(FRAME_F32);
    for (size_t i = 0; i < back.size(); i++) {
        if (std::isnan(orig[i])) {
            EXPECT_TRUE(std::isnan(back[i])) << i;
        } else {
            // Quantising loses precision, so equality cannot be asked. The tolerance stays below
            // the 3.25 between neighbouring values, so a sample taken from the next pixel would
            // still fail.
            EXPECT_NEAR(back[i], orig[i], 2.0) << i;
        }
    }
}

// A compressed file without the backend is refused, saying why.
TEST(Frame, CompressedFilesWithoutTheBackendAreRefused)
{
    lk::TempDir dir;
    // The length 4 is given because the literal holds a zero byte, where a plain C string would
    // end. These bytes open a gzip file, and that is enough for the reader to name the format.
    lk::WriteFile(dir / "x.fit.gz", std::string("\x1f\x8b\x08\x00", 4) + std::string(100, '\0'));
    FrameOptions o;
    // Calls frame_open directly, since the Frame helper would put a backend into the options. The
    // defaults carry none.
    frame_default_options(&o);
    char why[256];
    EXPECT_EQ(frame_open((dir / "x.fit.gz").c_str(), &o, why, sizeof why), nullptr);
    EXPECT_NE(std::string(why).find("a gzip-compressed FITS file"), std::string::npos) << why;
    EXPECT_NE(std::string(why).find("no CFITSIO"), std::string::npos) << why;
}

// Where CFITSIO cannot be loaded, each compressed file is refused with the
// library's name and the system's reason, through the backend's own
// failure; plain files never need the library.
TEST(Frame, CompressedFilesWithoutTheLibraryAreRefused)
{
    LK_POSIX_ONLY("gzip is a Linux tool");
    const FrameBackend *missing = frame_cfitsio_backend_missing_library();
    if (!missing)
        GTEST_SKIP() << "built without CFITSIO";
    lk::TempDir dir;
    const std::vector<uint16_t> v = {1000, 2000, 3000, 4000, 5000, 6000};
    char why[512];
    ASSERT_EQ(frame_write((dir / "u.fits").c_str(), 3, 2, FRAME_U16, v.data(), nullptr, 0, nullptr, why, sizeof why), 1)
        << why;
    // The -k keeps u.fits, which the last part of the test opens as the plain file.
    ASSERT_TRUE(lk::Succeeds("cd '" + dir.path() + "' && gzip -k u.fits"));
    {
        // Shows first that the file itself is good, so the refusals below can only come from the
        // library. It also means that the working backend has been used before the other one must
        // fail.
        Frame loaded(dir / "u.fits.gz");  // the build's library reads it
        ASSERT_NE(loaded.info, nullptr) << loaded.why;
    }
    FrameOptions o;
    frame_default_options(&o);
    o.compressed = missing;
    const std::string expected = "compressed FITS needs liblevelkit-no-such-cfitsio.so.0: ";
    // The second attempt checks that a failed load is reported with the full reason again, not
    // just the first time.
    for (int attempt = 0; attempt < 2; attempt++) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(frame_open((dir / "u.fits.gz").c_str(), &o, why, sizeof why), nullptr);
        const std::string reason = why;
        EXPECT_EQ(reason.substr(0, expected.size()), expected) << reason;
        // The search starts after the expected prefix, so the system's text must follow the
        // library's name.
        EXPECT_NE(reason.find("No such file or directory", expected.size()), std::string::npos) << reason;
    }
    // The same options, with the backend that cannot load, still open a plain file. This frame has
    // no Frame object around it, so it is closed by hand below.
    FrameInfo *plain = frame_open((dir / "u.fits").c_str(), &o, why, sizeof why);
    ASSERT_NE(plain, nullptr) << why;
    std::vector<uint16_t> got(v.size());
    EXPECT_EQ(frame_read(plain, FRAME_U16, got.data(), why, sizeof why), 1) << why;
    frame_close(plain);
    EXPECT_EQ(got, v);
}

// The writer's files pass fitsverify and read in astropy as written.
TEST(Frame, WrittenFilesPassFitsverifyAndAstropy)
{
    LK_POSIX_ONLY("the Linux tools check the files");
    if (!lk::Succeeds("command -v fitsverify"))
        GTEST_SKIP() << "fitsverify is not installed";
    NeedAstropy();
    lk::TempDir dir;
    struct Case {
        int type;
        const char *dtype;
    } cases[] = {{FRAME_U8, "uint8"}, {FRAME_I16, "int16"}, {FRAME_U16, "uint16"}, {FRAME_I32, "int32"},
                 {FRAME_F32, "float32"}, {FRAME_F64, "float64"}};
    // 200 is the largest value that goes in as it is and still fits 8 bits. For U16 it is
    // multiplied by 300 to 60000, above the signed range, so a lost offset would show.
    const double v[6] = {0, 1, 2, 3, 4, 200};  // top row first: 0 1 2 / 3 4 200
    const std::string cards = lk::Card("EXPTIME", "30.0") + lk::Card("OBJECT", "'M 42'");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dtype);
        std::vector<unsigned char> px(6 * frame_sample_bytes(c.type));
        for (int i = 0; i < 6; i++) {
            unsigned char *p = px.data() + i * frame_sample_bytes(c.type);
            switch (c.type) {
            case FRAME_U8: *p = static_cast<uint8_t>(v[i]); break;
            case FRAME_I16: { int16_t x = static_cast<int16_t>(v[i]); memcpy(p, &x, 2); break; }
            case FRAME_U16: { uint16_t x = static_cast<uint16_t>(v[i] * 300); memcpy(p, &x, 2); break; }
            case FRAME_I32: { int32_t x = static_cast<int32_t>(v[i]); memcpy(p, &x, 4); break; }
            case FRAME_F32: { float x = static_cast<float>(v[i] + 0.5); memcpy(p, &x, 4); break; }
            case FRAME_F64: { double x = v[i] - 0.25; memcpy(p, &x, 8); break; }
            }
        }
        const std::string path = dir / "v.fits";
        char why[256];
        ASSERT_EQ(frame_write(path.c_str(), 3, 2, c.type, px.data(), cards.data(), 2, nullptr, why, sizeof why), 1);
        lk::RunResult r = lk::Run({"/bin/sh", "-c", "fitsverify -q '" + path + "'"});
        // The verdict is taken from the printed text, and the output is shown when it is missing.
        EXPECT_NE(r.out.find("verification OK"), std::string::npos) << r.out << r.err;
        r = lk::Run({lk::Python(), lk::TestDir() + "/frame_astropy.py", "read", path});
        ASSERT_EQ(r.status, 0) << r.err;
        // astropy's rows: the file's, bottom row first.
        const double k = c.type == FRAME_U16 ? 300 : 1, add = c.type == FRAME_F32 ? 0.5 : c.type == FRAME_F64 ? -0.25 : 0;
        std::istringstream out(r.out);
        std::string dtype;
        // The script prints the dtype first and then the samples as numbers, so the word must be
        // taken before the loop that reads doubles.
        out >> dtype;
        EXPECT_EQ(dtype, c.dtype);
        std::vector<double> got, want;
        for (double x; out >> x;)
            got.push_back(x);
        // Index 3 starts the bottom row, which the file holds first. For U16 the wanted list is
        // 900, 1200, 60000, 0, 300, 600. The offsets 0.5 and -0.25 are exact in binary, so the
        // lists can be compared for equality.
        for (int i : {3, 4, 5, 0, 1, 2})
            want.push_back(v[i] * k + add);
        EXPECT_EQ(got, want);
    }
}

}  // namespace
