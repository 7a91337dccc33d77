// BMP reader and writer, and interop with Pillow both ways.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <vector>

#include "fileio/fileio.h"
#include "globals/globals.h"
#include "test_support.h"
#include "util/util.h"

#if defined(__SANITIZE_ADDRESS__)
// Turns off the address-space cap in ClaimedSizesDriveNoLargeAllocation: AddressSanitizer reserves
// a huge range of addresses for its shadow memory, so a child capped at 512 MiB could not run
// under it.
#define LK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature cannot
// parse the call, even behind a defined() on the same line.
#define LK_ASAN 1
#endif
#endif

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// ------------------------------------------------------------ file fixtures

std::string Le16(uint32_t v)
{
    // The braces build the string from a list of two chars, so a zero byte is kept as data.
    // Le16(1078), which is 0x0436, gives the bytes 36 04.
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
}
// Low half first, as BMP stores its fields. A negative field is cast to uint32_t by the caller and
// keeps its two's complement bits: -2 becomes FE FF FF FF.
std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

// The defaults describe a valid 2 x 2, 24-bit header, so a test states just what it changes. Many
// tests fill the first four fields by position, as in Hdr{2, 1, 8, 16}; reordering them would
// silently change those files.
struct Hdr {
    int32_t width = 2, height = 2;
    int16_t bitcount = 24;
    int32_t clr_used = 0;
    int16_t planes = 1;
    int32_t offset = -1;  // -1: 54 + the map given
    int32_t bi_size = 40;
    uint32_t compression = 0;
};

// A whole file: header, map (4 bytes an entry) and the stored rows.
std::string Bmp(const Hdr &h, const std::string &map, const std::string &rows)
{
    // An offset of 0 or more is written as given, even when it contradicts the map, which is how
    // the offset faults are made. Otherwise it follows the map: 16 entries give 54 + 64 = 118, 256
    // entries give 54 + 1024 = 1078.
    uint32_t offset = h.offset >= 0 ? static_cast<uint32_t>(h.offset) : 54 + map.size();
    std::string s = "BM";
    // The size field counts from the offset claimed, not from the bytes really present, so it is
    // off whenever a test sets its own offset.
    s += Le32(static_cast<uint32_t>(offset + rows.size())) + Le16(0) + Le16(0) + Le32(offset);
    s += Le32(static_cast<uint32_t>(h.bi_size)) + Le32(static_cast<uint32_t>(h.width)) +
         Le32(static_cast<uint32_t>(h.height));
    s += Le16(static_cast<uint16_t>(h.planes)) + Le16(static_cast<uint16_t>(h.bitcount));
    // The three zeros after the compression are the image size and the two resolutions, which BMP
    // lets an uncompressed file leave at 0.
    s += Le32(h.compression) + Le32(0) + Le32(0) + Le32(0);
    s += Le32(static_cast<uint32_t>(h.clr_used)) + Le32(0);
    return s + map + rows;
}

// Map entries given as blue, green, red; reserved bytes 0.
std::string Map(const std::vector<std::vector<int>> &bgr)
{
    // Each entry is built from a braced list so that its zero bytes count; appended as a C string
    // it would end at the first 0, and every later entry would shift.
    std::string m;
    for (const auto &e : bgr)
        m += std::string{static_cast<char>(e[0]), static_cast<char>(e[1]), static_cast<char>(e[2]), 0};
    return m;
}

// Entry i shows as grey level i, or as 255 - i when inverted. The inverted map lets a test tell a
// looked-up level from a raw index: index 10 must come out as 245.
std::string GreyMap(int n, bool inverted = false)
{
    std::vector<std::vector<int>> e;
    for (int i = 0; i < n; i++) {
        int v = inverted ? 255 - i : i;
        e.push_back({v, v, v});
    }
    return Map(e);
}

// Rows in file order, each padded with `pad` (a byte value) to 4 bytes.
std::string Stored(const std::vector<std::string> &rows, char pad = 0)
{
    // The outer % 4 keeps a row that is already a multiple of 4 from gaining four bytes: 3 bytes
    // get 1, 4 get 0, 5 get 3.
    std::string s;
    for (const auto &r : rows)
        s += r + std::string((4 - r.size() % 4) % 4, pad);
    return s;
}

std::string Bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

// Pixels in memory are taken as packed rows, top row first, with no padding, unlike the file. The
// depth must be a multiple of 8, and the cast on the width makes the whole product size_t rather
// than int.
std::string DataOf(const Image *img)
{
    return std::string(reinterpret_cast<const char *>(img->data),
                       static_cast<size_t>(img->width) * img->height * (img->depth / 8));
}

// Loads bytes written to a .bmp file; the messages printed land in `out`.
Image *LoadBytes(const lk::TempDir &dir, const std::string &bytes, std::string *out = nullptr)
{
    std::string path = dir / "in.bmp";
    lk::WriteFile(path, bytes);
    // The load runs in this process, so it suits files that LoadImage accepts or rejects by
    // returning null. Header faults end the process and need lk::InChild instead. Without `out`,
    // any message counts as a failure. The caller destroys the image returned.
    CaptureStdout();
    Image *img = LoadImage(path.c_str(), nullptr);
    std::string text = GetCapturedStdout();
    if (out)
        *out = text;
    else
        EXPECT_EQ(text, "");
    return img;
}

// The cast is right just for an image of type IMAGE_BMP whose info has been set.
const BmpInfo *Info(const Image *img) { return static_cast<const BmpInfo *>(img->info); }

// ------------------------------------------------------------------ reader

TEST(BmpReader, GreyMapKeepsDepth8AndStoresLevels)
{
    // A colour count of 0 in an 8-bit header stands for 256 entries. The file's first row 0, 1, 2
    // becomes 255, 254, 253 and must land last in memory; the second, 10, 200, 255, becomes 245,
    // 55, 0 and lands first. Padding of 'x' would show up if it were copied.
    lk::TempDir dir;
    // 3 x 2, inverted map: index i shows as 255 - i. File rows: bottom first.
    std::string file = Bmp({3, 2, 8, 0}, GreyMap(256, true),
                           Stored({Bytes({0, 1, 2}), Bytes({10, 200, 255})}, 'x'));
    Image *img = LoadBytes(dir, file);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->type, IMAGE_BMP);
    EXPECT_EQ(img->depth, 8);
    EXPECT_EQ(img->width, 3);
    EXPECT_EQ(img->height, 2);
    EXPECT_EQ(Info(img)->cmap_entries, 256);
    ASSERT_NE(Info(img)->cmap, nullptr);
    EXPECT_EQ(DataOf(img), Bytes({245, 55, 0, 255, 254, 253}));
    DestroyImage(img);
}

// A grey map shorter than 256 entries keeps the image at 8 bits, and the reader reports the count
// it found. Filling it up to 256 is left to the writer.
TEST(BmpReader, ShortGreyMapKeepsItsCount)
{
    lk::TempDir dir;
    Hdr h{2, 1, 8, 16};
    h.planes = 2;  // not looked at in an 8-bit file
    Image *img = LoadBytes(dir, Bmp(h, GreyMap(16), Stored({Bytes({15, 3})})));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->depth, 8);
    EXPECT_EQ(Info(img)->cmap_entries, 16);
    EXPECT_EQ(DataOf(img), Bytes({15, 3}));
    DestroyImage(img);
}

// The decision between 8 and 24 bits looks at the whole map, not at the entries the pixels use:
// the pixels are 2, 0 and 5, yet a coloured entry 15 is enough to make the image 24-bit.
TEST(BmpReader, OneColourEntryMakesA24BitImage)
{
    struct Case {
        const char *what;
        int entry;                // the entry that is changed
        std::vector<int> bgr;     // to this
        int depth;
    } cases[] = {
        {"red differs, unused entry", 15, {7, 7, 8}, 24},
        {"blue differs, used entry", 2, {9, 2, 2}, 24},
        {"green differs", 0, {0, 1, 0}, 24},
        {"reserved byte is not looked at", -1, {}, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lk::TempDir dir;
        std::vector<std::vector<int>> e;
        for (int i = 0; i < 16; i++)
            e.push_back({i, i, i});
        if (c.entry >= 0)
            e[c.entry] = c.bgr;
        std::string map = Map(e);
        // Byte 23 is the reserved byte of entry 5, which the third pixel uses, so a reader that
        // compared all four bytes would wrongly take the map for a coloured one.
        if (c.entry < 0)
            map[4 * 5 + 3] = 77;
        Image *img = LoadBytes(dir, Bmp({3, 1, 8, 16}, map, Stored({Bytes({2, 0, 5})})));
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->depth, c.depth);
        // In a 24-bit result each index has been replaced by the blue, green and red of its entry.
        // The count then drops to 0 while the map pointer stays set, so code must go by
        // cmap_entries, not by the pointer, to know whether a map applies.
        if (c.depth == 24) {
            std::string want;
            for (int i : {2, 0, 5})
                want += Bytes({e[i][0], e[i][1], e[i][2]});
            EXPECT_EQ(DataOf(img), want);
            EXPECT_EQ(Info(img)->cmap_entries, 0);
            EXPECT_NE(Info(img)->cmap, nullptr);
        } else {
            EXPECT_EQ(DataOf(img), Bytes({2, 0, 5}));
            EXPECT_EQ(Info(img)->cmap_entries, 16);
        }
        DestroyImage(img);
    }
}

TEST(BmpReader, TwentyFourBitRowsKeepTheirOrderAndDropPadding)
{
    // Rows of 3, 6, 9, 12 and 15 bytes need 1, 2, 3, 0 and 1 bytes of padding, so every padding
    // length occurs.
    for (int width : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(width);
        lk::TempDir dir;
        std::string bottom, top;
        // The bottom row holds 1 to 15 at most and the top one 100 to 114, so swapped rows or a
        // leaked 0xEE cannot pass for right values.
        for (int i = 0; i < 3 * width; i++) {
            bottom += static_cast<char>(i + 1);
            top += static_cast<char>(100 + i);
        }
        Image *img = LoadBytes(dir, Bmp({width, 2, 24}, "", Stored({bottom, top}, '\xEE')));
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->depth, 24);
        EXPECT_EQ(Info(img)->cmap, nullptr);
        EXPECT_EQ(DataOf(img), top + bottom);
        // A load also sets the window to the whole image: its width equals the image's, and the
        // last row is height - 1, here 1.
        EXPECT_EQ(img->src_width, width);
        EXPECT_EQ(img->cutout_y2, 1);
        DestroyImage(img);
    }
}

TEST(BmpReader, TwentyFourBitIgnoresColoursUsed)
{
    lk::TempDir dir;
    Hdr h{1, 1, 24, 5};
    // Index-like bytes well above the count: read as plain blue, green, red.
    Image *img = LoadBytes(dir, Bmp(h, "", Stored({Bytes({200, 6, 250})})));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(Info(img)->cmap_entries, 0);
    EXPECT_EQ(DataOf(img), Bytes({200, 6, 250}));
    DestroyImage(img);
}

// With 16 entries, index 15 is the last valid one and 16 the first that is not. This fault shows
// up among the pixels, after the header was accepted, so LoadImage returns null and the process
// goes on.
TEST(BmpReader, IndexNotBelowTheCountFailsTheLoad)
{
    lk::TempDir dir;
    std::string out;
    Image *img = LoadBytes(dir, Bmp({2, 1, 8, 16}, GreyMap(16), Stored({Bytes({15, 16})})), &out);
    EXPECT_EQ(img, nullptr);
    EXPECT_EQ(out, "Colourmap entry 16 > colourmap size of 16\nread_image: failed\n");
}

// LoadImage ends the process with status 1 on each of these headers, so every case runs in a
// child, and its two output streams are compared in full.
TEST(BmpReader, HeaderFaultsEndTheProcess)
{
    const std::string grey = GreyMap(256);
    // The header comes in by value, so `change` edits a copy and each case starts from its own
    // fresh Hdr.
    auto with = [](Hdr h, auto change) {
        change(h);
        return h;
    };
    // The 257 and -1 entry cases carry offsets that agree with their counts (54 + 4 x 257 = 1082
    // and 54 - 4 = 50), so the offset check cannot catch them and the range check must. The 4-bit
    // RLE4 file must be refused for its compression, which therefore has to be checked before the
    // bit depth.
    struct Case {
        const char *what;
        // The size limits are about what an int can hold, 2147483647. At 24 bits 30000 x 30000
        // needs 2.7 billion bytes, and a row of 1000000000 pixels needs 3 billion, which is
        // refused even with no rows at all.
        std::string file;
        std::string out;  // %s stands for the path
        // The two files too short to hold the signature report on standard error; every later
        // fault is reported on standard output.
        std::string err;
    } cases[] = {
        {"empty file", "", "", "Short read\n"},
        {"one byte", "B", "", "Short read\n"},
        {"no signature", "BX" + std::string(52, '\0'), "Missing BM header - '%s' not a BMP file?\n", ""},
        {"header cut short", "BM" + std::string(51, '\0'), "Short read\n", ""},
        {"info header size", Bmp(with(Hdr{}, [](Hdr &h) { h.bi_size = 12; }), "", ""),
         "Header size 12 not 40 bytes\n", ""},
        {"24-bit offset", Bmp(with(Hdr{}, [](Hdr &h) { h.offset = 1078; }), "", ""),
         "24bpp: Image data offset 1078 not 54 bytes\n", ""},
        {"24-bit planes", Bmp(with(Hdr{}, [](Hdr &h) { h.planes = 2; }), "", ""),
         "Error in header: planes=2, bitcount=24\n", ""},
        {"8-bit, 256 entries, offset 54", Bmp(with(Hdr{2, 2, 8, 0}, [](Hdr &h) { h.offset = 54; }), "", ""),
         "8bpp: Image data offset 54 not 1078 bytes\n", ""},
        {"8-bit, 16 entries, offset 1078", Bmp(with(Hdr{2, 2, 8, 16}, [](Hdr &h) { h.offset = 1078; }), "", ""),
         "8bpp: Image data offset 1078 not 118 bytes\n", ""},
        {"8-bit, map cut short", Bmp(with(Hdr{2, 2, 8, 16}, [](Hdr &h) { h.offset = 118; }), GreyMap(15), ""),
         "Short read on colour map\n", ""},
        {"8-bit, more than 256 entries", Bmp({2, 2, 8, 257}, GreyMap(256) + GreyMap(1), ""),
         "8bpp: Colour map size 257 not between 0 and 256\n", ""},
        {"8-bit, negative entries", Bmp(with(Hdr{2, 2, 8, -1}, [](Hdr &h) { h.offset = 50; }), "", ""),
         "8bpp: Colour map size -1 not between 0 and 256\n", ""},
        {"16-bit", Bmp({2, 2, 16}, "", ""), "load_bmp_header: end of function reached\n", ""},
        {"32-bit", Bmp({2, 2, 32}, "", ""), "load_bmp_header: end of function reached\n", ""},
        {"1-bit", Bmp({2, 2, 1}, "", ""), "load_bmp_header: end of function reached\n", ""},
        {"top-down 24-bit", Bmp({2, -2, 24}, "", std::string(16, '\0')),
         "load_bmp_header: negative size 2 x -2 in '%s' (top-down bitmap) not supported\n", ""},
        {"negative width 8-bit", Bmp({-3, 2, 8}, grey, std::string(16, '\0')),
         "load_bmp_header: negative size -3 x 2 in '%s' (top-down bitmap) not supported\n", ""},
        {"24-bit too large", Bmp({50000, 50000, 24}, "", ""),
         "load_bmp_header: image of 50000 x 50000 at 24 bits in '%s' is too large\n", ""},
        {"row too large, no rows", Bmp({1000000000, 0, 24}, "", ""),
         "load_bmp_header: image of 1000000000 x 0 at 24 bits in '%s' is too large\n", ""},
        // 900 million pixels fit at 8 bits, not once the map makes them 24-bit.
        {"colour map too large", Bmp({30000, 30000, 8, 2}, Map({{1, 2, 3}, {0, 0, 0}}), ""),
         "load_bmp_header: image of 30000 x 30000 at 24 bits in '%s' is too large\n", ""},
        // Compressed rows would be read as raw pixels: refused, by name.
        {"RLE8", Bmp(with(Hdr{2, 2, 8}, [](Hdr &h) { h.compression = 1; }), grey, std::string(8, '\0')),
         "load_bmp_header: compressed bitmap (RLE8, compression 1) in '%s' not supported\n", ""},
        {"RLE4", Bmp(with(Hdr{2, 2, 4}, [](Hdr &h) { h.compression = 2; }), "", ""),
         "load_bmp_header: compressed bitmap (RLE4, compression 2) in '%s' not supported\n", ""},
        {"bit fields", Bmp(with(Hdr{2, 2, 24}, [](Hdr &h) { h.compression = 3; }), "", std::string(16, '\0')),
         "load_bmp_header: compressed bitmap (BITFIELDS, compression 3) in '%s' not supported\n", ""},
        {"unknown", Bmp(with(Hdr{2, 2, 24}, [](Hdr &h) { h.compression = 77; }), "", std::string(16, '\0')),
         "load_bmp_header: compressed bitmap (unknown, compression 77) in '%s' not supported\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lk::TempDir dir;
        std::string path = dir / "bad.bmp";
        lk::WriteFile(path, c.file);
        lk::RunResult r = lk::InChild([&] { LoadImage(path.c_str(), nullptr); });
        std::string out = c.out;
        // One replacement is enough, since no expected text holds more than one %s.
        size_t at = out.find("%s");
        if (at != std::string::npos)
            out.replace(at, 2, path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(BmpReader, FileCutInsideThePixelsFailsAndGoesOn)
{
    // A missing padding byte counts as a short read too: the 1 x 2 image has two stored rows of 4
    // bytes, and the file keeps 7 of the 8. The 40000 x 40000 image needs 1.6 billion bytes, which
    // still fits an int, so its header passes and the pixel reader has to notice the end of the
    // file.
    struct Case {
        const char *what;
        std::string file;
    } cases[] = {
        {"24-bit, last padding byte missing", Bmp({1, 2, 24}, "", Stored({Bytes({1, 2, 3}), Bytes({4, 5, 6})})).substr(0, 54 + 7)},
        {"8-bit, second row missing", Bmp({5, 2, 8}, GreyMap(256), Stored({Bytes({1, 2, 3, 4, 5})}))},
        {"no rows at all", Bmp({4, 4, 24}, "", "")},
        {"huge size, tiny file", Bmp({40000, 40000, 8}, GreyMap(256), "abcd")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lk::TempDir dir;
        std::string out;
        Image *img = LoadBytes(dir, c.file, &out);
        EXPECT_EQ(img, nullptr);
        EXPECT_EQ(out, "Short read on image data\nread_image: failed\n");
    }
}

TEST(BmpReader, ClaimedSizesDriveNoLargeAllocation)
{
    // Each file claims far more memory than it can fill; with the address
    // space capped, making the buffer (or a row of it) would end the process.
    struct Case {
        const char *what;
        std::string file;
        // Status 3 is distinct from the 1 of a header fault, so a file refused too early, by its
        // header, would not pass. 46000 x 46000 is 2116000000, just under the int limit, which
        // lets that header through to the pixel reader.
        int status;  // 0: loaded, 3: refused
        std::string out;
    } cases[] = {
        {"2.1 GB of pixels in 100 bytes", Bmp({46000, 46000, 8}, GreyMap(256), std::string(100, '\0')), 3,
         "Short read on image data\nread_image: failed\n"},
        {"2 GB wide, no rows", Bmp({2000000000, 0, 8}, GreyMap(256), ""), 0, ""},
        {"no columns, 2 billion rows", Bmp({0, 2000000000, 8}, GreyMap(256), ""), 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lk::TempDir dir;
        std::string path = dir / "claims.bmp";
        lk::WriteFile(path, c.file);
        lk::RunResult r = lk::InChild([&] {
#if !defined(LK_ASAN) && !defined(_WIN32)
            // Soft and hard limit are both 512 MiB. An ordinary process cannot raise a lowered
            // hard limit again, which is one more reason to set it in a child.
            struct rlimit lim = {512u << 20, 512u << 20};
            setrlimit(RLIMIT_AS, &lim);
#endif
            Image *img = LoadImage(path.c_str(), nullptr);
            // _exit does not flush stdio, so without this call the messages still in the buffer
            // would be lost and the output comparison would fail.
            fflush(stdout);
            _exit(img ? 0 : 3);
        });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

// Called directly, with a record the header reader never checked: no rows,
// but a row of 3 x 10^9 bytes, which an int cannot hold.
TEST(BmpReader, DirectCallRefusesARowSizeThatDoesNotFit)
{
    // The record is filled by hand because load_bmp_header would end the process on this width.
    // The zeroed info means no map and no entries.
    Image *img = CreateImage();
    img->type = IMAGE_BMP;
    img->info = ZeroMalloc(sizeof(BmpInfo));
    img->width = 1000000000;
    img->height = 0;
    img->depth = 24;
    // The stream just has to exist: the row size must be refused before anything is read, so its
    // single byte has no meaning.
    FILE *f = fmemopen(nullptr, 1, "rb");
    ASSERT_NE(f, nullptr);
    CaptureStdout();
    EXPECT_EQ(load_bmp_data(f, img), 0);
    EXPECT_EQ(GetCapturedStdout(), "load_bmp_data: cannot read a 1000000000 x 0 image of 24 bits\n");
    // On refusal the buffer pointer stays null, so no allocation was left behind for DestroyImage
    // to deal with.
    EXPECT_EQ(img->data, nullptr);
    fclose(f);
    DestroyImage(img);
}

// A memory stream has no file descriptor, so the file's length cannot be asked for through one.
// The pixel reader must still load a whole image and notice a short one.
TEST(BmpReader, ReadsFromAStreamThatIsNotAFile)
{
    std::string good = Bmp({3, 2, 8}, GreyMap(256, true), Stored({Bytes({0, 1, 2}), Bytes({3, 4, 5})}));
    struct Case {
        const char *what;
        std::string bytes;
        int result;
        std::string out;
    } cases[] = {
        {"whole file", good, 1, ""},
        {"cut in the last row", good.substr(0, good.size() - 3), 0, "Short read on image data\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // fmemopen needs a writable buffer that outlives the stream, and the case is const, hence
        // the copy.
        std::string bytes = c.bytes;
        FILE *f = fmemopen(&bytes[0], bytes.size(), "rb");
        ASSERT_NE(f, nullptr);
        Image *img = CreateImage();
        img->type = IMAGE_BMP;
        CaptureStdout();
        // The header call must come first: it sets the size, depth and map that load_bmp_data
        // uses, and leaves the stream where the pixels can be read.
        ASSERT_EQ(load_bmp_header(f, img), 1);
        EXPECT_EQ(load_bmp_data(f, img), c.result);
        EXPECT_EQ(GetCapturedStdout(), c.out);
        if (c.result) {
            EXPECT_EQ(DataOf(img), Bytes({252, 251, 250, 255, 254, 253}));
        } else {
            EXPECT_EQ(img->data, nullptr);
        }
        fclose(f);
        DestroyImage(img);
    }
}

// ------------------------------------------------------------------ writer

class BmpWriter : public testing::Test {
protected:
    // White is a global that the writer reads, and several tests change it. Putting back 255,
    // which means no rescaling, keeps one test from altering the output of the next, even after a
    // failed assertion.
    void TearDown() override { White = 255; }
    lk::TempDir dir;
};

// A BMP image owning a copy of the pixels; map: 1024 bytes with the given
// count in use, or none.
Image *MakeBmp(const std::string &dest, int w, int h, int depth, const std::string &pixels,
               int entries = 0, bool with_map = false)
{
    // The window fields stay as CreateImage leaves them, and WriteImage then writes the whole
    // image; tests that want a smaller window set src_width and src_height afterwards.
    Image *img = CreateImage();
    img->type = IMAGE_BMP;
    img->dest_fname = strdup(dest.c_str());
    img->src_fname = strdup("<test>");
    img->width = w;
    img->height = h;
    img->depth = depth;
    img->data = static_cast<unsigned char *>(Malloc(static_cast<int>(pixels.size())));
    memcpy(img->data, pixels.data(), pixels.size());
    // The count and the map buffer are set independently so that tests can make them disagree. The
    // buffer starts as all zeros, so a grey ramp in the output must have come from the writer.
    BmpInfo *bi = static_cast<BmpInfo *>(ZeroMalloc(sizeof(BmpInfo)));
    bi->cmap_entries = entries;
    if (with_map)
        bi->cmap = static_cast<unsigned char *>(ZeroMalloc(1024));
    img->info = bi;
    return img;
}

// 37 is odd, so the values repeat only after 256 bytes, and neighbouring pixels differ: seed 0
// starts 3, 40, 77. A row or column taken from the wrong place therefore shows. The seed shifts
// the sequence by 11 a step.
std::string Pattern(size_t n, int seed = 0)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += static_cast<char>((i * 37 + seed * 11 + 3) % 256);
    return s;
}

// Reads from the highest byte down, since the file stores the lowest first: 36 04 00 00 gives
// 0x0436, or 1078. The cast to unsigned char keeps bytes above 127 from being sign-extended into
// the upper bits.
uint32_t FieldAt(const std::string &file, size_t offset, int size = 4)
{
    uint32_t v = 0;
    for (int i = size - 1; i >= 0; i--)
        v = v << 8 | static_cast<unsigned char>(file[offset + i]);
    return v;
}

// The rows a window of the buffer gives in the file: bottom row first,
// each padded with zeros.
std::string Rows(const std::string &buf, int w, int bpp, int x0, int y0, int sw, int sh)
{
    // x0 and y0 count from the top left of the buffer. A 4 x 4 window at (1, 1) of a buffer 6 wide
    // starts with row 4, at byte (4 x 6 + 1) x bpp, and ends with row 1.
    std::vector<std::string> rows;
    for (int y = y0 + sh - 1; y >= y0; y--)
        rows.push_back(buf.substr((static_cast<size_t>(y) * w + x0) * bpp, static_cast<size_t>(sw) * bpp));
    return Stored(rows);
}

// Without `out` the write must succeed silently. With it, neither the result nor the text is
// checked here, and the caller judges the messages. The file is read back even after a failure, so
// tests can see how much was written before it.
std::string WriteAndRead(Image *img, std::string *out = nullptr)
{
    CaptureStdout();
    int ok = WriteImage(img);
    std::string text = GetCapturedStdout();
    if (out)
        *out = text;
    else {
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(text, "");
    }
    return lk::ReadFile(img->dest_fname);
}

// 640 pixels give rows of 640 or 1920 bytes, both multiples of 4, so the file size is simply the
// offset plus width x height x bytes per pixel: 308278 bytes at 8 bits and 921654 at 24.
TEST_F(BmpWriter, HeaderFieldsFor8And24Bits)
{
    struct Case {
        int depth;
        uint32_t size, offset, clr_used;
    } cases[] = {
        {8, 1078 + 640 * 480, 1078, 256},
        {24, 54 + 640 * 480 * 3, 54, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.depth);
        Image *img = MakeBmp(dir / "h.bmp", 640, 480, c.depth, Pattern(640 * 480 * (c.depth / 8)),
                             c.depth == 8 ? 256 : 0, c.depth == 8);
        std::string file = WriteAndRead(img);
        ASSERT_EQ(file.size(), c.size);
        EXPECT_EQ(file.substr(0, 2), "BM");
        const struct {
            size_t at;
            int size;
            uint32_t value;
        } fields[] = {
            {2, 4, c.size}, {6, 2, 0},   {8, 2, 0},   {10, 4, c.offset},   {14, 4, 40},
            {18, 4, 640},   {22, 4, 480}, {26, 2, 1}, {28, 2, static_cast<uint32_t>(c.depth)},
            {30, 4, 0},     {34, 4, 0},  {38, 4, 0},  {42, 4, 0},          {46, 4, c.clr_used},
            {50, 4, 0},
        };
        for (const auto &f : fields)
            EXPECT_EQ(FieldAt(file, f.at, f.size), f.value) << "offset " << f.at;
        if (c.depth == 8) {
            for (int i = 0; i < 256; i++)
                ASSERT_EQ(file.substr(54 + 4 * i, 4), Bytes({i, i, i, 0})) << "entry " << i;
        }
        DestroyImage(img);
    }
}

// row_in_file is width x bytes per pixel rounded up to a multiple of 4: two 24-bit pixels take 6
// bytes and are stored in 8.
TEST_F(BmpWriter, RowsGoBottomFirstWithZeroPadding)
{
    struct Case {
        int depth, width, row_in_file;
    } cases[] = {
        {24, 1, 4}, {24, 2, 8}, {24, 4, 12}, {8, 1, 4}, {8, 6, 8}, {8, 8, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << "-bit, width " << c.width);
        const int bpp = c.depth / 8, h = 3;
        std::string buf = Pattern(static_cast<size_t>(c.width) * h * bpp, c.width);
        Image *img = MakeBmp(dir / "r.bmp", c.width, h, c.depth, buf, c.depth == 8 ? 256 : 0, c.depth == 8);
        std::string file = WriteAndRead(img);
        const size_t offset = c.depth == 8 ? 1078 : 54;
        std::string rows = file.substr(offset);
        EXPECT_EQ(rows.size(), static_cast<size_t>(c.row_in_file) * h);
        EXPECT_EQ(rows, Rows(buf, c.width, bpp, 0, 0, c.width, h));
        // With White at 255 the buffer must be unchanged after the write, so the rows cannot be
        // flipped in place.
        EXPECT_EQ(DataOf(img), buf);
        DestroyImage(img);
    }
}

// Each byte is divided by White / 255, cut down to a whole number and limited to 255. For White
// 510 the divisor is 2, so 3 gives 1 and 255 gives 127; for White 128, 100 gives 199 and 129 is
// held at 255. A White of 0 or below leaves the bytes alone.
TEST_F(BmpWriter, WhiteStretchesEveryByte)
{
    struct Case {
        int white;
        std::vector<int> in, out;
    } cases[] = {
        {255, {0, 1, 128, 254, 255}, {0, 1, 128, 254, 255}},
        {0, {0, 1, 128, 254, 255}, {0, 1, 128, 254, 255}},
        {-7, {0, 1, 128, 254, 255}, {0, 1, 128, 254, 255}},
        {510, {0, 1, 2, 3, 128, 255}, {0, 0, 1, 1, 64, 127}},
        // 128 / (128 / 255) falls just short of 255 in extended precision.
        {128, {0, 1, 100, 127, 128, 129, 255}, {0, 1, 199, 253, 254, 255, 255}},
        {1, {0, 1, 2}, {0, 254, 255}},
    };
    for (const auto &c : cases) {
        for (int depth : {8, 24}) {
            SCOPED_TRACE(testing::Message() << "White " << c.white << ", " << depth << "-bit");
            White = c.white;
            std::string in, want;
            // Each value fills all the bytes of a pixel, so the same expected list serves 8 and 24
            // bits.
            for (size_t i = 0; i < c.in.size(); i++) {
                in += std::string(depth / 8, static_cast<char>(c.in[i]));
                want += std::string(depth / 8, static_cast<char>(c.out[i]));
            }
            const int w = static_cast<int>(c.in.size());
            Image *img = MakeBmp(dir / "w.bmp", w, 1, depth, in, depth == 8 ? 256 : 0, depth == 8);
            std::string file = WriteAndRead(img);
            EXPECT_EQ(file.substr(depth == 8 ? 1078 : 54), Stored({want}));
            // The stretch is done in the image's own buffer, so writing the same image twice with
            // such a White would stretch it twice.
            EXPECT_EQ(DataOf(img), want);
            DestroyImage(img);
        }
    }
}

TEST_F(BmpWriter, RescalingReachesPixelsOutsideTheWindow)
{
    White = 510;
    // 3 x 3 buffer, 1 x 1 window: only the centre is written, all are halved.
    Image *img = MakeBmp(dir / "c.bmp", 3, 3, 8, Bytes({10, 20, 30, 40, 50, 60, 70, 80, 255}), 256, true);
    img->src_width = 1;
    img->src_height = 1;
    std::string file = WriteAndRead(img);
    // The window starts at (3 - 1) / 2 = 1 in both directions, which picks the 50; halved it is
    // 25, followed by three padding bytes.
    EXPECT_EQ(file.substr(1078), Bytes({25, 0, 0, 0}));
    EXPECT_EQ(DataOf(img), Bytes({5, 10, 15, 20, 25, 30, 35, 40, 127}));
    DestroyImage(img);
}

TEST_F(BmpWriter, WindowIsTakenFromTheCentre)
{
    // 6 x 7 buffer, window 4 x 4: 1 column off each side, 1 row off the
    // top and 2 off the bottom.
    for (int depth : {8, 24}) {
        SCOPED_TRACE(depth);
        const int bpp = depth / 8;
        std::string buf = Pattern(6 * 7 * bpp);
        Image *img = MakeBmp(dir / "win.bmp", 6, 7, depth, buf, depth == 8 ? 256 : 0, depth == 8);
        img->src_width = 4;
        img->src_height = 4;
        std::string file = WriteAndRead(img);
        // The size fields must give the window, not the 6 x 7 buffer, or a reader would expect
        // more rows than the file has.
        EXPECT_EQ(FieldAt(file, 18), 4u);
        EXPECT_EQ(FieldAt(file, 22), 4u);
        std::string rows = file.substr(depth == 8 ? 1078 : 54);
        EXPECT_EQ(rows, Rows(buf, 6, bpp, 1, 1, 4, 4));
        // The first row in the file is buffer row 4, columns 1 to 4.
        EXPECT_EQ(rows.substr(0, 4 * bpp), buf.substr((4 * 6 + 1) * bpp, 4 * bpp));
        DestroyImage(img);
    }
}

// The writer makes the ramp itself, whatever the map held, and puts it in the image too when there
// is a map buffer, raising the count to 256. With no buffer the file still gets the ramp, and the
// image keeps its null map and count of 0.
TEST_F(BmpWriter, EightBitFilesAlwaysCarryTheFullGreyRamp)
{
    struct Case {
        const char *what;
        int entries;
        bool with_map;
        int entries_after;
    } cases[] = {
        {"full map with reserved bytes set", 256, true, 256},
        {"short map", 16, true, 256},
        {"map buffer, no count", 0, true, 256},
        {"no map at all", 0, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Image *img = MakeBmp(dir / "m.bmp", 5, 2, 8, Pattern(10), c.entries, c.with_map);
        BmpInfo *bi = static_cast<BmpInfo *>(img->info);
        if (bi->cmap)
            for (int i = 0; i < 256; i++) {
                // A descending blue and a non-zero reserved byte are both wrong for the ramp, so
                // any byte the writer failed to replace would show in the file.
                bi->cmap[4 * i] = static_cast<unsigned char>(255 - i);
                bi->cmap[4 * i + 3] = static_cast<unsigned char>(i);
            }
        std::string file = WriteAndRead(img);
        EXPECT_EQ(file.size(), 1078u + 2 * 8);
        EXPECT_EQ(FieldAt(file, 2), 1078u + 2 * 8);
        EXPECT_EQ(FieldAt(file, 10), 1078u);
        EXPECT_EQ(FieldAt(file, 46), 256u);
        for (int i = 0; i < 256; i++)
            ASSERT_EQ(file.substr(54 + 4 * i, 4), Bytes({i, i, i, 0})) << "entry " << i;
        EXPECT_EQ(bi->cmap_entries, c.entries_after);
        if (bi->cmap) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(bi->cmap), 1024), file.substr(54, 1024));
        }
        DestroyImage(img);
    }
}

TEST_F(BmpWriter, TwentyFourBitImageCountingAMapFails)
{
    Image *img = MakeBmp(dir / "bad.bmp", 2, 2, 24, Pattern(12), 256, true);
    std::string out;
    std::string file = WriteAndRead(img, &out);
    EXPECT_EQ(out, "write_bmp_header: a colourmap requires a depth of 8\nError writing image header\n");
    // The conflict is found after the 54 header bytes have gone out, so a cut-off file stays
    // behind, unlike the refusals in the next test, which leave an empty one.
    EXPECT_EQ(file.size(), 54u);
    DestroyImage(img);
}

TEST_F(BmpWriter, RefusesImagesThatMakeNoValidFile)
{
    struct Case {
        const char *what;
        int w, h, depth, sw, sh;
        bool null_data;
        std::string message;  // %s: the destination name
    } cases[] = {
        {"16-bit", 2, 2, 16, 0, 0, false, "write_bmp_header: cannot write a 16-bit image as BMP, only 8 or 24 bits\n"},
        {"32-bit", 2, 2, 32, 0, 0, false, "write_bmp_header: cannot write a 32-bit image as BMP, only 8 or 24 bits\n"},
        {"window wider", 2, 2, 8, 3, 2, false, "write_bmp_header: window of 3x2 does not fit the 2x2 image of %s\n"},
        {"window taller", 2, 2, 24, 2, 5, false, "write_bmp_header: window of 2x5 does not fit the 2x2 image of %s\n"},
        {"negative window", 2, 2, 8, -1, 2, false, "write_bmp_header: window of -1x2 does not fit the 2x2 image of %s\n"},
        {"no pixels", 2, 2, 8, 0, 0, true, "write_bmp_header: no pixel data to write to %s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Four bytes a pixel cover the deepest case, 32 bits, so the buffer is large enough for
        // every depth in the table.
        Image *img = MakeBmp(dir / "refused.bmp", c.w, c.h, c.depth,
                             Pattern(static_cast<size_t>(c.w) * c.h * 4), 0, c.depth == 8);
        img->src_width = c.sw;
        img->src_height = c.sh;
        if (c.null_data) {
            // The pointer is cleared along with the free, because the image is used again below
            // and handed to DestroyImage.
            free(img->data);
            img->data = nullptr;
        }
        std::string out;
        std::string file = WriteAndRead(img, &out);
        std::string message = c.message;
        size_t at = message.find("%s");
        if (at != std::string::npos)
            message.replace(at, 2, img->dest_fname);
        EXPECT_EQ(out, message + "Error writing image header\n");
        EXPECT_EQ(file, "");
        // Called on its own, the data writer refuses the same images.
        FILE *f = fopen(img->dest_fname, "wb");
        ASSERT_NE(f, nullptr);
        CaptureStdout();
        EXPECT_EQ(write_bmp_data(f, img), 0);
        std::string data_out = GetCapturedStdout();
        fclose(f);
        // Only the 15 characters of the function's name and colon are compared; the rest of the
        // message is left open here.
        EXPECT_EQ(data_out.substr(0, 15), "write_bmp_data:");
        EXPECT_EQ(lk::ReadFile(img->dest_fname), "");
        DestroyImage(img);
    }
}

// 1100000000 rows of 4 stored bytes make 4.4 billion, above the 4294967295 that 32 bits can hold,
// although the height itself still fits an int.
TEST_F(BmpWriter, RefusesAFileSizeBeyondTheSizeField)
{
    // 1 x 1.1 billion at 8 bits: a 1.1 GB buffer, but 4 bytes a row in the
    // file, more than the 32-bit size field holds. The header writer refuses
    // it before any pixel is looked at, so a small buffer stands in.
    Image *img = MakeBmp(dir / "tall.bmp", 1, 1100000000, 8, "x", 256, true);
    std::string out;
    std::string file = WriteAndRead(img, &out);
    EXPECT_EQ(out, "write_bmp_header: image of 1x1100000000 is too large for a BMP file\n"
                   "Error writing image header\n");
    EXPECT_EQ(file, "");
    DestroyImage(img);
}

// A stream that takes `budget` bytes and then fails every write (0 is how
// a cookie stream reports the failure).
struct Budget {
    size_t left;
};

#ifndef _WIN32
ssize_t budget_write(void *cookie, const char *, size_t n)
{
    Budget *b = static_cast<Budget *>(cookie);
    // A write larger than what is left takes nothing at all, not even the part that would fit, so
    // the budgets below have to end exactly where a write ends.
    if (n > b->left)
        return 0;
    b->left -= n;
    return static_cast<ssize_t>(n);
}
#endif

TEST_F(BmpWriter, WriteFailuresAreReported)
{
#ifdef _WIN32
    LK_POSIX_ONLY("a stream that fails after a budget of bytes (fopencookie)");
#else
    // For this 3 x 2 image the budgets stop at the signature (0), the rest of the header (2), the
    // map (54), the first row (1078) and the second row (1082); 1086 bytes let everything through.
    // A data value of -1 means the header failed and the pixel writer is not called.
    struct Case {
        size_t budget;
        int header, data;
        const char *message;
    } cases[] = {
        {0, 0, -1, "Short write on DEST\n"},
        {2, 0, -1, "cannot write to output file DEST\n"},
        {54, 0, -1, "Cannot write colourmap to output file DEST\n"},
        {1078, 1, 0, ""},
        {1078 + 4, 1, 0, ""},
        {1078 + 8, 1, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.budget);
        // DEST is never opened; it is just the name the messages print. The stream comes from
        // fopencookie instead.
        Image *img = MakeBmp("DEST", 3, 2, 8, Pattern(6), 256, true);
        img->src_width = 3;
        img->src_height = 2;
        Budget b{c.budget};
        cookie_io_functions_t io = {nullptr, budget_write, nullptr, nullptr};
        FILE *f = fopencookie(&b, "wb", io);
        ASSERT_NE(f, nullptr);
        // Without buffering, each write reaches budget_write at once, so the writer sees the
        // failure in its own return value. A buffered stream could hide it until fclose. setvbuf
        // has to come before any other operation on the stream.
        setvbuf(f, nullptr, _IONBF, 0);
        CaptureStdout();
        EXPECT_EQ(write_bmp_header(f, img), c.header);
        if (c.data >= 0) {
            EXPECT_EQ(write_bmp_data(f, img), c.data);
        }
        // A failed pixel write is reported through the result 0 alone; write_bmp_data prints
        // nothing.
        EXPECT_EQ(GetCapturedStdout(), c.message);
        fclose(f);
        DestroyImage(img);
    }
#endif
}

TEST_F(BmpWriter, WrittenFilesReadBackAsTheWindow)
{
    struct Case {
        int depth, w, h, sw, sh;
    } cases[] = {
        {8, 5, 3, 5, 3}, {24, 5, 3, 5, 3}, {8, 7, 6, 3, 3}, {24, 9, 4, 6, 1}, {24, 1, 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << "-bit " << c.w << "x" << c.h << " window "
                                        << c.sw << "x" << c.sh);
        const int bpp = c.depth / 8;
        std::string buf = Pattern(static_cast<size_t>(c.w) * c.h * bpp, c.w + c.h);
        Image *img = MakeBmp(dir / "rt.bmp", c.w, c.h, c.depth, buf, c.depth == 8 ? 256 : 0, c.depth == 8);
        img->src_width = c.sw;
        img->src_height = c.sh;
        WriteAndRead(img);
        CaptureStdout();
        Image *back = LoadImage(img->dest_fname, nullptr);
        EXPECT_EQ(GetCapturedStdout(), "");
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->width, c.sw);
        EXPECT_EQ(back->height, c.sh);
        EXPECT_EQ(back->depth, c.depth);
        // The margins are halved and rounded down: 7 x 6 with a 3 x 3 window starts at column 2,
        // row 1. The expected rows are gathered top first, since the loader undoes the file's
        // bottom-first order.
        const int x0 = (c.w - c.sw) / 2, y0 = (c.h - c.sh) / 2;
        std::string want;
        for (int y = y0; y < y0 + c.sh; y++)
            want += buf.substr((static_cast<size_t>(y) * c.w + x0) * bpp, static_cast<size_t>(c.sw) * bpp);
        EXPECT_EQ(DataOf(back), want);
        DestroyImage(back);
        DestroyImage(img);
    }
}

// ------------------------------------------------------------------ Pillow

bool HavePillow()
{
    return lk::HavePythonModule("PIL");
}

// The script is called in two ways: "write" with a kind, a size and two paths makes a BMP and its
// raw pixels, and "read" with two paths turns a BMP into raw pixels and prints its size and mode.
lk::RunResult Pillow(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {lk::Python(), lk::TestDir() + "/bmp_pillow.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return lk::Run(argv);
}

TEST(BmpPillow, LoadsWhatPillowWrites)
{
    if (!HavePillow())
        GTEST_SKIP() << "python3-pil is not installed";
    struct Kind {
        const char *name;
        int depth, entries;
    } kinds[] = {{"grey", 8, 256}, {"grey16", 8, 16}, {"colour", 24, 0}, {"rgb", 24, 0}};
    lk::TempDir dir;
    for (const auto &k : kinds) {
        // These widths give every remainder of a row by 4 at both depths, so each padding length
        // is met.
        for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 12}) {
            SCOPED_TRACE(testing::Message() << k.name << ", width " << width);
            const int height = 3;
            std::string bmp = dir / "p.bmp", rgb = dir / "p.rgb";
            lk::RunResult r = Pillow({"write", k.name, std::to_string(width), std::to_string(height), bmp, rgb});
            ASSERT_EQ(r.status, 0) << r.err;
            std::string px = lk::ReadFile(rgb);
            // The raw file holds red, green and blue for each pixel, without padding, whatever the
            // kind of BMP.
            ASSERT_EQ(px.size(), static_cast<size_t>(width) * height * 3);

            CaptureStdout();
            Image *img = LoadImage(bmp.c_str(), nullptr);
            EXPECT_EQ(GetCapturedStdout(), "");
            ASSERT_NE(img, nullptr);
            EXPECT_EQ(img->width, width);
            EXPECT_EQ(img->height, height);
            EXPECT_EQ(img->depth, k.depth);
            EXPECT_EQ(Info(img)->cmap_entries, k.entries);
            std::string want;
            for (size_t i = 0; i < px.size(); i += 3) {
                // A grey pixel has three equal channels, so one stands for all. Otherwise the
                // order is turned round, since the image keeps blue first as the file does.
                if (k.depth == 8)
                    want += px[i];
                else
                    want += std::string{px[i + 2], px[i + 1], px[i]};
            }
            EXPECT_EQ(DataOf(img), want);
            DestroyImage(img);
        }
    }
}

TEST_F(BmpWriter, PillowOpensWhatWeWrite)
{
    if (!HavePillow())
        GTEST_SKIP() << "python3-pil is not installed";
    struct Case {
        int depth, white, w, h, sw, sh;
    } cases[] = {
        {8, 255, 5, 4, 5, 4},  {24, 255, 5, 4, 5, 4}, {8, 128, 7, 3, 7, 3},
        {24, 510, 6, 2, 6, 2}, {8, 255, 9, 8, 6, 5},  {24, 128, 7, 6, 3, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << "-bit White " << c.white << " " << c.w << "x"
                                        << c.h << " window " << c.sw << "x" << c.sh);
        White = c.white;
        const int bpp = c.depth / 8;
        Image *img = MakeBmp(dir / "ours.bmp", c.w, c.h, c.depth,
                             Pattern(static_cast<size_t>(c.w) * c.h * bpp, c.w), c.depth == 8 ? 256 : 0,
                             c.depth == 8);
        img->src_width = c.sw;
        img->src_height = c.sh;
        WriteAndRead(img);
        std::string rgb = dir / "ours.rgb";
        lk::RunResult r = Pillow({"read", img->dest_fname, rgb});
        ASSERT_EQ(r.status, 0) << r.err;
        // Pillow opens an 8-bit BMP in mode L when its map is a grey ramp and in mode P otherwise,
        // so this also checks the map that was written.
        EXPECT_EQ(r.out, std::to_string(c.sw) + " " + std::to_string(c.sh) + (c.depth == 8 ? " L\n" : " RGB\n"));

        // The buffer holds the values as written, rescaling included.
        std::string buf = DataOf(img), want;
        const int x0 = (c.w - c.sw) / 2, y0 = (c.h - c.sh) / 2;
        for (int y = y0; y < y0 + c.sh; y++)
            for (int x = x0; x < x0 + c.sw; x++) {
                const char *p = &buf[(static_cast<size_t>(y) * c.w + x) * bpp];
                want += c.depth == 8 ? std::string(3, p[0]) : std::string{p[2], p[1], p[0]};
            }
        EXPECT_EQ(lk::ReadFile(rgb), want);
        // The expected pixels come from the buffer after the write, so they would match even if no
        // rescaling had happened. Comparing with the starting pattern makes sure that White took
        // effect.
        if (c.white != 255) {
            EXPECT_NE(buf, Pattern(buf.size(), c.w));
        }
        DestroyImage(img);
    }
}

}  // namespace
