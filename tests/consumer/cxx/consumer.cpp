// Loads a FITS frame through an installed levelkit and prints the mean of
// pixels 2 onward (0 and 1 hold the writer's markers), as levelmap does.
#include <cstdint>
#include <cstdio>
#include <numeric>

#include "fileio/fileio.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer_cxx frame.fit\n");
        return 2;
    }
    Image *img = LoadImage(argv[1], argv[1]);
    if (!img || img->depth != 16 || static_cast<long long>(img->width) * img->height < 3)
        return 1;
    const auto *px = reinterpret_cast<const uint16_t *>(img->data);
    size_t n = static_cast<size_t>(img->width) * static_cast<size_t>(img->height);
    unsigned long long sum = std::accumulate(px + 2, px + n, 0ULL);
    std::printf("C++: %d x %d, mean %.2f\n", img->width, img->height,
                static_cast<double>(sum) / static_cast<double>(n - 2));
    DestroyImage(img);
    return 0;
}
