// Synthetic frames of a one-shot colour sensor: a 2 x 2 mosaic of red,
// green and blue pixels with responses far apart, behind optics that
// darken the corners, for the tests of the colour channels. One copy; no
// test framework here.
#ifndef LEVELKIT_TESTS_SUPPORT_COLOUR_H
#define LEVELKIT_TESTS_SUPPORT_COLOUR_H

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/fits_cards.h"

namespace lk {

// The sensor: `cell` names its 2 x 2 cell from the first stored pixel
// (FITS pixel 1, 1), along the first stored row, then the second ("RGGB").
struct ColourSensor {
    int w, h;
    std::string cell;
    double response[3];  // red, green, blue: the level each sees at the centre
    double vignette;     // the share of light the far corners lose
};

// 0 red, 1 green, 2 blue, for stored pixel (x, y) (y counted from the
// first stored row).
inline int ColourOf(const std::string &cell, int x, int y)
{
    const char c = cell[static_cast<size_t>((y & 1) * 2 + (x & 1))];
    return c == 'R' ? 0 : c == 'G' ? 1 : 2;
}

// The light that reaches stored pixel (x, y), 1 at the centre and
// 1 - vignette at the corners, falling off with the square of the radius.
inline double Illumination(const ColourSensor &s, int x, int y)
{
    const double cx = (s.w - 1) / 2.0, cy = (s.h - 1) / 2.0;
    const double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (cx * cx + cy * cy);
    return 1 - s.vignette * r2;
}

// The frame's values in file order (first stored row first): each pixel's
// channel response times the light, times `scale`, rounded.
inline std::vector<int> ColourStored(const ColourSensor &s, double scale = 1)
{
    std::vector<int> v;
    for (int y = 0; y < s.h; y++)
        for (int x = 0; x < s.w; x++)
            v.push_back(static_cast<int>(std::lround(s.response[ColourOf(s.cell, x, y)] * scale * Illumination(s, x, y))));
    return v;
}

// A 16-bit FITS file (BZERO 32768) of values in file order, with `extra`
// cards (BAYERPAT, ...) after the structural ones.
inline std::string ColourFits(int w, int h, const std::vector<int> &physical,
                              const std::vector<std::string> &extra)
{
    std::vector<std::string> cards = BasicCards(16, w, h, 32768);
    cards.insert(cards.end(), extra.begin(), extra.end());
    cards.push_back(RawCard("END"));
    std::vector<int> stored;
    for (int v : physical)
        stored.push_back(v - 32768);
    return HeaderBlocks(cards) + PadToBlock(Samples16(stored));
}

// BAYERPAT and, when not empty, XBAYROFF and YBAYROFF cards.
inline std::vector<std::string> PatternCards(const std::string &bayerpat, const std::string &xoff = "",
                                             const std::string &yoff = "")
{
    std::vector<std::string> cards = {Card("BAYERPAT", "'" + bayerpat + "'")};
    if (!xoff.empty())
        cards.push_back(Card("XBAYROFF", xoff));
    if (!yoff.empty())
        cards.push_back(Card("YBAYROFF", yoff));
    return cards;
}

}  // namespace lk

#endif
