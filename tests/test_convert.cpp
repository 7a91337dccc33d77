// Buffer depth conversion, type conversion in place and converted copies.
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "fileio/owned.h"
#include "test_support.h"
#include "util/util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Bytes = std::vector<unsigned char>;

using ImagePtr = OwnedImage;

// 16-bit pixels as they lie in a buffer: host order.
Bytes Bytes16(std::initializer_list<uint16_t> values)
{
    Bytes b(values.size() * 2);
    std::vector<uint16_t> v(values);
    // Copying the raw bytes keeps the machine's own byte order, so an expected value compares
    // equal to what the converters write as uint16_t, whichever order the host uses.
    memcpy(b.data(), v.data(), b.size());
    return b;
}

// The copy comes from Malloc because an image takes its pixel buffer over and releases it later;
// handing over the vector's own storage would free it twice. The caller owns the result until an
// image takes it.
unsigned char *HeapCopy(const Bytes &bytes)
{
    auto *p = static_cast<unsigned char *>(Malloc(static_cast<int>(bytes.size())));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty())
        memcpy(p, bytes.data(), bytes.size());
    return p;
}

Bytes Contents(const unsigned char *p, size_t n) { return Bytes(p, p + n); }

// The first factor is widened to size_t, so the whole product is computed in that type instead of
// int. Depth is in bits and is expected to be a multiple of 8, since the division drops a
// remainder.
size_t BufferSize(const Image *img)
{
    return static_cast<size_t>(img->width) * img->height * (img->depth / 8);
}

// A FITS image as loaded from a file: its FitsInfo owns a header copy.
ImagePtr FitsImage(int depth, int w, int h, const Bytes &pixels, const char *name)
{
    Image *img = CreateFitsImage(name, w, h, depth, HeapCopy(pixels), -1, -1.0);
    auto *fi = static_cast<FitsInfo *>(img->info);
    // The zeroed block only has to be non-null: later checks expect a null header after a
    // conversion, which would prove nothing if the source had none. FITS headers come in blocks of
    // 2880 bytes.
    fi->header = static_cast<unsigned char *>(ZeroMalloc(2880));
    return ImagePtr(img);
}

// A BMP image as the reader leaves it: 8-bit with a full grey map, 24-bit
// with the map of a colour-mapped file still attached but no longer counted.
ImagePtr BmpImage(int depth, int w, int h, const Bytes &pixels, const char *name)
{
    Image *img = CreateImage();
    img->type = IMAGE_BMP;
    img->src_fname = strdup("in.bmp");
    // A null name is allowed and leaves the image without a destination, which the quiet
    // conversion test relies on.
    img->dest_fname = name ? strdup(name) : nullptr;
    img->width = img->src_width = w;
    img->height = img->src_height = h;
    img->depth = depth;
    img->data = HeapCopy(pixels);
    // The corners are inclusive, hence w - 1 and h - 1 for a cutout that spans the whole image.
    SetCutoutRegion(img, 0, 0, w - 1, h - 1);
    auto *bi = static_cast<BmpInfo *>(ZeroMalloc(sizeof(BmpInfo)));
    bi->cmap = static_cast<unsigned char *>(ZeroMalloc(1024));
    // Each map entry takes four bytes. Only the first three get the grey value; the fourth stays
    // zero from ZeroMalloc.
    for (int c = 0; c < 256; c++)
        memset(bi->cmap + 4 * c, c, 3);
    // At depths other than 8 the count is 0 while cmap still points to memory, so the count alone
    // does not tell whether there is a map to release.
    bi->cmap_entries = depth == 8 ? 256 : 0;
    img->info = bi;
    return ImagePtr(img);
}

// ----------------------------------------------- exact reference arithmetic

// The weights' exact binary values, taken apart with frexp and held in units
// of 2^-60 in 128 bits: no rounding anywhere, independent of long double.
// Per-channel tables of the exact products keep the 2^24-colour checks fast.
struct ExactWeights {
    // The unit must be fine enough that no weight loses bits. The smallest weight, 0.114, is 0.912
    // * 2^-3, so its 53-bit mantissa is shifted by -3 - 53 + 60 = 4; the other two shift by 7 and
    // 6. No shift is negative, so nothing is cut off. A product such as 255 * w needs up to 68
    // bits, hence the 128-bit type.
    static constexpr int kUnit = 60;
    unsigned __int128 w[3];
    unsigned __int128 product[3][256];  // v * w[c]
    unsigned term16[3][256];            // floor(256 * v * w[c])
    ExactWeights()
    {
        // The order is blue, green, red, the same as the bytes of a 24-bit pixel, so index c
        // serves both as weight and as byte position.
        const double weights[3] = {0.114, 0.587, 0.299};
        for (int c = 0; c < 3; c++) {
            int e = 0;
            double m = std::frexp(weights[c], &e);                 // weight = m * 2^e
            auto mant = static_cast<uint64_t>(std::ldexp(m, 53));  // 53-bit integer
            // Rebuilding the double from the integer shows that the cast to uint64_t lost nothing;
            // the tables below are exact only if this holds.
            EXPECT_EQ(std::ldexp(static_cast<double>(mant), e - 53), weights[c]);
            w[c] = static_cast<unsigned __int128>(mant) << (e - 53 + kUnit);
            for (unsigned v = 0; v < 256; v++) {
                product[c][v] = v * w[c];
                // Multiplication binds tighter than the shift, so the scaling by 256 comes before
                // the floor. For v = 255 and the blue weight, 65280 * 0.114 = 7441.92 gives 7441.
                term16[c][v] = static_cast<unsigned>(256 * product[c][v] >> kUnit);
            }
        }
    }
    // floor of the whole weighted sum
    unsigned Grey8(unsigned b0, unsigned b1, unsigned b2) const
    {
        // The three products are added first and floored once. Red at 255 gives 76.245, so 76;
        // white gives a hair under 255, so 254.
        return static_cast<unsigned>((product[0][b0] + product[1][b1] + product[2][b2]) >> kUnit);
    }
    // each 256-scaled term floored on its own
    unsigned Grey16(unsigned b0, unsigned b1, unsigned b2) const
    {
        // Flooring happens three times, so the result can be lower than the floored sum. White
        // gives 7441 + 38319 + 19518 = 65278, although the unfloored terms add up to just under
        // 65280.
        return term16[0][b0] + term16[1][b1] + term16[2][b2];
    }
};

TEST(ExactWeights, AddUpToJustBelowOne)
{
    ExactWeights x;
    unsigned __int128 one = static_cast<unsigned __int128>(1) << ExactWeights::kUnit;
    // The stored weights fall short of one by 48 units of 2^-60. This tiny gap is why a grey pixel
    // of value v > 0 converts to v - 1: v times the sum lies just below v and is then floored.
    EXPECT_TRUE(x.w[0] + x.w[1] + x.w[2] == one - (3u << 4));  // 1 - 3 * 2^-56
}

// Every one of the 2^24 colours, pixel i being blue i & 255, green
// (i >> 8) & 255, red i >> 16; built once for all exhaustive checks.
class AllColours : public testing::Test {
protected:
    // 4096 * 4096 is 2^24, so a square image of this side holds each colour exactly once.
    static constexpr int kSide = 4096;
    static constexpr size_t kPixels = size_t{1} << 24;
    static unsigned char *colours;
    static void SetUpTestSuite()
    {
        // The buffer takes 48 MiB, so it is shared by the suite's tests instead of being rebuilt
        // for each. Tests must neither change nor free it; TearDownTestSuite does the freeing.
        colours = static_cast<unsigned char *>(Malloc(3 * kPixels));
        for (size_t i = 0; i < kPixels; i++) {
            // The casts keep the low 8 bits of each shifted index. For example i = 0x010203
            // becomes blue 3, green 2, red 1.
            colours[3 * i] = static_cast<unsigned char>(i);
            colours[3 * i + 1] = static_cast<unsigned char>(i >> 8);
            colours[3 * i + 2] = static_cast<unsigned char>(i >> 16);
        }
    }
    static void TearDownTestSuite()
    {
        free(colours);
        colours = nullptr;
    }

    // Compares a converted buffer against expected(b0, b1, b2) for every
    // colour; reports the count and the first difference.
    template <typename Expected>
    static void CheckAll(const unsigned char *out, int depth, Expected expected)
    {
        size_t wrong = 0, first = 0;
        unsigned got_first = 0, want_first = 0;
        for (size_t i = 0; i < kPixels; i++) {
            unsigned got;
            if (depth == 8) {
                got = out[i];
            } else {
                uint16_t v;
                // memcpy reads the 16-bit value in host order without assuming that the byte
                // pointer is aligned for uint16_t.
                memcpy(&v, out + 2 * i, 2);
                got = v;
            }
            unsigned want = expected(i & 255, (i >> 8) & 255, i >> 16);
            // The increment runs only on a mismatch, because && stops early, and it yields 0 only
            // the first time. So wrong counts every difference while the details are kept for the
            // first one.
            if (got != want && wrong++ == 0) {
                first = i;
                got_first = got;
                want_first = want;
            }
        }
        // A single check after the loop keeps a broken converter from printing millions of
        // failures. The index is taken apart again into the blue, green and red that produced it.
        EXPECT_EQ(wrong, 0u) << "first at (" << (first & 255) << ", " << ((first >> 8) & 255)
                             << ", " << (first >> 16) << "): got " << got_first << ", want "
                             << want_first;
    }
};
unsigned char *AllColours::colours = nullptr;

// ------------------------------------------------------ buffer conversion

struct DepthCase {
    // The pixel count is width * height, while in and out hold raw bytes. Their sizes must match
    // that count at the from and to depths, because the converter is given no buffer length.
    const char *what;
    int from, to, width, height;
    Bytes in, out;
};

TEST(ConvertBufferDepth, PixelRules)
{
    // The 24-bit triples are blue, green, red, so {0, 0, 255} is pure red: 255 * 0.299 = 76.245
    // gives 76. For 24 to 16 that floored grey is then multiplied by 256, so red becomes 76 * 256
    // = 19456 and white 254 * 256 = 65024.
    const DepthCase cases[] = {
        {"8 to 16 appends a zero low byte", 8, 16, 3, 1, {255, 1, 0}, Bytes16({65280, 256, 0})},
        {"16 to 8 drops the low byte", 16, 8, 1, 3, Bytes16({65535, 255, 0x12AB}), {255, 0, 0x12}},
        {"24 to 8 grey and primaries", 24, 8, 7, 1,
         {255, 255, 255, 128, 128, 128, 1, 1, 1, 0, 0, 0, 0, 0, 255, 0, 255, 0, 255, 0, 0},
         {254, 127, 0, 0, 76, 149, 29}},
        {"24 to 16 is the 8-bit grey shifted", 24, 16, 2, 1, {255, 255, 255, 0, 0, 255},
         Bytes16({65024, 19456})},
        {"8 to 24 repeats the byte", 8, 24, 1, 2, {7, 200}, {7, 7, 7, 200, 200, 200}},
        {"16 to 24 repeats the high byte", 16, 24, 2, 1, Bytes16({128 * 256 + 255, 0xABCD}),
         {128, 128, 128, 0xAB, 0xAB, 0xAB}},
    };
    for (const auto &c : cases) {
        // The converter takes a non-const pointer, so it works on a copy that can afterwards be
        // compared with the untouched case.
        Bytes in = c.in;
        unsigned char *out = ConvertBufferDepth(in.data(), c.width, c.height, c.from, c.to);
        ASSERT_NE(out, nullptr) << c.what;
        // With different depths the result must be a separate buffer, which the caller then owns
        // and frees.
        ASSERT_NE(out, in.data()) << c.what;
        EXPECT_EQ(Contents(out, c.out.size()), c.out) << c.what;
        EXPECT_EQ(in, c.in) << c.what << ": source changed";
        free(out);
    }
}

TEST(ConvertBufferDepth, GreyPixelsComeOutOneLower)
{
    Bytes in;
    for (int v = 0; v < 256; v++)
        in.insert(in.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(v),
                             static_cast<unsigned char>(v)});
    // A 16 x 16 image has room for exactly the 256 greys, one pixel each.
    unsigned char *out = ConvertBufferDepth(in.data(), 16, 16, 24, 8);
    for (int v = 0; v < 256; v++)
        EXPECT_EQ(out[v], v == 0 ? 0 : v - 1) << v;
    free(out);
}

// With equal depths the source pointer comes straight back, even for a depth of 7 or a null
// buffer. A caller must therefore compare the two pointers before freeing the old buffer, or it
// would free the one it still uses.
TEST(ConvertBufferDepth, EqualDepthsReturnTheSourceItself)
{
    unsigned char byte = 9;
    for (int depth : {8, 16, 24, 32, 7})
        EXPECT_EQ(ConvertBufferDepth(&byte, 1, 1, depth, depth), &byte) << depth;
    EXPECT_EQ(ConvertBufferDepth(nullptr, 4, 4, 16, 16), nullptr);
    EXPECT_EQ(byte, 9);
}

TEST(ConvertBufferDepth, UnknownPairsEndTheProcess)
{
    const int pairs[][2] = {{16, 32}, {32, 8}, {8, 0}};
    for (const auto &p : pairs) {
        unsigned char buf[8] = {};
        // An unknown pair of depths ends the process instead of returning null, so the call runs
        // in a child and the test reads its exit status and output.
        auto r = lk::InChild([&] { ConvertBufferDepth(buf, 1, 1, p[0], p[1]); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "ConvertBufferDepth: Unknown depth converting " + std::to_string(p[0]) +
                             " -> " + std::to_string(p[1]) + "\n");
    }
}

TEST(ConvertBufferDepth, RefusesAMissingBufferOrAnImpossibleSize)
{
    unsigned char buf[3] = {};
    // Unlike unknown depths, these inputs give a null result and a message. 65536 * 65536 is 2^32,
    // which wraps to 0 in 32 bits. 30000 * 30000 fits an int, but at 3 bytes per source pixel it
    // makes 2.7 billion, above 2^31 - 1, so the size of the source counts too. As buf has only 3
    // bytes, the refusal has to come before any pixel is read.
    struct {
        unsigned char *src;
        int w, h, from, to;
        const char *message;
    } cases[] = {
        {nullptr, 2, 2, 8, 16, "ConvertBufferDepth: no pixel buffer to convert\n"},
        {buf, 65536, 65536, 8, 16, "ConvertBufferDepth: invalid image size 65536 x 65536\n"},
        {buf, 30000, 30000, 24, 8, "ConvertBufferDepth: invalid image size 30000 x 30000\n"},
        {buf, -1, 3, 8, 24, "ConvertBufferDepth: invalid image size -1 x 3\n"},
    };
    for (const auto &c : cases) {
        CaptureStdout();
        EXPECT_EQ(ConvertBufferDepth(c.src, c.w, c.h, c.from, c.to), nullptr) << c.message;
        EXPECT_EQ(GetCapturedStdout(), c.message);
    }
}

TEST_F(AllColours, BufferGreyIsExactForEveryColour)
{
    ExactWeights x;
    unsigned char *grey8 = ConvertBufferDepth(colours, kSide, kSide, 24, 8);
    // The reference floors the whole sum once, which is the rule for 8-bit grey in both the buffer
    // and the direct conversion.
    CheckAll(grey8, 8, [&](unsigned b, unsigned g, unsigned r) { return x.Grey8(b, g, r); });
    free(grey8);
}

// --------------------------------------------------------- type conversion

TEST(ConvertToType, OwnTypeAndDepthLeaveTheImageAlone)
{
    // Type and depth both match here, so nothing is replaced, not even the name: "out.fits" stays,
    // whereas a FITS image that changes depth is renamed to "out.fit".
    ImagePtr img = FitsImage(16, 2, 1, Bytes16({1000, 2000}), "out.fits");
    unsigned char *data = img->data;
    void *info = img->info;
    CaptureStdout();
    EXPECT_EQ(ConvertToType(img.get(), IMAGE_FITS, 16), img.get());
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(img->data, data);
    EXPECT_EQ(img->info, info);
    EXPECT_STREQ(img->dest_fname, "out.fits");
    EXPECT_EQ(Contents(img->data, 4), Bytes16({1000, 2000}));
}

struct TypeCase {
    // The src fields and name describe the image before the call; type, depth, out and new_name
    // say what it must be afterwards.
    const char *what;
    int src_type, src_depth, width, height;
    Bytes in;
    const char *name;
    int type, depth;
    Bytes out;
    const char *new_name;
};

TEST(ConvertToType, ConvertsPixelsInfoAndName)
{
    const TypeCase cases[] = {
        {"FITS 16 to FITS 8", IMAGE_FITS, 16, 3, 1, Bytes16({0x12AB, 65535, 255}), "out.fits",
         IMAGE_FITS, 8, {0x12, 255, 0}, "out.fit"},
        {"FITS 16 to BMP 8", IMAGE_FITS, 16, 1, 2, Bytes16({0x8001, 0x00FF}), "x.fits", IMAGE_BMP, 8,
         {0x80, 0}, "x.bmp"},
        {"BMP 8 to FITS 16", IMAGE_BMP, 8, 3, 1, {255, 1, 0}, "in.bmp", IMAGE_FITS, 16,
         Bytes16({65280, 256, 0}), "in.fit"},
        {"BMP 24 to FITS 8", IMAGE_BMP, 24, 2, 1, {255, 255, 255, 0, 0, 255}, "c.bmp", IMAGE_FITS, 8,
         {254, 76}, "c.fit"},
        {"BMP 24 to FITS 16", IMAGE_BMP, 24, 1, 1, {255, 255, 255}, "c.bmp", IMAGE_FITS, 16,
         Bytes16({65024}), "c.fit"},
        {"BMP 8 to BMP 24", IMAGE_BMP, 8, 2, 1, {3, 250}, "g.bmp", IMAGE_BMP, 24,
         {3, 3, 3, 250, 250, 250}, "g.bmp"},
        {"FITS 8 to BMP 16", IMAGE_FITS, 8, 1, 1, {200}, "a.fts", IMAGE_BMP, 16, Bytes16({51200}),
         "a.bmp"},
        {"FITS 16 to BMP 16 keeps the buffer", IMAGE_FITS, 16, 1, 1, Bytes16({4660}), "k.fit",
         IMAGE_BMP, 16, Bytes16({4660}), "k.bmp"},
    };
    for (const auto &c : cases) {
        ImagePtr img = c.src_type == IMAGE_FITS
                           ? FitsImage(c.src_depth, c.width, c.height, c.in, c.name)
                           : BmpImage(c.src_depth, c.width, c.height, c.in, c.name);
        // The cutout and src_width get values that differ from what the pixel size would suggest,
        // so a conversion that recomputed them would be noticed below.
        SetCutoutRegion(img.get(), 0, 0, 0, 0);
        img->src_width = 11;
        unsigned char *old_data = img->data;
        std::string src_fname = img->src_fname;

        CaptureStdout();
        ASSERT_EQ(ConvertToType(img.get(), c.type, c.depth), img.get()) << c.what;
        EXPECT_EQ(GetCapturedStdout(), "") << c.what;

        EXPECT_EQ(img->type, c.type) << c.what;
        EXPECT_EQ(img->depth, c.depth) << c.what;
        EXPECT_EQ(BufferSize(img.get()), c.out.size()) << c.what;
        EXPECT_EQ(Contents(img->data, c.out.size()), c.out) << c.what;
        // The old buffer is kept exactly when the depth does not change, even if the type does.
        // The freed pointer is only compared here, not read through.
        EXPECT_EQ(img->data == old_data, c.src_depth == c.depth) << c.what;
        EXPECT_STREQ(img->dest_fname, c.new_name) << c.what;
        // Not the conversion's business:
        EXPECT_EQ(src_fname, img->src_fname) << c.what;
        EXPECT_EQ(img->src_width, 11) << c.what;
        EXPECT_EQ(img->width, c.width) << c.what;
        EXPECT_EQ(img->height, c.height) << c.what;
        EXPECT_EQ(img->cutout_x2, 0) << c.what;

        if (c.type == IMAGE_FITS) {
            auto *fi = static_cast<FitsInfo *>(img->info);
            // FITS stores 16-bit samples as signed integers; an offset of 32768 lets them
            // represent 0 to 65535. 8-bit samples are unsigned already and need no offset.
            EXPECT_EQ(fi->bzero, c.depth == 16 ? 32768 : 0) << c.what;
            EXPECT_EQ(fi->bscale, 1.0) << c.what;
            // FitsImage attached a header, so null here shows that the old one is not carried
            // over, even when the type stays FITS.
            EXPECT_EQ(fi->header, nullptr) << c.what;
        } else if (c.depth == 8) {
            auto *bi = static_cast<BmpInfo *>(img->info);
            ASSERT_EQ(bi->cmap_entries, 256) << c.what;
            ASSERT_NE(bi->cmap, nullptr) << c.what;
            for (int e = 0; e < 256; e++) {
                // All four bytes of an entry equal its index, including the fourth, which BmpImage
                // leaves at zero in its own maps.
                Bytes entry(4, static_cast<unsigned char>(e));
                ASSERT_EQ(Contents(bi->cmap + 4 * e, 4), entry) << c.what << ", entry " << e;
            }
        } else {
            auto *bi = static_cast<BmpInfo *>(img->info);
            EXPECT_EQ(bi->cmap_entries, 0) << c.what;
            // The 8 to 24 case starts with a full map, so this also shows that a map is dropped
            // when the new depth has no use for it.
            EXPECT_EQ(bi->cmap, nullptr) << c.what;
        }
    }
}

TEST(ConvertToType, RewritesTheExtension)
{
    // The part after the last dot is replaced whatever its length, even when empty as in "out.".
    // Earlier dots stay, both in the file name and in directories, with either kind of slash.
    const struct {
        int type;
        const char *name, *renamed;
    } cases[] = {
        {IMAGE_BMP, "out.jpeg", "out.bmp"},
        {IMAGE_FITS, "out.f", "out.fit"},
        {IMAGE_FITS, "out.", "out.fit"},
        {IMAGE_FITS, "a.b.fits", "a.b.fit"},
        {IMAGE_FITS, ".fits", ".fit"},
        {IMAGE_FITS, "x.fts", "x.fit"},
        {IMAGE_BMP, "dir.d/out.fit", "dir.d/out.bmp"},
        {IMAGE_BMP, "c:\\dir.d\\out.x", "c:\\dir.d\\out.bmp"},
    };
    for (const auto &c : cases) {
        // The source is 16-bit and the target 8-bit so that the FITS rows really convert; with
        // type and depth unchanged the name would be left alone.
        ImagePtr img = FitsImage(16, 1, 1, Bytes16({0}), c.name);
        CaptureStdout();
        ASSERT_NE(ConvertToType(img.get(), c.type, 8), nullptr) << c.name;
        EXPECT_EQ(GetCapturedStdout(), "") << c.name;
        EXPECT_STREQ(img->dest_fname, c.renamed);
    }
}

TEST(ConvertToType, NameWithoutExtensionIsKeptWithAWarning)
{
    // A dot counts only after the last slash or backslash, so the one in "dir.d/out" belongs to
    // the directory. The missing extension is no failure: the pixels and type are still converted,
    // here 0x4000 to 0x40.
    for (const char *name : {"dir.d/out", "out", "", "dir.d\\out", "a.b/"}) {
        ImagePtr img = FitsImage(16, 1, 1, Bytes16({0x4000}), name);
        CaptureStdout();
        ASSERT_EQ(ConvertToType(img.get(), IMAGE_BMP, 8), img.get()) << name;
        EXPECT_EQ(GetCapturedStdout(), "Warning! Filename does not end with '.sfx'") << name;
        EXPECT_STREQ(img->dest_fname, name);
        EXPECT_EQ(img->type, IMAGE_BMP) << name;
        EXPECT_EQ(img->data[0], 0x40) << name;
    }
}

TEST(ConvertToType, WithoutADestinationNameConvertsQuietly)
{
    // A null name skips the renaming without a word, unlike the empty name above, which draws the
    // warning.
    ImagePtr img = BmpImage(8, 1, 1, {77}, nullptr);
    CaptureStdout();
    ASSERT_EQ(ConvertToType(img.get(), IMAGE_FITS, 16), img.get());
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(img->dest_fname, nullptr);
    EXPECT_EQ(img->type, IMAGE_FITS);
    EXPECT_EQ(Contents(img->data, 2), Bytes16({77 * 256}));
}

TEST(ConvertToType, RefusedTypesLeaveTheImageAlone)
{
    // Types 0 and 4 get one message and the negative type another. Each returns null before the
    // image is touched, so the caller can go on using it.
    const struct {
        int type;
        const char *message;
    } cases[] = {
        {0, "ConvertToType: new type 0 not supported\n"},
        {4, "ConvertToType: new type 4 not supported\n"},
        {-1, "ConvertToType: invalid type -1\n"},
    };
    for (const auto &c : cases) {
        ImagePtr img = FitsImage(16, 1, 1, Bytes16({0x1234}), "keep.fits");
        unsigned char *data = img->data;
        void *info = img->info;
        CaptureStdout();
        EXPECT_EQ(ConvertToType(img.get(), c.type, 8), nullptr);
        EXPECT_EQ(GetCapturedStdout(), c.message);
        EXPECT_EQ(img->type, IMAGE_FITS);
        EXPECT_EQ(img->depth, 16);
        EXPECT_EQ(img->data, data);
        EXPECT_EQ(img->info, info);
        EXPECT_STREQ(img->dest_fname, "keep.fits");
    }
}

TEST(ConvertToType, PpmTargetEndsTheProcess)
{
    ImagePtr img = FitsImage(16, 1, 1, Bytes16({0}), "p.fits");
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and the braced list could not be deduced.
    for (auto convert : {+[](Image *i) { ConvertToType(i, IMAGE_PPM, 8); },
                         +[](Image *i) { ConvertToPPM(i, 16); }}) {
        auto r = lk::InChild([&] { convert(img.get()); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "ConvertToPPM: Not Implemented\n");
    }
}

TEST(ConvertToType, UnsupportedDepthEndsTheProcess)
{
    ImagePtr img = FitsImage(16, 1, 1, Bytes16({0}), "p.fits");
    // The target type is valid, so the call gets as far as ConvertBufferDepth, which exits on the
    // pair 16 -> 32. A bad depth is therefore fatal, while a bad type only returns null.
    auto r = lk::InChild([&] { ConvertToType(img.get(), IMAGE_BMP, 32); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ConvertBufferDepth: Unknown depth converting 16 -> 32\n");
}

TEST(ConvertToType, PerTypeOperationsKeepTheName)
{
    ImagePtr a = FitsImage(16, 1, 1, Bytes16({0}), "a.fits");
    // Renaming belongs to ConvertToType alone. Code that calls the per-type functions directly has
    // to adjust dest_fname itself.
    ASSERT_EQ(ConvertToBMP(a.get(), 8), a.get());
    EXPECT_STREQ(a->dest_fname, "a.fits");
    EXPECT_EQ(a->type, IMAGE_BMP);
    ImagePtr b = BmpImage(8, 1, 1, {1}, "b.bmp");
    ASSERT_EQ(ConvertToFITS(b.get(), 8), b.get());
    EXPECT_STREQ(b->dest_fname, "b.bmp");
    EXPECT_EQ(b->type, IMAGE_FITS);
}

TEST(ConvertToType, MissingPixelBufferFails)
{
    const struct {
        int src_type, depth, type;
        const char *message;
    } cases[] = {
        {IMAGE_FITS, 16, IMAGE_BMP, "ConvertToBMP: Buffer conversion failed\n"},
        {IMAGE_BMP, 8, IMAGE_FITS, "ConvertToFITS: Buffer conversion failed\n"},
    };
    for (const auto &c : cases) {
        // Each source is tried at its own depth and at 24. At equal depth ConvertBufferDepth hands
        // the null pointer back silently, so only the caller's message appears; at 24 it prints
        // its own refusal first.
        for (int depth : {c.depth, 24}) {
            ImagePtr img = c.src_type == IMAGE_FITS ? FitsImage(c.depth, 2, 2, Bytes(8), "n.x")
                                                    : BmpImage(c.depth, 2, 2, Bytes(4), "n.x");
            free(img->data);
            // Clearing the pointer after the free creates the case under test and also keeps the
            // image's owner from freeing the buffer again.
            img->data = nullptr;
            void *info = img->info;
            CaptureStdout();
            EXPECT_EQ(ConvertToType(img.get(), c.type, depth), nullptr);
            std::string want = c.message;
            if (depth != c.depth)
                want = "ConvertBufferDepth: no pixel buffer to convert\n" + want;
            EXPECT_EQ(GetCapturedStdout(), want);
            EXPECT_EQ(img->type, c.src_type);
            EXPECT_EQ(img->depth, c.depth);
            EXPECT_EQ(img->info, info);
            EXPECT_STREQ(img->dest_fname, "n.x");
        }
    }
}

// -------------------------------------------------------- direct conversion

struct DirectCase {
    // No size is given: the test treats the input as a single row and derives its width from the
    // byte count.
    const char *what;
    int from, to;
    Bytes in, out;
};

TEST(ConvertImage, PixelRules)
{
    // Here each 16-bit term is floored by itself. For grey 1 that is 29 + 150 + 76 = 255. The
    // boundary rows use products that are whole numbers in decimal: 125 * 256 * 0.587 is 18784,
    // but the stored weight is slightly smaller, so the floor is 18783.
    const DirectCase cases[] = {
        {"24 to 8 greys", 24, 8,
         {0, 0, 0, 1, 1, 1, 23, 23, 23, 128, 128, 128, 255, 255, 255},
         {0, 0, 22, 127, 254}},
        {"24 to 8 primaries", 24, 8, {255, 0, 0, 0, 255, 0, 0, 0, 255}, {29, 149, 76}},
        {"24 to 16 greys", 24, 16, {255, 255, 255, 1, 1, 1, 125, 125, 125},
         Bytes16({65278, 255, 31998})},
        {"24 to 16 terms at the boundary", 24, 16,
         {0, 125, 0, 0, 0, 125, 0, 250, 0, 0, 0, 250},
         Bytes16({18783, 9567, 37567, 19135})},
        {"16 to 8", 16, 8, Bytes16({0x12AB, 0x00FF}), {0x12, 0}},
        {"16 to 24", 16, 24, Bytes16({0xABCD}), {0xAB, 0xAB, 0xAB}},
        {"8 to 16", 8, 16, {255, 1}, Bytes16({65280, 256})},
        {"8 to 24", 8, 24, {9}, {9, 9, 9}},
    };
    for (const auto &c : cases) {
        int n = static_cast<int>(c.in.size()) / (c.from / 8);
        ImagePtr src = FitsImage(c.from, n, 1, c.in, "src.fit");
        // ConvertImage returns a new image that the caller owns, so it goes straight into an
        // ImagePtr, and the source must stay unchanged.
        ImagePtr out(ConvertImage(src.get(), IMAGE_FITS, c.to));
        ASSERT_NE(out, nullptr) << c.what;
        ASSERT_EQ(BufferSize(out.get()), c.out.size()) << c.what;
        EXPECT_EQ(Contents(out->data, c.out.size()), c.out) << c.what;
        EXPECT_EQ(Contents(src->data, c.in.size()), c.in) << c.what << ": source changed";
    }
}

TEST(ConvertImage, TheTwo24To16RulesDiffer)
{
    Bytes white = {255, 255, 255};
    ImagePtr src = BmpImage(24, 1, 1, white, "w.bmp");
    // The direct path scales by 256 before flooring each term and gets 65278 for white. The buffer
    // path floors to 254 first and then shifts, which gives 65024. The two are not
    // interchangeable.
    ImagePtr direct(ConvertImage(src.get(), IMAGE_FITS, 16));
    unsigned char *buffer = ConvertBufferDepth(src->data, 1, 1, 24, 16);
    EXPECT_EQ(Contents(direct->data, 2), Bytes16({65278}));
    EXPECT_EQ(Contents(buffer, 2), Bytes16({65024}));
    free(buffer);
}

TEST_F(AllColours, DirectGreyIsExactForEveryColour)
{
    ExactWeights x;
    // This image borrows the suite's pixels instead of owning a copy, so its data pointer has to
    // be cleared before the ImagePtr goes out of scope; otherwise the shared buffer would be freed
    // here and again at teardown.
    ImagePtr src(CreateFitsImage("all.fit", kSide, kSide, 24, colours, -1, -1.0));
    ImagePtr grey8(ConvertImage(src.get(), IMAGE_FITS, 8));
    CheckAll(grey8->data, 8, [&](unsigned b, unsigned g, unsigned r) { return x.Grey8(b, g, r); });
    ImagePtr grey16(ConvertImage(src.get(), IMAGE_FITS, 16));
    CheckAll(grey16->data, 16, [&](unsigned b, unsigned g, unsigned r) { return x.Grey16(b, g, r); });
    src->data = nullptr;  // the suite's buffer
}

TEST(ConvertImage, NewImageRecord)
{
    ImagePtr src = FitsImage(16, 3, 2, Bytes16({1, 2, 3, 4, 5, 0xFF00}), "src.fits");
    auto *sfi = static_cast<FitsInfo *>(src->info);
    // The source gets unusual values throughout, so a field copied by mistake can be told from one
    // set afresh. Of these, only the cutout is expected in the new image; the size, scaling, sub
    // and tm fields start anew.
    sfi->bzero = 0;
    sfi->bscale = 2.5;
    src->src_width = 7;
    src->src_height = 9;
    src->sub_x = 5;
    src->sub_y = 6;
    src->tm_sec = 9;
    src->tm_tsc = 10;
    SetCutoutRegion(src.get(), 1, 0, 2, 1);

    const struct {
        int depth;
        const char *name;
        int bzero;
    } cases[] = {{8, "convert_16_8.fit", 0}, {16, "convert_16_16.fit", 32768}, {24, "convert_16_24.fit", 0}};
    for (const auto &c : cases) {
        ImagePtr out(convert_to_fits(src.get(), c.depth));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->type, IMAGE_FITS);
        EXPECT_STREQ(out->dest_fname, c.name);
        EXPECT_STREQ(out->src_fname, "<internal>");
        EXPECT_EQ(out->width, 3);
        EXPECT_EQ(out->height, 2);
        EXPECT_EQ(out->src_width, 3);
        EXPECT_EQ(out->src_height, 2);
        EXPECT_EQ(out->depth, c.depth);
        // This must hold for the 16 to 16 row as well: source and result are released separately
        // and cannot share pixels.
        EXPECT_NE(out->data, src->data);
        auto *fi = static_cast<FitsInfo *>(out->info);
        ASSERT_NE(fi, nullptr);
        EXPECT_NE(out->info, src->info);
        EXPECT_EQ(fi->bzero, c.bzero) << c.name;
        EXPECT_EQ(fi->bscale, 1.0);
        EXPECT_EQ(fi->header, nullptr);
        EXPECT_EQ(out->cutout_x1, 1);
        EXPECT_EQ(out->cutout_y1, 0);
        EXPECT_EQ(out->cutout_x2, 2);
        EXPECT_EQ(out->cutout_y2, 1);
        EXPECT_EQ(out->sub_x, 0);
        EXPECT_EQ(out->sub_y, 0);
        EXPECT_EQ(out->tm_sec, 0u);
        EXPECT_EQ(out->tm_tsc, 0u);
    }
    // The source is left as it was.
    EXPECT_EQ(src->type, IMAGE_FITS);
    EXPECT_EQ(src->depth, 16);
    EXPECT_EQ(sfi->bzero, 0);
    EXPECT_EQ(Contents(src->data, 12), Bytes16({1, 2, 3, 4, 5, 0xFF00}));
}

TEST(ConvertImage, SameDepthCopiesTheBuffer)
{
    // Depth 32 works here because a copy needs no pixel rule; as a target from another depth it is
    // refused.
    for (int depth : {8, 16, 24, 32}) {
        Bytes pixels;
        // Four pixels of depth / 8 bytes each make at most 16 bytes, and the pattern never repeats
        // within that length, so a short or shifted copy would show up.
        for (int i = 0; i < 4 * depth / 8; i++)
            pixels.push_back(static_cast<unsigned char>(17 * i + 3));
        ImagePtr src = BmpImage(depth, 2, 2, pixels, "s.bmp");
        ImagePtr out(ConvertImage(src.get(), IMAGE_FITS, depth));
        EXPECT_EQ(out->depth, depth);
        EXPECT_NE(out->data, src->data);
        EXPECT_EQ(Contents(out->data, pixels.size()), pixels) << depth;
        EXPECT_EQ(static_cast<FitsInfo *>(out->info)->bzero, depth == 16 ? 32768 : 0);
        EXPECT_EQ(out->dest_fname, "convert_" + std::to_string(depth) + "_" + std::to_string(depth) + ".fit");
    }
}

TEST(ConvertImage, RefusalsEndTheProcess)
{
    ImagePtr s16 = FitsImage(16, 2, 1, Bytes16({1, 2}), "a.fit");
    ImagePtr s32 = FitsImage(32, 1, 1, Bytes(4), "b.fit");
    ImagePtr none = FitsImage(8, 2, 2, Bytes(4), "c.fit");
    // An image with a size but no pixels. ConvertImage refuses it even at equal depth, where
    // ConvertBufferDepth would return the null pointer.
    free(none->data);
    none->data = nullptr;
    ImagePtr huge = FitsImage(8, 1, 1, Bytes(1), "d.fit");
    // Only the recorded size grows; the buffer still has one byte, so the size check has to stop
    // the conversion before any pixel is read. 50000 * 50000 is 2.5 billion, more than an int can
    // hold.
    huge->width = huge->height = 50000;

    const struct {
        Image *src;
        int type, depth;
        const char *message;
    } cases[] = {
        {s16.get(), IMAGE_PPM, 8, "ConvertImage: Unsupported image type 1\n"},
        {s16.get(), 0, 8, "ConvertImage: Unsupported image type 0\n"},
        {s16.get(), 7, 8, "ConvertImage: Unsupported image type 7\n"},
        {s16.get(), IMAGE_BMP, 8, "convert_to_bmp: unsupported\n"},
        {s16.get(), IMAGE_FITS, 32, "convert_to_fits: target depth 32 not supported\n"},
        {s16.get(), IMAGE_FITS, 0, "convert_to_fits: target depth 0 not supported\n"},
        {s32.get(), IMAGE_FITS, 8, "convert_to_fits: source image depth 32 not supported\n"},
        {none.get(), IMAGE_FITS, 16, "convert_to_fits: source image has no pixel data\n"},
        {none.get(), IMAGE_FITS, 8, "convert_to_fits: source image has no pixel data\n"},
        {huge.get(), IMAGE_FITS, 16,
         "convert_to_fits: invalid image size 50000 x 50000 at depth 16\n"},
    };
    for (const auto &c : cases) {
        // Refusals here end the process with status 1, where ConvertToType returns null for a bad
        // type, so each one needs its own child.
        auto r = lk::InChild([&] { ConvertImage(c.src, c.type, c.depth); });
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, c.message);
    }
    auto r = lk::InChild([&] { convert_to_bmp(s16.get(), 8); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "convert_to_bmp: unsupported\n");
}

// ----------------------------------------------------- converted images save

std::vector<long> Numbers(const std::string &text)
{
    // Reading stops at the first token that is not a number, so stray text in the output gives a
    // shorter list and fails the comparison.
    std::vector<long> v;
    std::istringstream in(text);
    long x;
    while (in >> x)
        v.push_back(x);
    return v;
}

TEST(ConvertedImage, Fits16SavedAsBmp8OpensInPillow)
{
    if (!lk::HavePythonModule("PIL"))
        GTEST_SKIP() << "python3-pil is not installed";
    lk::TempDir dir;
    const int w = 5, h = 3;  // rows of 5 bytes are padded to 8 in the file
    std::vector<uint16_t> values;
    // The largest value is 14 * 4369 + 127 = 61293, which fits 16 bits. The high bytes are all
    // different, so swapped pixels or rows would be seen.
    for (int i = 0; i < w * h; i++)
        values.push_back(static_cast<uint16_t>(i * 4369 + 0x7F));
    Bytes pixels(values.size() * 2);
    memcpy(pixels.data(), values.data(), pixels.size());
    ImagePtr img = FitsImage(16, w, h, pixels, (dir / "x.fits").c_str());

    ASSERT_EQ(ConvertToType(img.get(), IMAGE_BMP, 8), img.get());
    // The conversion has changed the extension in dest_fname, and the new path is where the saved
    // file is read back from.
    ASSERT_EQ(img->dest_fname, dir / "x.bmp");
    ASSERT_EQ(WriteImage(img.get()), 1);

    auto r = lk::Run({lk::Python(), lk::TestDir() + "/convert_read.py", "bmp", dir / "x.bmp"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The first line of the script's output carries format and size; everything after it is pixel
    // values.
    std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(first, "BMP 5 3");
    std::vector<long> want;
    // The expected grey is the high byte alone, listed row by row from the top, without the
    // padding bytes of the file.
    for (uint16_t v : values)
        want.push_back(v >> 8);
    EXPECT_EQ(Numbers(r.out.substr(first.size())), want);
}

TEST(ConvertedImage, Bmp8SavedAsFits16PassesFitsverify)
{
    if (!lk::Succeeds("command -v fitsverify"))
        GTEST_SKIP() << "fitsverify is not installed";
    lk::TempDir dir;
    const int w = 4, h = 3;
    Bytes grey = {0, 1, 2, 3, 10, 20, 30, 40, 128, 200, 254, 255};
    ImagePtr img = BmpImage(8, w, h, grey, (dir / "flat.bmp").c_str());

    ASSERT_EQ(ConvertToType(img.get(), IMAGE_FITS, 16), img.get());
    ASSERT_EQ(img->dest_fname, dir / "flat.fit");
    ASSERT_EQ(WriteImage(img.get()), 1);

    // The / that joins the path binds tighter than +, so the full path is built first and then set
    // between the quotes for the shell.
    auto v = lk::Run({"/bin/sh", "-c", "fitsverify '" + dir / "flat.fit" + "'"});
    EXPECT_NE(v.out.find("Verification found 0 warning(s) and 0 error(s)."), std::string::npos)
        << v.out << v.err;
    EXPECT_EQ(v.status, 0) << v.out;

    // This skip comes after the fitsverify checks, so their results still count when astropy is
    // absent.
    if (!lk::HavePythonModule("astropy"))
        GTEST_SKIP() << "python3-astropy is not installed: values not compared";
    auto r = lk::Run({lk::Python(), lk::TestDir() + "/convert_read.py", "fits", dir / "flat.fit"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(first, "16 4 3");
    // File order is bottom row first; pixels 0 and 1 carry the writer's
    // black and white markers.
    std::vector<long> want;
    for (int y = h - 1; y >= 0; y--)
        for (int x = 0; x < w; x++) {
            int i = y * w + x;
            // The markers replace the first two pixels of the top row, which comes last in the
            // file. Pixel 1 thus reads 65535 instead of 1 << 8 = 256, while an ordinary pixel such
            // as 200 reads 51200.
            want.push_back(i == 0 ? 0 : i == 1 ? 65535 : grey[i] << 8);
        }
    EXPECT_EQ(Numbers(r.out.substr(first.size())), want);
}

}  // namespace
