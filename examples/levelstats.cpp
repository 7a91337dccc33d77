// Prints the background level of a 16-bit frame in its centre, its corners
// and one dust shadow: what flat-field calibration should even out.
//   levelstats FILE LABEL
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fileio/fileio.h"
#include "globals/globals.h"

namespace {

// Median of a box, so that stars do not move it.
double median(const Image *img, int x0, int y0, int size)
{
    const uint16_t *px = reinterpret_cast<const uint16_t *>(img->data);
    std::vector<uint16_t> v;
    for (int y = y0; y < y0 + size; y++)
        for (int x = x0; x < x0 + size; x++)
            v.push_back(px[y * img->width + x]);
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        printf("Usage: levelstats FILE LABEL\n");
        return 1;
    }
    InputHistoStretch = 0;  // measure the values as stored
    Image *img = LoadImage(argv[1], nullptr);
    if (!img || img->depth != 16 || img->width < 200 || img->height < 200)
        return 1;
    const int w = img->width, h = img->height, b = 40;
    double centre = median(img, w / 2 - b / 2, h / 2 - b / 2, b);
    double corners = (median(img, 4, 4, b) + median(img, w - b - 4, 4, b) +
                      median(img, 4, h - b - 4, b) + median(img, w - b - 4, h - b - 4, b)) / 4;
    // The deepest dust shadow of the sample optics sits at (380, 90), top row first.
    double shadow = median(img, 380 - 5, 90 - 5, 10);
    printf("%-10s centre %6.0f   corners %6.0f (%5.1f%%)   dust shadow %6.0f (%5.1f%%)\n", argv[2],
           centre, corners, 100 * corners / centre, shadow, 100 * shadow / centre);
    DestroyImage(img);
    return 0;
}
