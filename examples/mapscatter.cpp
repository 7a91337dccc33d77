// Prints a gain map's pixel-to-pixel scatter: the spread of the difference
// between each gain and its right-hand neighbour, over the square root of
// 2, so the noise of one pixel's gain. Vignetting changes slowly from pixel
// to pixel and adds almost nothing; the spread is the median absolute
// difference (times 1.4826, a normal distribution's ratio), so that the
// edges of dust shadows do not count either.
//   mapscatter GAINMAP LABEL
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) {
        printf("Usage: mapscatter GAINMAP LABEL\n");
        return 1;
    }
    FILE *f = fopen(argv[1], "r");
    int w = 0, h = 0;
    if (!f || fscanf(f, "%d %d", &w, &h) != 2 || w < 2 || h < 1 || w > 100000 || h > 100000) {
        printf("mapscatter: %s is not a gain map\n", argv[1]);
        return 1;
    }
    std::vector<double> g(static_cast<size_t>(w) * h);
    for (double &x : g)
        if (fscanf(f, "%lf", &x) != 1) {
            printf("mapscatter: %s ends early\n", argv[1]);
            return 1;
        }
    fclose(f);
    std::vector<double> d;
    for (int y = 0; y < h; y++)
        for (int x = 0; x + 1 < w; x++) {
            size_t i = static_cast<size_t>(y) * w + x;
            if (i >= 2)  // past the writer's markers
                d.push_back(std::fabs(g[i + 1] - g[i]));
        }
    std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
    double spread = 1.4826 * d[d.size() / 2] / std::sqrt(2.0);
    printf("%-22s pixel-to-pixel scatter of the gains %.5f (%.3f %%)\n", argv[2], spread, 100 * spread);
    return 0;
}
