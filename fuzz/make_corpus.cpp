// make_corpus: writes the seed files of fuzz/corpus/, small valid files of
// each kind that the fuzzers start from, with the FITS cards the tests and
// the benchmarks write. Run it again after changing it; the files it writes
// are committed, and a test checks that they are still what it writes.
//
//   make_corpus DIR      (DIR is fuzz/corpus, or a folder to compare)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/fits_cards.h"

namespace {

using Bytes = std::string;

struct Fits {
    int bitpix, w, h;
    std::vector<int> pixels;  // physical values, file order
    int bzero = -1;           // no BZERO card
    std::vector<std::string> extra = {};
    bool fill = true;     // the data padded to a whole block
    int blank_cards = 0;  // COMMENT cards before END
};

Bytes fits(const Fits &f)
{
    std::vector<std::string> cards = lk::BasicCards(f.bitpix, f.w, f.h, f.bzero);
    cards.insert(cards.end(), f.extra.begin(), f.extra.end());
    cards.insert(cards.end(), static_cast<size_t>(f.blank_cards), lk::Card("COMMENT", "filler"));
    cards.push_back(lk::RawCard("END"));
    Bytes data;
    if (f.bitpix == 16) {
        std::vector<int> stored;
        for (int v : f.pixels)
            stored.push_back(v - (f.bzero < 0 ? 0 : f.bzero));
        data = lk::Samples16(stored);
    } else {
        for (int v : f.pixels)
            data += static_cast<char>(v);
    }
    return lk::HeaderBlocks(cards) + (f.fill ? lk::PadToBlock(data) : data);
}

void le(Bytes *b, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        *b += static_cast<char>(v >> 8 * i & 0xFF);
}

using Entry = std::vector<int>;  // blue, green, red, reserved

// rows: stored order (bottom first), each the pixel values of a row.
Bytes bmp(int width, int height, int depth, const std::vector<Bytes> &rows, const std::vector<Entry> &cmap = {})
{
    const int entries = static_cast<int>(cmap.size());
    const int offset = 54 + 4 * entries;
    const int stored = width * (depth == 8 ? 1 : 3);
    const int padding = (4 - stored % 4) % 4;
    Bytes body;
    for (const Bytes &r : rows)
        body += r + Bytes(static_cast<size_t>(padding), '\0');
    Bytes h = "BM";
    le(&h, static_cast<uint32_t>(offset + body.size()), 4);
    le(&h, 0, 2);
    le(&h, 0, 2);
    le(&h, static_cast<uint32_t>(offset), 4);
    le(&h, 40, 4);
    le(&h, static_cast<uint32_t>(width), 4);
    le(&h, static_cast<uint32_t>(height), 4);
    le(&h, 1, 2);
    le(&h, static_cast<uint32_t>(depth), 2);
    le(&h, 0, 4);
    le(&h, static_cast<uint32_t>(body.size()), 4);
    le(&h, 2835, 4);
    le(&h, 2835, 4);
    le(&h, depth == 8 && entries != 256 ? static_cast<uint32_t>(entries) : 0, 4);
    le(&h, 0, 4);
    for (const Entry &e : cmap)
        for (int v : e)
            h += static_cast<char>(v);
    return h + body;
}

Bytes row(std::initializer_list<int> values)
{
    Bytes r;
    for (int v : values)
        r += static_cast<char>(v);
    return r;
}

Bytes entry(const std::string &name, const Bytes &data) { return name + '\0' + data; }

std::string dir;
bool failed = false;

void write(const std::string &target, const std::string &name, const Bytes &data)
{
    const std::string folder = dir + "/" + target;
    std::error_code ignored;  // a folder that cannot be made fails the writes below
    std::filesystem::create_directory(folder, ignored);
    const std::string path = folder + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) {
        fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
        failed = true;
    }
}

void fits_seeds(const std::string &target)
{
    std::vector<int> ramp16;
    for (int i = 0; i < 6; i++)
        ramp16.push_back(1000 * (i + 1));
    write(target, "f16-3x2.fit", fits({16, 3, 2, ramp16, 32768}));
    write(target, "f16-faint-nofill.fit", fits({16, 3, 2, {0, 1, 2, 200, 255, 7}, 32768, {}, false}));
    write(target, "f16-bright-signed.fit", fits({16, 2, 2, {-30000, 0, 30000, 12}}));
    write(target, "f8-3x2.fit", fits({8, 3, 2, {0, 50, 100, 150, 200, 250}, 128}));
    write(target, "f16-timestamp.fit",
          fits({16, 2, 2, {40000, 50000, 60000, 65535}, 32768,
                {lk::Card("BSCALE", "1"), lk::RawCard("COMMENT = '__TIMESTAMP' 1700000000/123456789012345")}}));
    // A header of two blocks: END is the 41st card.
    write(target, "f16-two-blocks.fit",
          fits({16, 2, 3, {5000, 6000, 7000, 8000, 9000, 10000}, 32768, {}, false, 34}));
    // END among the first cards, the rest of the block blank.
    write(target, "f8-1x1-noend.fit", lk::HeaderBlocks(lk::BasicCards(8, 1, 1)) + "\x80");
}

// The frame reader's own kinds: 32-bit and float samples, scaling, an
// image in an extension, a plane of three axes.
void reader_seeds()
{
    auto file = [](std::vector<std::string> cards, const Bytes &data) {
        cards.push_back(lk::RawCard("END"));
        return lk::HeaderBlocks(cards) + lk::PadToBlock(data);
    };
    const Bytes floats("\x3f\x80\x00\x00\x00\x00\x00\x00\x3f\x00\x00\x00\x7f\xc0\x00\x00", 16);
    write("reader", "r-float-2x2.fit", file(lk::BasicCards(-32, 2, 2), floats));
    write("reader", "r-double-1x2.fit", file(lk::BasicCards(-64, 1, 2), floats));
    auto scaled = lk::BasicCards(32, 2, 2);
    scaled.push_back(lk::Card("BSCALE", "0.5"));
    scaled.push_back(lk::Card("BZERO", "-3.25"));
    scaled.push_back(lk::Card("BLANK", "0"));
    write("reader", "r-int32-scaled.fit", file(scaled, floats));
    auto plane = lk::BasicCards(8, 2, 2);
    plane[2] = lk::Card("NAXIS", "3");
    plane.push_back(lk::Card("NAXIS3", "1"));
    write("reader", "r-plane.fit", file(plane, "\x01\x02\x03\x04"));
    const Bytes empty = file({lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "8"), lk::Card("NAXIS", "0")}, "");
    write("reader", "r-extension.fit",
          empty + file({lk::Card("XTENSION", "'IMAGE   '"), lk::Card("BITPIX", "16"), lk::Card("NAXIS", "2"),
                        lk::Card("NAXIS1", "2"), lk::Card("NAXIS2", "1"), lk::Card("PCOUNT", "0"),
                        lk::Card("GCOUNT", "1")},
                       lk::Samples16({-1, 1})));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_corpus DIR\n");
        return 1;
    }
    dir = argv[1];

    // The image readers' seeds, for the front end and for the reporting load.
    fits_seeds("fits");
    fits_seeds("frame");
    fits_seeds("reader");
    reader_seeds();

    std::vector<Entry> grey, colour, small_grey;
    for (int i = 0; i < 256; i++)
        grey.push_back({i, i, i, 0});
    for (int i = 0; i < 16; i++) {
        colour.push_back({i * 16 % 256, i * 8 % 256, i * 4 % 256, 0});
        small_grey.push_back({i * 17, i * 17, i * 17, 0});
    }
    write("bmp", "b8-grey-3x2.bmp", bmp(3, 2, 8, {row({0, 128, 255}), row({1, 2, 3})}, grey));
    write("bmp", "b8-colour16-2x2.bmp", bmp(2, 2, 8, {row({0, 15}), row({7, 8})}, colour));
    write("bmp", "b8-grey16-5x1.bmp", bmp(5, 1, 8, {row({0, 3, 6, 9, 15})}, small_grey));
    write("bmp", "b24-2x2.bmp", bmp(2, 2, 24, {row({1, 2, 3, 4, 5, 6}), row({7, 8, 9, 10, 11, 12})}));
    write("bmp", "b24-1x3.bmp", bmp(1, 3, 24, {row({9, 9, 9}), row({9, 9, 9}), row({9, 9, 9})}));

    write("ppm", "p6.ppm", "P6\n3 2\n255\n" + Bytes(18, '\0'));
    write("ppm", "p3-comment.ppm", "P3\n# made by hand\n2 1\r\n65535\n0 0 0 1 1 1\n");
    write("ppm", "p6-split-token.ppm", "P6 6#note\n4\t2 255 " + Bytes(24, '\0'));

    const Bytes e1 = entry("f1.fit", fits({16, 2, 2, {30000, 31000, 32000, 33000}, 32768}));
    const Bytes e2 = entry("f2.fts", fits({8, 3, 1, {1, 2, 3}}));
    const Bytes e3 = entry("grey.bmp", fits({16, 2, 1, {100, 60000}, 32768}));
    write("archive", "one.fta", e1);
    write("archive", "three.fta", e1 + e2 + e3);
    write("archive", "last-fill-missing.fta", entry("a.fits", fits({16, 1, 1, {20000}, 32768, {}, false})));
    write("archive", "empty.fta", "");

    write("gainmap", "plain.txt", "3 2\n1.000000\n1.000000\n0.987654\n1.250000\n65535.000000\n0.000001\n");
    write("gainmap", "odd-forms.txt", "2 3\n 1.5 junk\n-2\n1e3\n+0.25\n0x1p-2\n" + Bytes(90, '7') + "\n");
    write("gainmap", "crlf-short.txt", "2 2\r\n1.0\r\n2.0\r\n");

    write("badpixels", "listed.txt", "# hot pixels of the season\n1 1\n100 80\n  7\t12  # a comment\r\n\n7 12\n");
    write("badpixels", "outside.txt", "3 4\n101 1\n");
    write("badpixels", "not-two.txt", "5\n");
    return failed ? 1 : 0;
}
