/*
 * Paints a reduced map, a title and a labelled colour bar into an RGB picture in memory.
 * draw_gain_picture makes the title and labels first, since their widths help decide the picture's
 * size, then lays out the parts, fills the background and draws. Text, map and bar all reach the
 * picture through put, which clips at the edges. The map and the bar take their colours from
 * gain_colour, so a colour stands for the same gain in both. The map's rows go to run_parts in
 * bands that share the one pixel buffer.
 */
#include "gainview/draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gainview/workers.h"

namespace {

// Viridis (van der Walt and Smith, public domain), 256 entries as 8-bit
// RGB: lightness rises evenly from dark blue-violet to yellow, and the map
// reads the same to most colour-blind eyes.
const unsigned char kViridis[256][3] = {
    {68, 1, 84}, {68, 2, 86}, {69, 4, 87}, {69, 5, 89},
    {70, 7, 90}, {70, 8, 92}, {70, 10, 93}, {70, 11, 94},
    {71, 13, 96}, {71, 14, 97}, {71, 16, 99}, {71, 17, 100},
    {71, 19, 101}, {72, 20, 103}, {72, 22, 104}, {72, 23, 105},
    {72, 24, 106}, {72, 26, 108}, {72, 27, 109}, {72, 28, 110},
    {72, 29, 111}, {72, 31, 112}, {72, 32, 113}, {72, 33, 115},
    {72, 35, 116}, {72, 36, 117}, {72, 37, 118}, {72, 38, 119},
    {72, 40, 120}, {72, 41, 121}, {71, 42, 122}, {71, 44, 122},
    {71, 45, 123}, {71, 46, 124}, {71, 47, 125}, {70, 48, 126},
    {70, 50, 126}, {70, 51, 127}, {70, 52, 128}, {69, 53, 129},
    {69, 55, 129}, {69, 56, 130}, {68, 57, 131}, {68, 58, 131},
    {68, 59, 132}, {67, 61, 132}, {67, 62, 133}, {66, 63, 133},
    {66, 64, 134}, {66, 65, 134}, {65, 66, 135}, {65, 68, 135},
    {64, 69, 136}, {64, 70, 136}, {63, 71, 136}, {63, 72, 137},
    {62, 73, 137}, {62, 74, 137}, {62, 76, 138}, {61, 77, 138},
    {61, 78, 138}, {60, 79, 138}, {60, 80, 139}, {59, 81, 139},
    {59, 82, 139}, {58, 83, 139}, {58, 84, 140}, {57, 85, 140},
    {57, 86, 140}, {56, 88, 140}, {56, 89, 140}, {55, 90, 140},
    {55, 91, 141}, {54, 92, 141}, {54, 93, 141}, {53, 94, 141},
    {53, 95, 141}, {52, 96, 141}, {52, 97, 141}, {51, 98, 141},
    {51, 99, 141}, {50, 100, 142}, {50, 101, 142}, {49, 102, 142},
    {49, 103, 142}, {49, 104, 142}, {48, 105, 142}, {48, 106, 142},
    {47, 107, 142}, {47, 108, 142}, {46, 109, 142}, {46, 110, 142},
    {46, 111, 142}, {45, 112, 142}, {45, 113, 142}, {44, 113, 142},
    {44, 114, 142}, {44, 115, 142}, {43, 116, 142}, {43, 117, 142},
    {42, 118, 142}, {42, 119, 142}, {42, 120, 142}, {41, 121, 142},
    {41, 122, 142}, {41, 123, 142}, {40, 124, 142}, {40, 125, 142},
    {39, 126, 142}, {39, 127, 142}, {39, 128, 142}, {38, 129, 142},
    {38, 130, 142}, {38, 130, 142}, {37, 131, 142}, {37, 132, 142},
    {37, 133, 142}, {36, 134, 142}, {36, 135, 142}, {35, 136, 142},
    {35, 137, 142}, {35, 138, 141}, {34, 139, 141}, {34, 140, 141},
    {34, 141, 141}, {33, 142, 141}, {33, 143, 141}, {33, 144, 141},
    {33, 145, 140}, {32, 146, 140}, {32, 146, 140}, {32, 147, 140},
    {31, 148, 140}, {31, 149, 139}, {31, 150, 139}, {31, 151, 139},
    {31, 152, 139}, {31, 153, 138}, {31, 154, 138}, {30, 155, 138},
    {30, 156, 137}, {30, 157, 137}, {31, 158, 137}, {31, 159, 136},
    {31, 160, 136}, {31, 161, 136}, {31, 161, 135}, {31, 162, 135},
    {32, 163, 134}, {32, 164, 134}, {33, 165, 133}, {33, 166, 133},
    {34, 167, 133}, {34, 168, 132}, {35, 169, 131}, {36, 170, 131},
    {37, 171, 130}, {37, 172, 130}, {38, 173, 129}, {39, 173, 129},
    {40, 174, 128}, {41, 175, 127}, {42, 176, 127}, {44, 177, 126},
    {45, 178, 125}, {46, 179, 124}, {47, 180, 124}, {49, 181, 123},
    {50, 182, 122}, {52, 182, 121}, {53, 183, 121}, {55, 184, 120},
    {56, 185, 119}, {58, 186, 118}, {59, 187, 117}, {61, 188, 116},
    {63, 188, 115}, {64, 189, 114}, {66, 190, 113}, {68, 191, 112},
    {70, 192, 111}, {72, 193, 110}, {74, 193, 109}, {76, 194, 108},
    {78, 195, 107}, {80, 196, 106}, {82, 197, 105}, {84, 197, 104},
    {86, 198, 103}, {88, 199, 101}, {90, 200, 100}, {92, 200, 99},
    {94, 201, 98}, {96, 202, 96}, {99, 203, 95}, {101, 203, 94},
    {103, 204, 92}, {105, 205, 91}, {108, 205, 90}, {110, 206, 88},
    {112, 207, 87}, {115, 208, 86}, {117, 208, 84}, {119, 209, 83},
    {122, 209, 81}, {124, 210, 80}, {127, 211, 78}, {129, 211, 77},
    {132, 212, 75}, {134, 213, 73}, {137, 213, 72}, {139, 214, 70},
    {142, 214, 69}, {144, 215, 67}, {147, 215, 65}, {149, 216, 64},
    {152, 216, 62}, {155, 217, 60}, {157, 217, 59}, {160, 218, 57},
    {162, 218, 55}, {165, 219, 54}, {168, 219, 52}, {170, 220, 50},
    {173, 220, 48}, {176, 221, 47}, {178, 221, 45}, {181, 222, 43},
    {184, 222, 41}, {186, 222, 40}, {189, 223, 38}, {192, 223, 37},
    {194, 223, 35}, {197, 224, 33}, {200, 224, 32}, {202, 225, 31},
    {205, 225, 29}, {208, 225, 28}, {210, 226, 27}, {213, 226, 26},
    {216, 226, 25}, {218, 227, 25}, {221, 227, 24}, {223, 227, 24},
    {226, 228, 24}, {229, 228, 25}, {231, 228, 25}, {234, 229, 26},
    {236, 229, 27}, {239, 229, 28}, {241, 229, 29}, {244, 230, 30},
    {246, 230, 32}, {248, 230, 33}, {251, 231, 35}, {253, 231, 37},
};

// A 5 x 7 font for the characters the labels and the title use (and an
// eighth row for the descender of g), one byte a row, bit 4 the leftmost
// column.
struct Glyph {
    char c;
    unsigned char rows[8];
};
// glyph_rows finds an entry by its character, so the order is free and a new character needs only
// an entry. Exponent labels such as 2.500e+07 are why the signs and the e are here.
const Glyph kFont[] = {
    {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E, 0x00}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E, 0x00}}, {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F, 0x00}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E, 0x00}}, {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02, 0x00}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E, 0x00}}, {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E, 0x00}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08, 0x00}}, {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E, 0x00}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x00}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08, 0x00}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00}},
    {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00, 0x00}}, {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x00}},
    {'a', {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F, 0x00}}, {'e', {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E, 0x00}},
    {'g', {0x00, 0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E}}, {'i', {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E, 0x00}},
    {'n', {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11, 0x00}}, {'o', {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E, 0x00}},
    {'s', {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E, 0x00}}, {'t', {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06, 0x00}},
};
// Any other character shows as a box, so that it is seen and added.
const unsigned char kBox[8] = {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F, 0x00};

// This one is constexpr because the static_assert in draw_gain_picture reads it at compile time.
// It is not painted from: the fill there writes the byte 255 directly, and the assertion ties the
// two together.
constexpr unsigned char kBackground[3] = {255, 255, 255};
const unsigned char kInk[3] = {0, 0, 0};

// A plain search will do for strings as short as the title and labels. The result points into
// constant tables and has eight rows in either case, so callers can loop without a check.
const unsigned char *glyph_rows(char c)
{
    for (const Glyph &g : kFont)
        if (g.c == c)
            return g.rows;
    return kBox;
}

// Clipping here lets the callers draw without bounds checks of their own. Pixels are stored row by
// row, three bytes each: at width 100, x = 2 and y = 1 start at byte (100 + 2) * 3 = 306. A call
// writes those three bytes and nothing else, so threads that paint different rows need no lock.
void put(Picture *pic, int x, int y, const unsigned char *colour)
{
    if (x < 0 || y < 0 || x >= pic->width || y >= pic->height)
        return;
    memcpy(&pic->rgb[(static_cast<size_t>(y) * pic->width + x) * 3], colour, 3);
}

// Characters are 6 x 8 cells (the glyph and a column and row of space),
// each font pixel drawn as scale x scale picture pixels.
int text_width(const std::string &s, int scale) { return static_cast<int>(s.size()) * 6 * scale; }

// x and y are the top left corner of the first cell. Only set font pixels are painted, so the
// background shows between them. The text stays on one line: a newline has no glyph and would show
// as a box.
void draw_text(Picture *pic, int x, int y, const std::string &s, int scale)
{
    for (size_t i = 0; i < s.size(); i++) {
        // The mask 0x10 >> c walks the columns from the left. At scale 2 a cell is 12 picture
        // pixels wide, so the second character starts at x + 12.
        const unsigned char *rows = glyph_rows(s[i]);
        for (int r = 0; r < 8; r++)
            for (int c = 0; c < 5; c++)
                if (rows[r] & (0x10 >> c))
                    for (int dy = 0; dy < scale; dy++)
                        for (int dx = 0; dx < scale; dx++)
                            put(pic, x + (static_cast<int>(i) * 6 + c) * scale + dx, y + r * scale + dy, kInk);
    }
}

}  // namespace

// Takes a position on the scale, 0 for the lowest gain and 1 for the highest, and returns three
// bytes inside the constant palette, which the caller must not free.
const unsigned char *gain_colour(double t)
{
    // Written as a negated comparison so that NaN becomes 0 too; `t <= 0` would let it through to
    // the integer conversion, which is undefined for NaN.
    if (!(t > 0))
        t = 0;
    if (t > 1)
        t = 1;
    // Adding 0.5 rounds to the nearest entry: 0 gives 0, 0.5 gives 127.5 + 0.5 = 128, and 1 gives
    // 255, the last index.
    return kViridis[static_cast<int>(t * 255 + 0.5)];
}

// For example, 1.23456 becomes 1.235 and 25000000 becomes 2.500e+07. A NaN fails the comparison,
// takes the exponent form and still prints as a word.
std::string gain_label(double g)
{
    char text[64];
    // Three decimals; a gain too large for that to be short in exponent form.
    snprintf(text, sizeof text, std::fabs(g) < 1e7 ? "%.3f" : "%.3e", g);
    return text;
}

// w and h are used for the title alone; the layout follows map.cols and map.rows, with one picture
// pixel for each block. The size and pixels that `pic` held before are replaced.
void draw_gain_picture(const ReducedMap &map, const GainFigures &fig, int w, int h, Picture *pic)
{
    // Large maps get text at twice the size, so that it stays legible
    // when the picture is shown smaller.
    const int scale = std::max(map.cols, map.rows) >= 512 ? 2 : 1;
    // Distances are multiples of `scale`, so the layout grows with the text. `line` is the height
    // of a character cell, eight font rows.
    const int margin = 8 * scale, line = 8 * scale;
    // Without a counted gain there is no range to show: the title says so, no labels are made and
    // every block is painted in kNoGain. The bar is drawn all the same.
    const bool scaled = fig.counted > 0;
    // The colours and labels span low to high, while the title gives min and max, so the two
    // ranges can differ. A block outside low to high takes the colour of the nearer end, as
    // gain_colour clamps.
    const double lo = fig.low, hi = fig.high;

    char title[160];
    if (scaled)
        snprintf(title, sizeof title, "%d x %d, gain %s to %s", w, h, gain_label(fig.min).c_str(),
                 gain_label(fig.max).c_str());
    else
        snprintf(title, sizeof title, "%d x %d, no gains", w, h);
    std::string labels[5];
    int label_w = 0;
    // The labels come before the layout because the widest one sets the room right of the bar.
    // They run upwards from the lowest: 0.9 to 1.3 gives 0.900, 1.000, 1.100, 1.200 and 1.300.
    for (int i = 0; i < 5 && scaled; i++) {
        labels[i] = gain_label(lo + (hi - lo) * i / 4);
        label_w = std::max(label_w, text_width(labels[i], scale));
    }

    // The title takes one line between two margins, so at scale 1 the map starts at y = 2 * 8 + 8
    // = 24.
    const int map_x = margin, map_y = 2 * margin + line;
    const int bar_x = map_x + map.cols + margin, bar_w = 2 * line;
    // Tall enough for five labels with room between them.
    const int bar_h = std::max(map.rows, 4 * (line + 4 * scale) + 1);
    const int label_x = bar_x + bar_w + 4 * scale;
    // A small map with its bar can be narrower than the title, so the wider of the two decides.
    pic->width = std::max(label_x + label_w + margin, 2 * margin + text_width(title, scale));
    pic->height = map_y + std::max(map.rows, bar_h) + margin;
    // The background is white: every byte 255.
    static_assert(kBackground[0] == 255 && kBackground[1] == 255 && kBackground[2] == 255, "a white background");
    // Has to follow the size and precede all drawing, because put indexes this buffer by width and
    // height without looking at its length.
    pic->rgb.assign(static_cast<size_t>(pic->width) * pic->height * 3, 255);

    draw_text(pic, margin, margin, title, scale);

    // The map's rows in bands side by side: a 61 Mpx map's picture has
    // 600 000 blocks, a few milliseconds on one thread.
    auto draw_rows = [&](int from, int to) {
        for (int by = from; by < to; by++)
            for (int bx = 0; bx < map.cols; bx++) {
                const double m = map.means[static_cast<size_t>(by) * map.cols + bx];
                const unsigned char *c = kNoGain;
                // A NaN mean keeps the no-gain colour. When low and high are equal the division
                // would be 0 / 0, so such a map is painted in the middle colour. With 0.9 to 1.3,
                // a mean of 1.0 lies at 0.25 and takes palette entry 64.
                if (!std::isnan(m) && scaled)
                    c = gain_colour(hi > lo ? (m - lo) / (hi - lo) : 0.5);
                put(pic, map_x + bx, map_y + by, c);
            }
    };
    const long long blocks = static_cast<long long>(map.rows) * map.cols;
    // Below 65536 blocks one band does it all. A larger map gets up to eight, but no more than it
    // has rows, so that no band is empty.
    const int bands = blocks < (1 << 16) ? 1 : std::min(8, map.rows);
    run_parts(static_cast<unsigned>(bands), static_cast<size_t>(bands), [&](unsigned, size_t b) {
        const int band = static_cast<int>(b);
        // Each band ends where the next begins, so no row is missed or painted twice, and the
        // division spreads the remainder: of 10 rows in 8 bands, band 0 takes row 0 and band 3
        // takes rows 3 and 4.
        draw_rows(map.rows * band / bands, map.rows * (band + 1) / bands);
    });

    // The bar: the highest gain at the top.
    for (int r = 0; r < bar_h; r++) {
        // bar_h is at least 49, so the divisor cannot be 0. Row 0 gives 1 and the last row gives
        // 0, the two ends of the palette.
        const unsigned char *c = gain_colour(1 - static_cast<double>(r) / (bar_h - 1));
        for (int x = 0; x < bar_w; x++)
            put(pic, bar_x + x, map_y + r, c);
    }
    for (int i = 0; i < 5 && scaled; i++) {
        // Label 0, the lowest gain, belongs to the bar's last row. With a bar of 49 rows the five
        // labels sit 48, 36, 24, 12 and 0 rows below its top, which leaves 4 clear rows between
        // text cells 8 high.
        const int y = map_y + (bar_h - 1) - static_cast<int>(std::lround((bar_h - 1) * i / 4.0));
        // Moving up by three font rows puts the middle of the seven-row glyph level with the
        // colour it names.
        draw_text(pic, label_x, y - 3 * scale, labels[i], scale);
    }
}
