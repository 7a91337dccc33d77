// PPM header reader, PPM and PGM header writers, and what the front ends
// make of the missing pixel reader and writer.
#include <cstdio>
#include <cstring>
#include <string>

#include "fileio/fileio.h"
#include "test_support.h"
#include "util/util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Results of one load_ppm_header call, copied out so that the stream and the image can be released
// before anything is checked. magic and maxval mean something only when info is true; otherwise
// they keep the empty string and 0 from value-initialisation.
struct Parsed {
    int result;
    int width, height;
    bool info;        // a PpmInfo was attached
    std::string magic;
    int maxval;
    std::string rest;  // what the stream still holds after the call
    std::string out;   // messages
};

// Runs load_ppm_header on bytes held in memory, then drains the stream, so a test sees both what
// the reader took and where it stopped.
Parsed Parse(const std::string &bytes)
{
    // fmemopen wants a writable buffer and reads from it in place, so this copy has to outlive f.
    // Empty input passes a size of 0, which the "empty file" case needs fmemopen to accept.
    std::string copy = bytes;
    FILE *f = fmemopen(&copy[0], copy.size(), "rb");
    EXPECT_NE(f, nullptr);
    Parsed p{};
    // EXPECT_NE does not stop the function, and ASSERT_NE cannot be used where a value is
    // returned, hence the explicit way out.
    if (!f)
        return p;
    Image *img = CreateImage();
    img->type = IMAGE_PPM;
    CaptureStdout();
    p.result = load_ppm_header(f, img);
    p.out = GetCapturedStdout();
    p.width = img->width;
    p.height = img->height;
    p.info = img->info != nullptr;
    if (p.info) {
        // The string copy is taken here because pi must not be used once DestroyImage has run.
        const PpmInfo *pi = static_cast<const PpmInfo *>(img->info);
        p.magic = pi->magic;
        p.maxval = pi->maxval;
    }
    // c is an int so that a 0xFF byte is not mistaken for EOF. Exactly one white space byte after
    // maxval is consumed: "255\r\nPIX" leaves "\nPIX".
    for (int c; (c = fgetc(f)) != EOF;)
        p.rest += static_cast<char>(c);
    fclose(f);
    DestroyImage(img);
    return p;
}

TEST(PpmHeader, ReadsTheFourTokens)
{
    // Width and height are read again while they are negative, but maxval is taken as it comes:
    // "640 -1 480 255" gives height 480, while "640 480 -3" gives maxval -3. Only two characters
    // of the magic are stored, so the token P6640 still yields "P6" and the numbers after it move
    // up: width 480, height 255, maxval 7.
    struct Case {
        const char *what;
        std::string bytes;
        int width, height, maxval;
        std::string magic, rest;
    } cases[] = {
        {"three LF lines", "P6\n640 480\n255\nPIX", 640, 480, 255, "P6", "PIX"},
        {"CR LF line ends", "P6\r\n640 480\r\n255\r\nPIX", 640, 480, 255, "P6", "\nPIX"},
        {"blanks and tabs", "P6 \t\n640  \t 480\n\n255\nPIX", 640, 480, 255, "P6", "PIX"},
        {"plain pixmap, one line", "P3 2 3 15 1 2", 2, 3, 15, "P3", "1 2"},
        {"comment line", "P6\n# made by hand\n640 480\n255\nPIX", 640, 480, 255, "P6", "PIX"},
        // "P6", the comment, then "640": one token, P6640.
        {"comment right after the magic", "P6# note\n640 480 255 7 X", 480, 255, 7, "P6", "X"},
        {"comment ended by CR", "P6\n#note\r640 480 255 X", 640, 480, 255, "P6", "X"},
        // The comment's line end does not end the token it splits.
        {"comment inside the width", "P6\n64# split\n0 480\n255\nPIX", 640, 480, 255, "P6", "PIX"},
        {"magic of three characters", "P61\n640 480\n255\nPIX", 640, 480, 255, "P6", "PIX"},
        {"negative width taken again", "P6\n-5 640 480 255\nPIX", 640, 480, 255, "P6", "PIX"},
        {"negative height taken again", "P6 640 -1 480 255 PIX", 640, 480, 255, "P6", "PIX"},
        {"negative maxval ends the header", "P6 640 480 -3 PIX", 640, 480, -3, "P6", "PIX"},
        {"digits then letters", "P6 12ab 7x 255 PIX", 12, 7, 255, "P6", "PIX"},
        {"no digits give 0", "P6 abc 480 255 PIX", 0, 480, 255, "P6", "PIX"},
        {"signed", "P6 +12 480 255 PIX", 12, 480, 255, "P6", "PIX"},
        // 40 characters, of which 31 are kept: 30 zeros and the 1.
        {"long token cut to 31", "P6 " + std::string(30, '0') + "1234567890 480 255 PIX", 1, 480, 255,
         "P6", "PIX"},
        {"overflow pinned", "P6 99999999999 -99999999999 480 255 PIX", 2147483647, 480, 255, "P6", "PIX"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p = Parse(c.bytes);
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        // Without info, magic and maxval would be defaults, so the test stops here, and the cases
        // after a failing one are not run.
        ASSERT_TRUE(p.info);
        EXPECT_EQ(p.magic, c.magic);
        EXPECT_EQ(p.maxval, c.maxval);
        EXPECT_EQ(p.rest, c.rest);
    }
}

// Running out of input is not reported through the result, which is 1 as for a full header; only
// the absent info tells the two apart. A number counts once white space follows it, so "640 480"
// sets the width and leaves the height at -1.
TEST(PpmHeader, EndOfFileBeforeTheHeaderEndsGivesOneWithoutInfo)
{
    struct Case {
        const char *what;
        std::string bytes;
        int width, height;
    } cases[] = {
        {"empty file", "", -1, -1},
        {"magic only", "P6\n", -1, -1},
        {"after the height's white space", "P6\n640 480\n", 640, 480},
        // The height's token is never ended, so it is never taken.
        {"height digits last", "P6\n640 480", 640, -1},
        {"maxval digits last", "P6\n640 480\n255", 640, 480},
        {"inside a comment", "P6\n640 480\n# no end", 640, 480},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p = Parse(c.bytes);
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_FALSE(p.info);
    }
}

TEST(PpmHeader, RefusesOtherMagics)
{
    // An empty token marks input that must be accepted. The comparison is case-sensitive, a
    // comment before the magic is skipped, and the message shows the whole token, "BM123", not
    // just its first two characters.
    struct Case {
        std::string bytes, token;
    } cases[] = {
        {"P5\n640 480\n255\n", "P5"},
        {"P2 1 1 1\n", "P2"},
        {"P\n1 1 1\n", "P"},
        {"BM123 4 5\n", "BM123"},
        {"# comment\np6 1 1 255\n", "p6"},
        {"P" + std::string(40, '6') + " 1 1 255\n", ""},  // accepted: starts with P6
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        Parsed p = Parse(c.bytes);
        if (c.token.empty()) {
            EXPECT_EQ(p.result, 1);
            EXPECT_EQ(p.magic, "P6");
            continue;
        }
        // A refused magic is the case that gives 0, unlike a header cut short, which gives 1.
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.out, "load_ppm_header: Unsupported format '" + c.token + "'\n");
        EXPECT_FALSE(p.info);
    }
}

TEST(PpmHeader, UnsupportedMessageShowsTheTokenAsKept)
{
    // The token has 41 characters, and 31 are kept: the X and 30 of the y's.
    Parsed p = Parse("X" + std::string(40, 'y') + "\n");
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.out, "load_ppm_header: Unsupported format 'X" + std::string(30, 'y') + "'\n");
}

// "short.ppm" ends inside its header, yet load_ppm_header returns 1 for that, so loading goes on
// to the data reader and prints the same text as for a complete file. "grey.pgm" is stopped by the
// header reader's 0, so "Not Implemented" does not appear.
TEST(PpmLoad, NoImageComesFromAPpmOrPgmFile)
{
    struct Case {
        const char *name;
        std::string bytes, out;  // %s: the path
    } cases[] = {
        {"a.ppm", "P6\n2 2\n255\n" + std::string(12, 'x'), "Not Implemented\nread_image: failed\n"},
        {"a.pgm", "P6\n2 2\n255\n" + std::string(12, 'x'), "Not Implemented\nread_image: failed\n"},
        {"short.ppm", "P6\n2", "Not Implemented\nread_image: failed\n"},
        {"grey.pgm", "P5\n2 2\n255\n" + std::string(4, 'x'),
         "load_ppm_header: Unsupported format 'P5'\ncannot read fits file '%s'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lk::TempDir dir;
        std::string path = dir / c.name;
        lk::WriteFile(path, c.bytes);
        CaptureStdout();
        Image *img = LoadImage(path.c_str(), nullptr);
        std::string out = c.out;
        // The path is known only at run time because each case has its own temporary directory, so
        // the two characters of the mark are replaced here. Texts without the mark are compared
        // unchanged.
        size_t at = out.find("%s");
        if (at != std::string::npos)
            out.replace(at, 2, path);
        EXPECT_EQ(GetCapturedStdout(), out);
        EXPECT_EQ(img, nullptr);
    }
}

TEST(PpmLoad, DataReaderReadsNothing)
{
    std::string bytes = "abc";
    FILE *f = fmemopen(&bytes[0], bytes.size(), "rb");
    ASSERT_NE(f, nullptr);
    Image *img = CreateImage();
    CaptureStdout();
    EXPECT_EQ(load_ppm_data(f, img), 0);
    EXPECT_EQ(GetCapturedStdout(), "Not Implemented\n");
    // Getting the first byte proves that the call left the stream position alone.
    EXPECT_EQ(fgetc(f), 'a');
    EXPECT_EQ(img->data, nullptr);
    fclose(f);
    DestroyImage(img);
}

// Header text written by a writer, and its result.
std::pair<int, std::string> Written(int (*writer)(FILE *, Image *), int width, int height, int depth)
{
    // tmpfile opens for both writing and reading, and the file vanishes when it is closed, so
    // nothing needs cleaning up.
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    if (!f)
        return {-1, ""};
    Image *img = CreateImage();
    img->width = width;
    img->height = height;
    img->depth = depth;
    img->src_width = 1;  // not what the writers use
    img->src_height = 1;
    int r = writer(f, img);
    DestroyImage(img);
    std::string text;
    // A stream open for update needs a repositioning call between writing and reading; this one
    // also goes back to the first byte.
    rewind(f);
    for (int c; (c = fgetc(f)) != EOF;)
        text += static_cast<char>(c);
    fclose(f);
    return {r, text};
}

// The PGM maxval follows the depth, 255 for 8 bits and 65535 for 16, and a depth of 24 writes
// nothing. The PPM writer puts 255 whatever the depth. The result is 0 for each case, so only the
// text separates a written header from a refused one.
TEST(PpmWrite, HeaderTexts)
{
    struct Case {
        const char *what;
        int (*writer)(FILE *, Image *);
        int width, height, depth;
        std::string text;
    } cases[] = {
        {"ppm, 24-bit", write_ppm_header, 640, 480, 24, "P6\n640 480\n255\n"},
        {"ppm, any depth", write_ppm_header, 3, 2, 16, "P6\n3 2\n255\n"},
        {"pgm, 8-bit", write_pgm_header, 640, 480, 8, "P5\n640 480\n255\n"},
        {"pgm, 16-bit", write_pgm_header, 7, 9, 16, "P5\n7 9\n65535\n"},
        {"pgm, 24-bit", write_pgm_header, 640, 480, 24, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto [result, text] = Written(c.writer, c.width, c.height, c.depth);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(text, c.text);
    }
}

// write_ppm_header returns 0 even after writing its text, and WriteImage reports that as a header
// error. "Not Implemented" is missing from the output, so write_ppm_data was not reached, and the
// file keeps the header alone.
TEST(PpmWrite, SavingLeavesOnlyTheHeader)
{
    lk::TempDir dir;
    Image *img = CreateImage();
    img->type = IMAGE_PPM;
    // The path string is a temporary that dies at the end of this statement, so the record needs
    // its own heap copy.
    img->dest_fname = strdup((dir / "out.ppm").c_str());
    img->width = 4;
    img->height = 3;
    img->depth = 24;
    // 4 x 3 pixels at 3 bytes each, 36 bytes, to match the depth of 24.
    img->data = static_cast<unsigned char *>(ZeroMalloc(4 * 3 * 3));
    CaptureStdout();
    EXPECT_EQ(WriteImage(img), 0);
    EXPECT_EQ(GetCapturedStdout(), "Error writing image header\n");
    // dest_fname is read through the record, so this check has to come before DestroyImage.
    EXPECT_EQ(lk::ReadFile(img->dest_fname), "P6\n4 3\n255\n");
    DestroyImage(img);
}

TEST(PpmWrite, DataWriterWritesNothing)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    Image *img = CreateImage();
    CaptureStdout();
    EXPECT_EQ(write_ppm_data(f, img), 0);
    EXPECT_EQ(GetCapturedStdout(), "Not Implemented\n");
    // A position of 0 shows that not even a partial row was written.
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
    DestroyImage(img);
}

}  // namespace
