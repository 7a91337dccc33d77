// Colour filter arrays: the 2 x 2 cells, the cards that name them, and the
// channel of a pixel.
#include "fileio/cfa.h"
#include "fileio/fileio.h"
#include "fileio/frame.h"
#include "util/platform.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kCard = 80;
// Offsets beyond this are surely not a count of pixels.
constexpr double kLargestOffset = 1e9;

struct Cell {
    int pattern;
    const char *name;
    int channel[2][2];  // [row][column] from the first stored pixel
};

constexpr Cell kCells[] = {
    {CFA_RGGB, "RGGB", {{CFA_RED, CFA_GREEN}, {CFA_GREEN, CFA_BLUE}}},
    {CFA_BGGR, "BGGR", {{CFA_BLUE, CFA_GREEN}, {CFA_GREEN, CFA_RED}}},
    {CFA_GRBG, "GRBG", {{CFA_GREEN, CFA_RED}, {CFA_BLUE, CFA_GREEN}}},
    {CFA_GBRG, "GBRG", {{CFA_GREEN, CFA_BLUE}, {CFA_RED, CFA_GREEN}}},
};

const Cell *cell_of(int pattern)
{
    for (const Cell &c : kCells)
        if (c.pattern == pattern)
            return &c;
    return nullptr;
}

void set_reason(char *why, int why_size, const std::string &text)
{
    if (why && why_size > 0)
        snprintf(why, static_cast<size_t>(why_size), "%s", text.c_str());
}

bool same_letters(const std::string &a, const char *b)
{
    if (a.size() != strlen(b))
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (toupper(static_cast<unsigned char>(a[i])) != b[i])
            return false;
    return true;
}

// A card's keyword (columns 1 to 8, trailing blanks dropped) and, when
// columns 9 and 10 are "= ", its value text: a quoted string with its
// quotes undone and trailing blanks dropped, or the text up to a comment.
struct Card {
    std::string keyword;
    bool has_value = false;
    bool quoted = false;
    std::string value;
};

Card split(const char *p)
{
    Card c;
    c.keyword.assign(p, 8);
    while (!c.keyword.empty() && c.keyword.back() == ' ')
        c.keyword.pop_back();
    if (p[8] != '=' || p[9] != ' ')
        return c;
    c.has_value = true;
    int i = 10;
    while (i < kCard && p[i] == ' ')
        i++;
    if (i < kCard && p[i] == '\'') {
        c.quoted = true;
        for (i++; i < kCard; i++) {
            if (p[i] == '\'') {
                if (i + 1 < kCard && p[i + 1] == '\'') {
                    c.value += '\'';
                    i++;
                    continue;
                }
                break;
            }
            c.value += p[i];
        }
    } else {
        for (; i < kCard && p[i] != '/'; i++)
            c.value += p[i];
    }
    while (!c.value.empty() && c.value.back() == ' ')
        c.value.pop_back();
    return c;
}

// A whole number of pixels, written as an integer or as a real without a
// fraction (0.0).
bool whole_number(const std::string &text, long *out)
{
    if (text.empty() || text.size() > 40)
        return false;
    char *end = nullptr;
    const double v = strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || std::fabs(v) > kLargestOffset ||
        v != std::floor(v))
        return false;
    *out = static_cast<long>(v);
    return true;
}

// Printable text of a card's value for a message.
std::string shown(const std::string &text)
{
    std::string out;
    for (unsigned char ch : text) {
        if (ch >= 0x20 && ch <= 0x7E) {
            out += static_cast<char>(ch);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", ch);
            out += hex;
        }
    }
    return out;
}

}  // namespace

int cfa_parse(const char *name, int *pattern)
{
    if (!name)
        return 0;
    const std::string text(name);
    if (same_letters(text, "NONE")) {
        *pattern = CFA_NONE;
        return 1;
    }
    for (const Cell &c : kCells)
        if (same_letters(text, c.name)) {
            *pattern = c.pattern;
            return 1;
        }
    return 0;
}

const char *cfa_name(int pattern)
{
    if (pattern == CFA_NONE)
        return "NONE";
    const Cell *c = cell_of(pattern);
    return c ? c->name : nullptr;
}

int cfa_shifted(int pattern, long x_offset, long y_offset)
{
    const Cell *from = cell_of(pattern);
    if (!from)
        return pattern;
    const int dx = static_cast<int>(x_offset & 1), dy = static_cast<int>(y_offset & 1);
    for (const Cell &c : kCells) {
        bool same = true;
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 2; x++)
                same = same && c.channel[y][x] == from->channel[(y + dy) & 1][(x + dx) & 1];
        if (same)
            return c.pattern;
    }
    return pattern;  // every shift of a Bayer cell is one of the four
}

int cfa_cards(const char *cards, int ncards, int *named, long *x_offset, long *y_offset, char *why,
              int why_size)
{
    set_reason(why, why_size, "");
    bool seen = false;
    int base = CFA_NONE;
    long offset[2] = {0, 0};
    bool offset_seen[2] = {false, false};
    for (int i = 0; cards && i < ncards; i++) {
        const Card c = split(cards + static_cast<size_t>(kCard) * i);
        if (c.keyword == "END")
            break;
        if (!c.has_value)
            continue;
        // The first of each card counts, as a header should hold one.
        if (c.keyword == "BAYERPAT" && !seen) {
            seen = true;
            if (!cfa_parse(c.value.c_str(), &base)) {
                set_reason(why, why_size,
                           "BAYERPAT '" + shown(c.value) + "' is not a colour pattern (RGGB, BGGR, GRBG, GBRG or NONE)");
                return 0;
            }
        }
        const int axis = c.keyword == "XBAYROFF" ? 0 : c.keyword == "YBAYROFF" ? 1 : -1;
        if (axis >= 0 && !offset_seen[axis]) {
            offset_seen[axis] = true;
            if (c.quoted || !whole_number(c.value, &offset[axis])) {
                set_reason(why, why_size, c.keyword + " '" + shown(c.value) + "' is not a whole number of pixels");
                return 0;
            }
        }
    }
    *named = base;
    *x_offset = offset[0];
    *y_offset = offset[1];
    return 1;
}

int cfa_from_cards(const char *cards, int ncards, int *pattern, char *why, int why_size)
{
    int named = CFA_NONE;
    long x = 0, y = 0;
    if (!cfa_cards(cards, ncards, &named, &x, &y, why, why_size))
        return 0;
    *pattern = cfa_shifted(named, x, y);
    return 1;
}

int cfa_of_frame(const FrameInfo *frame, int *pattern, char *why, int why_size)
{
    return cfa_from_cards(frame->cards, frame->ncards, pattern, why, why_size);
}

int cfa_of_image(const Image *img, int *pattern, char *why, int why_size)
{
    set_reason(why, why_size, "");
    *pattern = CFA_NONE;
    if (!img || img->type != IMAGE_FITS || !img->info)
        return 1;
    platform::FileStatus st;
    if (img->src_fname && platform::status(img->src_fname, &st) && st.is_regular) {
        FILE *f = fopen(img->src_fname, "rb");
        char *cards = nullptr;
        int ncards = 0;
        if (f && read_fits_cards(f, &cards, &ncards)) {
            fclose(f);
            const int ok = cfa_from_cards(cards, ncards, pattern, why, why_size);
            free(cards);
            return ok;
        }
        if (f)
            fclose(f);
    }
    // The first block of the header, which the record keeps.
    const unsigned char *block = static_cast<const FitsInfo *>(img->info)->header;
    if (!block)
        return 1;
    return cfa_from_cards(reinterpret_cast<const char *>(block), 2880 / kCard, pattern, why, why_size);
}

int cfa_channel(int pattern, size_t x, size_t y)
{
    const Cell *c = cell_of(pattern);
    return c ? c->channel[y & 1][x & 1] : -1;
}

int cfa_top_down(int pattern, size_t height)
{
    // Buffer row r is stored row height - 1 - r: of the other parity when
    // the height is even.
    return height % 2 == 0 ? cfa_shifted(pattern, 0, 1) : pattern;
}
