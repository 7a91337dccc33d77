// Frame archive: reading entries one by one, and unpacking whole archives
// with ftaextract.
#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "globals/globals.h"
#include "test_support.h"
#include "util/util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// ---------------------------------------------------------------- fixtures

std::string Entry(const std::string &name, const std::string &fits)
{
    // A literal "\0" would count as an empty C string and add nothing, so the terminating NUL is
    // built as a one-character string. An entry is therefore name length + 1 bytes longer than its
    // FITS file.
    return name + std::string(1, '\0') + fits;
}

// A 16-bit frame (BZERO 32768) from physical values in file order, with
// its data left as long as it is: no fill.
std::string Fits16NoFill(int w, int h, const std::vector<int> &physical)
{
    std::vector<std::string> cards = lk::BasicCards(16, w, h, 32768);
    cards.push_back(lk::RawCard("END"));
    std::vector<int> stored;
    // A result may be negative: 100 becomes -32668, which Samples16 wraps to the two bytes 80 64,
    // the two's complement form a 16-bit FITS sample is stored in.
    for (int v : physical)
        stored.push_back(v - 32768);
    // The header is still filled to 2880 bytes; the data alone stays short, 6 bytes for three
    // pixels. A name put after it would be taken for fill, so such an entry can only stand last in
    // an archive.
    return lk::HeaderBlocks(cards) + lk::Samples16(stored);
}

// Gives the pixels in memory order, top row first, widened to int so that 8-bit and 16-bit frames
// compare alike. The image must have its data loaded.
std::vector<int> Pixels(const Image *img)
{
    std::vector<int> v;
    size_t n = static_cast<size_t>(img->width) * img->height;
    for (size_t i = 0; i < n; i++) {
        if (img->depth == 16) {
            uint16_t p;
            // Samples in memory are in the machine's own byte order, unlike those in the file.
            // memcpy reads them without asking for an aligned address.
            memcpy(&p, img->data + 2 * i, 2);
            v.push_back(p);
        } else {
            v.push_back(img->data[i]);
        }
    }
    return v;
}

// The record invariants every returned entry keeps.
void ExpectConsistent(const Image *img, const std::string &name)
{
    // Comes first because the lines below read through img. A failed ASSERT returns from this
    // helper only, not from the test that called it, and needs a function returning void.
    ASSERT_NE(img, nullptr);
    EXPECT_STREQ(img->src_fname, name.c_str());
    EXPECT_STREQ(img->dest_fname, name.c_str());
    // Compares the addresses, not the text: the two names read the same but must be two separate
    // strings.
    EXPECT_NE(img->src_fname, img->dest_fname);
    EXPECT_EQ(img->src_width, img->width);
    EXPECT_EQ(img->src_height, img->height);
    // Cutout corners are inclusive, so a frame 3 wide and 2 high has the cutout 0, 0 to 2, 1: the
    // whole frame.
    EXPECT_EQ(img->cutout_x1, 0);
    EXPECT_EQ(img->cutout_y1, 0);
    EXPECT_EQ(img->cutout_x2, img->width - 1);
    EXPECT_EQ(img->cutout_y2, img->height - 1);
    EXPECT_EQ(img->sub_x, 0);
    EXPECT_EQ(img->sub_y, 0);
    ASSERT_NE(img->info, nullptr);
    // The type decides which struct info points to, so it has to be tested before either cast.
    if (img->type == IMAGE_BMP) {
        const BmpInfo *bi = static_cast<const BmpInfo *>(img->info);
        EXPECT_EQ(img->depth, 8);
        ASSERT_EQ(bi->cmap_entries, 256);
        ASSERT_NE(bi->cmap, nullptr);
        // Four bytes per entry: three equal colour bytes and a zero. Entry 200, at offset 800,
        // must read 200, 200, 200, 0, so that a pixel's value is also its grey level.
        for (int c = 0; c < 256; c++) {
            const unsigned char *e = bi->cmap + 4 * c;
            ASSERT_TRUE(e[0] == c && e[1] == c && e[2] == c && e[3] == 0) << "entry " << c;
        }
    } else {
        EXPECT_EQ(img->type, IMAGE_FITS);
        EXPECT_NE(static_cast<const FitsInfo *>(img->info)->header, nullptr);
    }
}

// Pixels are compared as stored; the stretch of faint frames is a decision
// of its own, tested once below.
class ArchiveRead : public testing::Test {
protected:
    // With 0 the loader leaves pixel values unscaled. The setting is global, so it is put back
    // after each test.
    void SetUp() override { InputHistoStretch = 0; }
    void TearDown() override
    {
        // -1 means not yet decided: loading a faint frame turns it into 1, as the stretch test
        // shows, and that would carry over into later tests.
        InputHistoStretch = -1;
        Sub_x = Sub_y = 0;
        // Tests that open several archives close the stream themselves and set f to null, which
        // keeps it from being closed twice here.
        if (f)
            fclose(f);
    }
    void Open(const std::string &bytes)
    {
        // Each call writes over the same file and replaces f, so a stream from an earlier call
        // must be closed first.
        lk::WriteFile(tmp / "a.fta", bytes);
        f = fopen((tmp / "a.fta").c_str(), "rb");
        ASSERT_NE(f, nullptr);
    }
    Image *Next(int mode = 1)
    {
        // 99 is not one of the results (1 for an entry, 0 for the end, -1 for an error), so a call
        // that forgets to set the status shows up.
        status = 99;
        return ArchiveLoadNextImage(f, &status, mode);
    }
    lk::TempDir tmp;
    FILE *f = nullptr;
    int status = 0;
};

// ---------------------------------------------------- ArchiveLoadNextImage

TEST_F(ArchiveRead, EmptyArchiveEndsAtOnce)
{
    Open("");
    CaptureStdout();
    // Null alone does not tell the end from an error; status 0 does.
    EXPECT_EQ(Next(), nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(GetCapturedStdout(), "");
}

// Four entries are read from one stream, and its position is checked after the first three.
// Reading must stop exactly behind an entry's fill, since the next byte begins the next name.
TEST_F(ArchiveRead, EntriesComeInOrderAndEndAtTheNextName)
{
    // 16-bit with fill, 8-bit with fill, 16-bit of exactly one block (no
    // fill), then a last entry whose fill is missing from the file.
    std::vector<int> block(1440);
    // 1440 samples of 2 bytes make 2880 bytes, exactly one block. A reader that always skipped a
    // fill, even one of 0 bytes rounded up to a block, would lose the entry behind it.
    for (int i = 0; i < 1440; i++)
        block[i] = 33000 + i;
    const std::string e1 = Entry("a.fit", lk::Fits16(3, 2, {1000, 2000, 3000, 40000, 50000, 60000}));
    const std::string e2 = Entry("b.fts", lk::Fits8(5, 1, "ABCDE"));
    const std::string e3 = Entry("c.fits", lk::Fits16(1440, 1, block));
    const std::string e4 = Entry("d.fit", Fits16NoFill(1, 3, {40000, 100, 65535}));
    // Guards the fixture itself: 7 bytes for "c.fits" and its NUL, one header block and one data
    // block, with no fill.
    ASSERT_EQ(e3.size(), 7u + 2880 + 2880);
    Open(e1 + e2 + e3 + e4);
    Sub_x = 5;  // sub-frame settings play no part in archives
    Sub_y = 7;

    CaptureStdout();
    Image *img = Next();
    ExpectConsistent(img, "a.fit");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(img->width, 3);
    EXPECT_EQ(img->height, 2);
    EXPECT_EQ(img->depth, 16);
    EXPECT_EQ(static_cast<FitsInfo *>(img->info)->bzero, 32768);
    // Rows turned over, pixels 0 and 1 cleared.
    EXPECT_EQ(Pixels(img), (std::vector<int>{0, 0, 60000, 1000, 2000, 3000}));
    EXPECT_EQ(ftell(f), static_cast<long>(e1.size()));
    DestroyImage(img);

    img = Next();
    ExpectConsistent(img, "b.fts");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(img->depth, 8);
    // With a single row, turning the rows over changes nothing; only 'A' and 'B' are lost to the
    // clearing.
    EXPECT_EQ(Pixels(img), (std::vector<int>{0, 0, 'C', 'D', 'E'}));
    EXPECT_EQ(ftell(f), static_cast<long>(e1.size() + e2.size()));
    DestroyImage(img);

    img = Next();
    ExpectConsistent(img, "c.fits");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(img->width, 1440);
    EXPECT_EQ(Pixels(img)[1439], 33000 + 1439);
    EXPECT_EQ(ftell(f), static_cast<long>(e1.size() + e2.size() + e3.size()));
    DestroyImage(img);

    img = Next();
    ExpectConsistent(img, "d.fit");
    EXPECT_EQ(status, 1);
    // The file order 40000, 100, 65535 is turned over to 65535, 100, 40000, and the first two are
    // then cleared. In a frame one pixel wide the clearing reaches into the second row.
    EXPECT_EQ(Pixels(img), (std::vector<int>{0, 0, 40000}));
    DestroyImage(img);

    // The fill missing after the last entry is no error: the next call reports the ordinary end.
    EXPECT_EQ(Next(), nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(ArchiveRead, NameLengths)
{
    const std::string fits = lk::Fits16(1, 1, {40000});
    // 27 + 4 = 31 characters, the longest name accepted; with its NUL it takes 32 bytes. The next
    // name is one longer.
    const std::string n31 = std::string(27, 'n') + ".fit";
    const std::string n32 = std::string(28, 'n') + ".fit";
    struct {
        std::string bytes;
        int status;
        std::string message;
        // Shows how much was consumed. A name without a NUL in its first 32 bytes stops the
        // reading at 32, and the message quotes just those 32 characters, even when the name is 40
        // long.
        long position;  // of the stream afterwards
    } cases[] = {
        {Entry(n31, fits), 1, "", static_cast<long>(32 + fits.size())},
        // Refused even though its NUL follows directly; that byte is not read.
        {Entry(n32, fits), -1, "Archive entry '" + n32 + "' error: filename too long\n", 32},
        {std::string(40, 'x') + fits, -1,
         "Archive entry '" + std::string(32, 'x') + "' error: filename too long\n", 32},
        // No name at all: the header is read, then the type fails.
        {Entry("", fits), -1, "Unsupported filetype: ''\nUnknown image type for entry ''\n",
         1 + 2880},
    };
    for (const auto &c : cases) {
        Open(c.bytes);
        CaptureStdout();
        Image *img = Next();
        EXPECT_EQ(GetCapturedStdout(), c.message);
        EXPECT_EQ(status, c.status);
        // An image comes back exactly when the status is 1; the refused cases must give null.
        EXPECT_EQ(img != nullptr, c.status == 1);
        EXPECT_EQ(ftell(f), c.position);
        DestroyImage(img);
        fclose(f);
        // Lets the next Open start afresh and keeps TearDown from closing this stream again.
        f = nullptr;
    }
}

TEST_F(ArchiveRead, NameCutOffByTheEndOfTheFileEndsTheArchive)
{
    const std::string e1 = Entry("a.fit", lk::Fits16(2, 1, {40000, 50000}));
    // Neither tail has a NUL. The entry before it must still load, and the unfinished name then
    // counts as the end of the archive, status 0 without a message, not as damage.
    for (const std::string tail : {"par", "partial-name.fi"}) {
        Open(e1 + tail);
        CaptureStdout();
        Image *img = Next();
        EXPECT_EQ(status, 1);
        DestroyImage(img);
        EXPECT_EQ(Next(), nullptr);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(GetCapturedStdout(), "");
        fclose(f);
        f = nullptr;
    }
}

TEST_F(ArchiveRead, ExtensionsAreTypedWithTheirCase)
{
    const std::string fits = lk::Fits16(1, 1, {40000});
    // Only lower-case extensions are known, so ".FIT" and ".Fits" fail like a name with none. In
    // "dir.fit/x" the ".fit" belongs to a folder and does not count.
    for (const std::string name : {"frame.FIT", "frame.Fits", "noext", "frame.fta", "dir.fit/x"}) {
        Open(Entry(name, fits));
        CaptureStdout();
        EXPECT_EQ(Next(), nullptr);
        EXPECT_EQ(status, -1);
        EXPECT_EQ(GetCapturedStdout(), "Unsupported filetype: '" + name +
                                           "'\nUnknown image type for entry '" + name + "'\n");
        fclose(f);
        f = nullptr;
    }
}

TEST_F(ArchiveRead, OtherLoadModesSkipThePixels)
{
    const std::string e1 = Entry("a.fit", lk::Fits16(3, 2, {1, 2, 3, 4, 5, 6}));
    const std::string e2 = Entry("b.fit", lk::Fits8(2, 2, "wxyz"));
    // Only mode 1 loads pixels. These three stand for the other values, which must all read the
    // header and pass over the data.
    for (int mode : {0, 2, -1}) {
        Open(e1 + e2);
        CaptureStdout();
        Image *img = Next(mode);
        ExpectConsistent(img, "a.fit");
        EXPECT_EQ(status, 1);
        // Size and depth are still filled in from the header; the null data pointer is what tells
        // a skipped frame from a loaded one.
        EXPECT_EQ(img->data, nullptr);
        EXPECT_EQ(img->width, 3);
        EXPECT_EQ(img->height, 2);
        EXPECT_EQ(img->depth, 16);
        // Skipping has to pass the fill as well as the 12 data bytes, ending where a full read
        // would.
        EXPECT_EQ(ftell(f), static_cast<long>(e1.size()));
        DestroyImage(img);

        // Changing the mode on the same stream shows that the skip left it at the start of a name.
        // The file's rows "wx" and "yz" are turned over and 'y' and 'z' cleared.
        img = Next(1);
        ExpectConsistent(img, "b.fit");
        EXPECT_EQ(Pixels(img), (std::vector<int>{0, 0, 'w', 'x'}));
        DestroyImage(img);
        EXPECT_EQ(Next(mode), nullptr);
        EXPECT_EQ(status, 0);
        // Skipped pixels are not looked at: no 8-bit notice.
        EXPECT_EQ(GetCapturedStdout(), "");
        fclose(f);
        f = nullptr;
    }
}

TEST_F(ArchiveRead, ReadErrorGivesMinusOneQuietly)
{
    lk::WriteFile(tmp / "a.fta", Entry("a.fit", lk::Fits16(1, 1, {40000})));
    // Opening with "wb" gives a stream that allows writing only, so the first read fails with an
    // error instead of reaching the end. That must give -1; taken for an end, an unreadable
    // archive would pass as an empty one.
    f = fopen((tmp / "a.fta").c_str(), "wb");  // a stream that cannot be read
    ASSERT_NE(f, nullptr);
    CaptureStdout();
    EXPECT_EQ(Next(), nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(ArchiveRead, FaintFramesAreStretchedAsFromDisk)
{
    // Undoes the 0 from SetUp, so that the first frame loaded decides.
    InputHistoStretch = -1;
    // The first two samples are 0 already, so the clearing of pixels 0 and 1 does not blur the
    // result of the stretch.
    Open(Entry("a.fit", lk::Fits16(4, 1, {0, 0, 10000, 20000})) +
         Entry("b.fit", lk::Fits16(4, 1, {0, 0, 30000, 60000})));
    Image *img = Next();
    // The first frame settles the question for the process, and the next frame is loaded under the
    // same decision.
    EXPECT_EQ(InputHistoStretch, 1);
    EXPECT_EQ(Pixels(img), (std::vector<int>{0, 0, 32764, 65529}));
    DestroyImage(img);
    img = Next();
    // The factor is worked out anew for each frame: here 60000 goes to 65530, about 1.09 times.
    // The first frame's factor, about 3.28, would carry even 30000 past 65535.
    EXPECT_EQ(Pixels(img), (std::vector<int>{0, 0, 32765, 65530}));
    DestroyImage(img);
}

// A BMP-named entry becomes an 8-bit grey BMP image: its high bytes, a
// BmpInfo with a 256-entry grey map; skipping the pixels changes only the
// info block and the depth.
TEST_F(ArchiveRead, BmpEntriesBecomeGreyBmpImages)
{
    // In the first case the top row FFFF, 8000, 80FF comes first after the turn and loses two
    // pixels. 80FF gives 0x80, so the high byte is cut off, not rounded. 8-bit values are kept as
    // they are.
    struct {
        std::string fits;
        int mode;
        std::vector<int> pixels;  // empty: no data
    } cases[] = {
        {lk::Fits16(3, 2, {0x1234, 0x5678, 0x9ABC, 0xFFFF, 0x8000, 0x80FF}), 1,
         {0, 0, 0x80, 0x12, 0x56, 0x9A}},
        {lk::Fits8(3, 1, "\x10\x20\xF0"), 1, {0, 0, 0xF0}},
        {lk::Fits16(3, 2, {1, 2, 3, 4, 5, 6}), 2, {}},
        {lk::Fits8(3, 1, "abc"), 0, {}},
    };
    for (const auto &c : cases) {
        // The FITS entry behind it shows that the stream stands right after a BMP entry too,
        // whether its pixels were read or skipped.
        Open(Entry("frame.bmp", c.fits) + Entry("next.fit", lk::Fits16(1, 1, {40000})));
        Image *img = Next(c.mode);
        EXPECT_EQ(status, 1);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->type, IMAGE_BMP);
        // Takes the BMP branch: depth 8 and the full grey map are required even when the pixels
        // were skipped and the frame itself has 16 bits.
        ExpectConsistent(img, "frame.bmp");
        if (c.pixels.empty())
            EXPECT_EQ(img->data, nullptr);
        else
            EXPECT_EQ(Pixels(img), c.pixels);
        DestroyImage(img);

        img = Next();
        ExpectConsistent(img, "next.fit");
        DestroyImage(img);
        fclose(f);
        f = nullptr;
    }
}

TEST_F(ArchiveRead, EntriesThatCannotBeTypedConsistentlyAreRefused)
{
    // Without a BITPIX card the depth stays 0, from which no 8-bit picture can be made; the
    // refusal names that depth.
    std::vector<std::string> no_bitpix = {lk::Card("SIMPLE", "T"), lk::Card("NAXIS", "2"),
                                          lk::Card("NAXIS1", "2"), lk::Card("NAXIS2", "2"),
                                          lk::RawCard("END")};
    struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {Entry("frame.ppm", lk::Fits16(2, 1, {40000, 50000})),
         "Archive entry 'frame.ppm' error: FITS frames cannot be stored as PPM or PGM\n"},
        {Entry("frame.pgm", lk::Fits8(2, 1, "ab")),
         "Archive entry 'frame.pgm' error: FITS frames cannot be stored as PPM or PGM\n"},
        {Entry("frame.bmp", lk::HeaderBlocks(no_bitpix)),
         "Archive entry 'frame.bmp' error: depth 0 cannot be stored as BMP\n"},
    };
    for (const auto &c : cases) {
        Open(c.bytes);
        CaptureStdout();
        EXPECT_EQ(Next(), nullptr);
        // These refusals return -1 to the caller, unlike the malformed frames of the next test,
        // which end the process.
        EXPECT_EQ(status, -1);
        EXPECT_EQ(GetCapturedStdout(), c.message);
        fclose(f);
        f = nullptr;
    }
}

TEST_F(ArchiveRead, MalformedFramesEndTheProcess)
{
    // The header promises 4 x 4 samples of 2 bytes, the 32 bytes named in the second message.
    const std::string hdr = lk::HeaderBlocks({lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "16"),
                                              lk::Card("NAXIS", "2"), lk::Card("NAXIS1", "4"),
                                              lk::Card("NAXIS2", "4"), lk::RawCard("END")});
    struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {Entry("a.fit", hdr.substr(0, 300)), "Tavrin: Short read on header line 4\n"},
        {Entry("a.fit", hdr + std::string(10, '\0')),
         "Error in reading data, only read 10 bytes of 32\n"},
    };
    for (const auto &c : cases) {
        Open(c.bytes);
        // The loader exits with status 1 here, which would take the test program with it, so the
        // call is made in a child. What Next stores in status there does not come back.
        lk::RunResult r = lk::InChild([&] { Next(); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.message);
        fclose(f);
        f = nullptr;
    }
}

// ------------------------------------------------------------ ftaextract

// Runs ftaextract in `cwd`.
lk::RunResult Extract(const std::string &cwd, const std::vector<std::string> &args)
{
    // Running in `cwd` lets the tests pass short relative paths, so the expected output does not
    // depend on where the temporary folder lies.
    std::vector<std::string> argv = {lk::Program("ftaextract")};
    argv.insert(argv.end(), args.begin(), args.end());
    return lk::Run(argv, cwd);
}

// Names directly inside `dir`, without those in subfolders, as a set because readdir gives them in
// no fixed order. A folder that cannot be opened gives an empty set, just like an empty one.
std::set<std::string> Listing(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.insert(n);
    }
    closedir(d);
    return names;
}

// A file that fitsverify passes without errors or warnings.
void ExpectValidFits(const std::string &path)
{
    if (!lk::Succeeds("command -v fitsverify")) {
        // GTEST_SKIP returns from this helper only: the calling test runs on with its other checks
        // and is reported as skipped unless one of them fails.
        GTEST_SKIP() << "fitsverify not installed (Debian package fitsverify)";
    }
    // The path is put between single quotes for the shell, so it must not contain one itself.
    lk::RunResult r = lk::Run({"/bin/sh", "-c", "fitsverify -q '" + path + "'"});
    EXPECT_EQ(r.status, 0) << path << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("verification OK"), std::string::npos) << r.out;
}

// The pixels a file loads with, as a fresh process would see them.
std::vector<int> LoadedPixels(const std::string &path)
{
    // Set by hand because the ftaextract tests do not use the ArchiveRead fixture; it goes back to
    // -1 before any return, so no test leaves its setting to the next.
    InputHistoStretch = 0;
    CaptureStdout();
    Image *img = LoadImage(path.c_str(), nullptr);
    GetCapturedStdout();
    InputHistoStretch = -1;
    if (!img) {
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // an empty vector returned, which then fails the caller's comparison too.
        ADD_FAILURE() << "cannot load " << path;
        return {};
    }
    std::vector<int> v = Pixels(img);
    DestroyImage(img);
    return v;
}

TEST(Ftaextract, UsageNeedsExactlyTwoArguments)
{
    lk::TempDir tmp;
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"a.fta"}, {"a", "b", "c"}}) {
        lk::RunResult r = Extract(tmp.path(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Usage: ftaextract archive.fta outdir\n");
    }
    // The arguments are counted before anything is created.
    EXPECT_TRUE(Listing(tmp.path()).empty());
}

TEST(Ftaextract, OneEntry)
{
    lk::TempDir tmp;
    const std::vector<int> physical = {100, 200, 300, 40000, 50000, 60000};
    lk::WriteFile(tmp / "a.fta", Entry("f1.fit", lk::Fits16(3, 2, physical)));
    lk::RunResult r = Extract(tmp.path(), {"a.fta", "out"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "a.fta:out/f1.fit\nFinished reading archive\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Listing(tmp / "out"), (std::set<std::string>{"f1.fit"}));
    // The file keeps the frame's row order, so loading turns the rows over once more: 40000 and
    // 50000 are the pixels cleared, and 100 to 300 form the lower row.
    EXPECT_EQ(LoadedPixels(tmp / "out/f1.fit"), (std::vector<int>{0, 0, 60000, 100, 200, 300}));
    ExpectValidFits(tmp / "out/f1.fit");
}

TEST(Ftaextract, EveryFitsEntryIsWrittenAsAValidFile)
{
    lk::TempDir tmp;
    std::vector<int> block(1440);
    // Values run from 32768 to 32768 + 28780 = 61548, within 16 bits.
    for (int i = 0; i < 1440; i++)
        block[i] = 32768 + 20 * i;
    std::string bytes = Entry("a.fit", lk::Fits16(3, 2, {1, 2, 3, 40000, 5, 6})) +
                        Entry("b8.fts", lk::Fits8(5, 3, "abcdefghijklmno")) +
                        Entry("c.fits", lk::Fits16(1440, 1, block)) +
                        Entry("a..b.fit", lk::Fits16(2, 2, {0, 0, 35000, 7})) +
                        Entry("./dot.fit", lk::Fits8(1, 3, "xyz")) +
                        Entry("last.fit", Fits16NoFill(2, 1, {1, 65535}));
    lk::WriteFile(tmp / "many.fta", bytes);
    Mkdir((tmp / "out").c_str());
    // An existing file of the same name must be replaced whole, and an output folder that is
    // already there is no error.
    lk::WriteFile(tmp / "out/a.fit", "an older file of that name");

    lk::RunResult r = Extract(tmp.path(), {"many.fta", "out"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The name is printed as the archive has it, so "./" stays in the line, while the file lands
    // in the folder as plain dot.fit.
    EXPECT_EQ(r.out,
              "many.fta:out/a.fit\nmany.fta:out/b8.fts\nmany.fta:out/c.fits\n"
              "many.fta:out/a..b.fit\nmany.fta:out/./dot.fit\nmany.fta:out/last.fit\n"
              "Finished reading archive\n");
    EXPECT_EQ(Listing(tmp / "out"),
              (std::set<std::string>{"a.fit", "b8.fts", "c.fits", "a..b.fit", "dot.fit", "last.fit"}));
    // This includes last.fit, whose data had no fill in the archive: the file written from it must
    // be valid all the same.
    for (const char *name : {"a.fit", "b8.fts", "c.fits", "a..b.fit", "dot.fit", "last.fit"})
        ExpectValidFits(tmp / (std::string("out/") + name));

    EXPECT_EQ(LoadedPixels(tmp / "out/a.fit"), (std::vector<int>{0, 0, 6, 1, 2, 3}));
    EXPECT_EQ(LoadedPixels(tmp / "out/b8.fts"),
              (std::vector<int>{0, 0, 'm', 'n', 'o', 'f', 'g', 'h', 'i', 'j', 'a', 'b', 'c', 'd', 'e'}));
    std::vector<int> c = LoadedPixels(tmp / "out/c.fits");
    ASSERT_EQ(c.size(), 1440u);
    // Index 2 is the first pixel the clearing spares.
    EXPECT_EQ(c[2], 32768 + 40);
    EXPECT_EQ(c[1439], 32768 + 20 * 1439);
    // The frame has just two pixels, and both are cleared.
    EXPECT_EQ(LoadedPixels(tmp / "out/last.fit"), (std::vector<int>{0, 0}));
}

TEST(Ftaextract, EmptyArchiveStillMakesTheDirectory)
{
    lk::TempDir tmp;
    lk::WriteFile(tmp / "e.fta", "");
    lk::RunResult r = Extract(tmp.path(), {"e.fta", "out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Finished reading archive\n");
    EXPECT_TRUE(Listing(tmp / "out").empty());
    // Needed beside the line above, since Listing is also empty for a folder that does not exist.
    EXPECT_TRUE(isDirectory((tmp / "out").c_str()));
}

TEST(Ftaextract, ArchiveOrDirectoryUnavailable)
{
    lk::TempDir tmp;
    lk::WriteFile(tmp / "e.fta", "");
    lk::RunResult r = Extract(tmp.path(), {"nope.fta", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cannot open archive 'nope.fta'\n");
    EXPECT_EQ(r.err, std::string(strerror(ENOENT)) + "\n");
    // The archive is opened before the folder is made, so a wrong archive name leaves nothing
    // behind.
    EXPECT_FALSE(lk::FileExists(tmp / "out"));

    // Only the last folder of the path is created; a missing parent is an error.
    r = Extract(tmp.path(), {"e.fta", "missing/out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cannot create output directory missing/out\n");

    // An empty name would put the files at the root of the file system.
    lk::WriteFile(tmp / "a.fta", Entry("f1.fit", lk::Fits16(1, 1, {40000})));
    r = Extract(tmp.path(), {"a.fta", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ExtractArchive: empty output directory name\n");
    EXPECT_FALSE(lk::FileExists("/f1.fit"));
}

TEST(Ftaextract, FailedWriteIsReportedAndExtractionGoesOn)
{
    lk::TempDir tmp;
    // Folders inside the archive's names are not created, so "sub/x.fit" has nowhere to go and its
    // write fails, while the stream is still in order for the next entry.
    lk::WriteFile(tmp / "a.fta", Entry("sub/x.fit", lk::Fits16(1, 1, {40000})) +
                                     Entry("y.fit", lk::Fits16(1, 1, {40000})));
    lk::RunResult r = Extract(tmp.path(), {"a.fta", "out"});
    // The entry that failed gets no success line, and the exit status says so.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Error writing file 'out/sub/x.fit'\n"
              "a.fta:out/y.fit\nFinished reading archive\n1 of 2 entries could not be written\n");
    EXPECT_EQ(Listing(tmp / "out"), (std::set<std::string>{"y.fit"}));
}

TEST(Ftaextract, DamagedEntryStopsWithEarlierEntriesKept)
{
    lk::TempDir tmp;
    // The middle entry has an extension of unknown type. Unlike a failed write, that is a reading
    // error and ends the run, so after.fit is not reached.
    lk::WriteFile(tmp / "a.fta", Entry("ok.fit", lk::Fits16(1, 1, {40000})) +
                                     Entry("frame.FIT", lk::Fits16(1, 1, {40000})) +
                                     Entry("after.fit", lk::Fits16(1, 1, {40000})));
    lk::RunResult r = Extract(tmp.path(), {"a.fta", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "a.fta:out/ok.fit\nUnsupported filetype: 'frame.FIT'\n"
              "Unknown image type for entry 'frame.FIT'\nFatal error reading archive 'a.fta'\n");
    EXPECT_EQ(Listing(tmp / "out"), (std::set<std::string>{"ok.fit"}));
}

// Names that would leave the output directory are never written: the
// archive counts as damaged. Both separators count.
TEST(Ftaextract, EntryNamesCannotLeaveTheOutputDirectory)
{
    lk::TempDir tmp;
    // The output folder lies two levels below the temporary one, so that even "../../e.fit" would
    // land inside it, where the listings below would find it.
    const std::string work = tmp / "work";
    Mkdir(work.c_str());
    Mkdir((work + "/out").c_str());
    // With this folder in place, names such as "sub/../../e.fit" would resolve; without it a
    // failed write could pass for a refusal.
    Mkdir((work + "/out/sub").c_str());
    const std::string absolute = tmp / "e.fit";
    // A longer name would be refused for its length, and the check on absolute paths would go
    // untested.
    ASSERT_LE(absolute.size(), 31u);
    const std::string fits = lk::Fits16(1, 1, {40000});
    // "sub/../e.fit" would end up inside the output folder and is refused nonetheless: a ".." part
    // is enough. Dots within a name, as in "a..b.fit" above, are allowed.
    for (const std::string &name :
         {std::string("../e.fit"), absolute, std::string("..\\e.fit"), std::string("\\e.fit"),
          std::string("sub/../../e.fit"), std::string("sub\\..\\..\\e.fit"),
          std::string("sub/..\\../e.fit"), std::string("sub/../e.fit"), std::string("../../e.fit")}) {
        lk::WriteFile(work + "/a.fta",
                      Entry("ok.fit", fits) + Entry(name, fits) + Entry("after.fit", fits));
        lk::RunResult r = Extract(work, {"a.fta", "out"});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "a.fta:out/ok.fit\nArchive entry '" + name +
                             "' error: name leads outside the output directory\n"
                             "Fatal error reading archive 'a.fta'\n");
        // All three levels and the subfolder are listed, so a stray e.fit is noticed wherever the
        // name would have led. ok.fit, written before the refusal, stays.
        EXPECT_EQ(Listing(tmp.path()), (std::set<std::string>{"work"})) << name;
        EXPECT_EQ(Listing(work), (std::set<std::string>{"a.fta", "out"})) << name;
        EXPECT_EQ(Listing(work + "/out"), (std::set<std::string>{"ok.fit", "sub"})) << name;
        EXPECT_TRUE(Listing(work + "/out/sub").empty()) << name;
    }
}

// Names that would leave the output directory or open a device on Windows
// are refused on every system, so that an archive extracts alike
// everywhere; names that merely resemble them are written.
TEST(Ftaextract, WindowsDrivesAndDevicesAreRefusedEverywhere)
{
    const std::string fits = lk::Fits16(1, 1, {40000});
    const std::string outside = "' error: name leads outside the output directory\n";
    const std::string device = "' error: name is a device on Windows\n";
    // Windows drops dots and blanks at the end of a name, so "sub." and "COM1 " count as well.
    // Device names match in either case, with an extension and as a folder; "COM10" and "nullify"
    // only begin like one.
    const struct {
        std::string name, refusal;  // refusal empty: the entry is written
    } cases[] = {
        {"C:x.fit", outside},      {"C:\\x.fit", outside},  {"c:/x.fit", outside},
        {"x:stream.fit", outside}, {".../x.fit", outside}, {"sub./x.fit", outside},
        {"sub /x.fit", outside},   {"NUL.fit", device},    {"nul.fit", device},
        {"CON.fit", device},       {"COM1.fit", device},   {"aux.fit", device},
        {"Lpt9.fit", device},      {"sub/prn.fit", device}, {"conout$.fit", device},
        {"COM1 .fit", device},     {"aux/x.fit", device},  {"nullify.fit", ""},
        {"COM10.fit", ""},         {"console.fit", ""},    {"sub/./x.fit", ""},
    };
    for (const auto &c : cases) {
        // A new folder for each case, so that a file written by one cannot hide or spoil the
        // result of another.
        lk::TempDir tmp;
        Mkdir((tmp / "out").c_str());
        // Lets "sub/./x.fit" be written, and makes sure "sub/prn.fit" is refused for its name and
        // not for a missing folder.
        Mkdir((tmp / "out/sub").c_str());
        lk::WriteFile(tmp / "a.fta", Entry(c.name, fits));
        lk::RunResult r = Extract(tmp.path(), {"a.fta", "out"});
        if (c.refusal.empty()) {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.out;
            EXPECT_EQ(r.out, "a.fta:out/" + c.name + "\nFinished reading archive\n");
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.name;
        // The refusal text begins with the quote that closes the name.
        EXPECT_EQ(r.out, "Archive entry '" + c.name + c.refusal + "Fatal error reading archive 'a.fta'\n");
        EXPECT_EQ(Listing(tmp / "out"), (std::set<std::string>{"sub"})) << c.name;
        EXPECT_TRUE(Listing(tmp / "out/sub").empty()) << c.name;
    }
}

// In-process, the refusal is the same: the process ends before any write.
TEST(ExtractArchive, TraversalEndsTheProcess)
{
    lk::TempDir tmp;
    lk::WriteFile(tmp / "a.fta", Entry("../up.fit", lk::Fits16(1, 1, {40000})));
    const std::string archive = tmp / "a.fta", out = tmp / "out";
    // The statement runs in a child process, which must exit with 1; if ExtractArchive returned,
    // the test would fail. Files the child wrote would be visible to the checks below.
    EXPECT_EXIT(
        {
            ExtractArchive(archive.c_str(), out.c_str());
            fflush(stdout);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_FALSE(lk::FileExists(tmp / "up.fit"));
    EXPECT_TRUE(Listing(out).empty());
}

// An entry named as a BMP is written as an 8-bit grey bitmap of the
// frame's high bytes.
TEST(Ftaextract, BmpEntryBecomesAGreyBitmap)
{
    lk::TempDir tmp;
    // File order, bottom row first: the picture's top row is the last one.
    lk::WriteFile(tmp / "a.fta",
                  Entry("g.bmp", lk::Fits16(3, 2, {0x1111, 0x2222, 0x3333, 0x8000, 0x9000, 0xFF00})));
    lk::RunResult r = Extract(tmp.path(), {"a.fta", "out"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "a.fta:out/g.bmp\nFinished reading archive\n");

    const std::string bmp = lk::ReadFile(tmp / "out/g.bmp");
    // 14 bytes of file header, 40 of info header and 256 map entries of 4 bytes make 1078. Each
    // row of 3 pixels is filled to 4 bytes, and there are two.
    ASSERT_EQ(bmp.size(), 1078u + 2 * 4) << r.out;
    // Goes through unsigned char because bytes from 0x80 up could otherwise turn negative and
    // spoil the sums in u32, which joins four bytes, lowest first.
    auto u8 = [&](size_t i) { return static_cast<unsigned char>(bmp[i]); };
    auto u32 = [&](size_t i) { return u8(i) | u8(i + 1) << 8 | u8(i + 2) << 16 | u8(i + 3) << 24; };
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(u32(2), 1078u + 8);
    EXPECT_EQ(u32(10), 1078u);
    EXPECT_EQ(u32(18), 3u);
    // A positive height means that the rows are stored from the bottom up.
    EXPECT_EQ(u32(22), 2u);
    EXPECT_EQ(u8(28), 8);
    EXPECT_EQ(u32(46), 256u);
    // The map begins at 54, right after the two headers.
    for (int c = 0; c < 256; c++)
        ASSERT_TRUE(u8(54 + 4 * c) == c && u8(55 + 4 * c) == c && u8(56 + 4 * c) == c &&
                    u8(57 + 4 * c) == 0)
            << "entry " << c;
    // Bottom row first in the file, as in the FITS frame; the picture's top
    // row has its first two pixels cleared.
    EXPECT_EQ(bmp.substr(1078), std::string("\x11\x22\x33\0\0\0\xFF\0", 8));

    if (!lk::HavePythonModule("PIL"))
        GTEST_SKIP() << "python3-pil not installed";
    // A second reader, independent of this program, gives the picture from the top down: 0, 0,
    // 255, then 0x11, 0x22 and 0x33 as 17, 34 and 51, without the fill bytes.
    lk::RunResult py = lk::Run(
        {lk::Python(), "-c",
         "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
         "print(im.size, list(im.convert('L').getdata()))",
         tmp / "out/g.bmp"});
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "(3, 2) [0, 0, 255, 17, 34, 51]\n");
}

}  // namespace
