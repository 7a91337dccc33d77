// Drawing the reduced gain map as a picture: the map in a perceptually
// uniform colour map, a colour bar with five labelled gains beside it, and
// a title line with the map's size and gain range above, in a small bitmap
// font of the program's own.
#ifndef LEVELKIT_GAINVIEW_DRAW_H
#define LEVELKIT_GAINVIEW_DRAW_H

#include <string>
#include <vector>

#include "gainview/measure.h"

// 8-bit RGB, three bytes a pixel in the order red, green, blue, top row first.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

// The colour map: t from 0 (the lowest gain, dark) to 1 (the highest,
// light); t outside is clipped.
const unsigned char *gain_colour(double t);

// Where a block without any gain is drawn.
constexpr unsigned char kNoGain[3] = {128, 128, 128};

// The picture of a w x h map, reduced to `map`, with the figures' scale.
void draw_gain_picture(const ReducedMap &map, const GainFigures &fig, int w, int h, Picture *pic);

// A gain as the labels write it: three decimals.
std::string gain_label(double g);

#endif
