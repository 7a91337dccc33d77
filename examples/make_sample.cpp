// Writes the demo's sample frames through the library: a flat field and a
// star field taken through the same optics (vignetting and dust shadows),
// more flats of the same optics, each with noise of its own, for a master
// flat, and a master bias and dark with the star field as a camera gives
// it, bias and dark current included.
//   make_sample DIR   ->  DIR/flat.fit, DIR/light.fit, DIR/flat_01.fit ...,
//                         DIR/bias.fit, DIR/dark.fit, DIR/raw.fit
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fileio/fileio.h"
#include "util/util.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr int kFlats = 16;

// Deterministic noise, so every run of the demo prints the same numbers.
uint32_t state = 12345;
double uniform()
{
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / 16777216.0;
}
double gaussian()
{
    double s = 0;
    for (int i = 0; i < 12; i++)
        s += uniform();
    return s - 6;
}

struct Dust {
    double x, y, radius, depth;
};
const Dust dust[] = {{150, 120, 22, 0.18}, {470, 330, 30, 0.12}, {380, 90, 14, 0.25}};

// Relative throughput of the optics at a pixel: about 0.75 in the corners.
double optics(int x, int y)
{
    double dx = (x - kWidth / 2.0) / (kWidth / 2.0), dy = (y - kHeight / 2.0) / (kWidth / 2.0);
    double t = 1 - 0.25 * (dx * dx + dy * dy) / 1.5625;
    for (const Dust &d : dust) {
        double r = std::hypot(x - d.x, y - d.y) / d.radius;
        if (r < 1)
            t *= 1 - d.depth * (1 - r * r * r * r);
    }
    return t;
}

uint16_t clamp16(double v)
{
    return static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v);
}

bool save(const std::string &name, uint16_t *px)
{
    Image *img = CreateFitsImage(name.c_str(), kWidth, kHeight, 16,
                                 reinterpret_cast<unsigned char *>(px), -1, -1);
    // Saved beside the name and renamed into place; a link at a name this
    // program makes is replaced, never written through.
    int ok = SaveImage(img, SAVE_REPLACE_LINK | SAVE_GIVE_REASONS);
    DestroyImage(img);
    return ok == 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        printf("Usage: make_sample DIR\n");
        return 1;
    }
    std::string dir = argv[1];
    const int n = kWidth * kHeight;

    uint16_t *flat = static_cast<uint16_t *>(Malloc(n * 2));
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            flat[y * kWidth + x] = clamp16(34500 * optics(x, y) + 120 * gaussian());

    // Sky background and stars under the same optics.
    double *sky = new double[n];
    for (int i = 0; i < n; i++)
        sky[i] = 9000;
    for (int s = 0; s < 120; s++) {
        double sx = uniform() * kWidth, sy = uniform() * kHeight;
        double peak = 2000 + 60000 * std::pow(uniform(), 4), sigma = 1.2 + uniform();
        for (int y = static_cast<int>(sy) - 8; y <= static_cast<int>(sy) + 8; y++)
            for (int x = static_cast<int>(sx) - 8; x <= static_cast<int>(sx) + 8; x++)
                if (x >= 0 && y >= 0 && x < kWidth && y < kHeight)
                    sky[y * kWidth + x] +=
                        peak * std::exp(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / (2 * sigma * sigma));
    }
    uint16_t *light = static_cast<uint16_t *>(Malloc(n * 2));
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            light[y * kWidth + x] = clamp16(sky[y * kWidth + x] * optics(x, y) + 60 * gaussian());
    light[kWidth * 10 + 10] = 65535;  // a hot pixel keeps the frame at full range

    // The camera's own signal: a bias of about 500, a dark of ten times the
    // light's exposure with its glow along the left edge and 0.5 % hot
    // pixels, and the star field with the bias and a tenth of the dark.
    uint16_t *bias = static_cast<uint16_t *>(Malloc(n * 2));
    uint16_t *dark = static_cast<uint16_t *>(Malloc(n * 2));
    uint16_t *raw = static_cast<uint16_t *>(Malloc(n * 2));
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            const int i = y * kWidth + x;
            const double b = 500 + 3 * gaussian();
            double current = 2000 + 150 * gaussian() + 500 * std::exp(-x / 40.0);
            if (uniform() < 0.005)
                current += 30000 * uniform();
            bias[i] = clamp16(b);
            dark[i] = clamp16(b + current);
            raw[i] = clamp16(b + 0.1 * current + sky[i] * optics(x, y) + 60 * gaussian());
        }
    delete[] sky;
    if (!save(dir + "/bias.fit", bias) || !save(dir + "/dark.fit", dark) || !save(dir + "/raw.fit", raw))
        return 1;

    if (!save(dir + "/flat.fit", flat) || !save(dir + "/light.fit", light))
        return 1;
    printf("Wrote %s/flat.fit and %s/light.fit (%d x %d, 16-bit)\n", dir.c_str(), dir.c_str(),
           kWidth, kHeight);

    // Flats for a master flat: the same optics at slightly different levels.
    for (int j = 1; j <= kFlats; j++) {
        const double level = 34500 * (1 + 0.02 * (j % 4));
        uint16_t *more = static_cast<uint16_t *>(Malloc(n * 2));  // save() frees it
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++)
                more[y * kWidth + x] = clamp16(level * optics(x, y) + 120 * gaussian());
        char name[32];
        snprintf(name, sizeof name, "/flat_%02d.fit", j);
        if (!save(dir + name, more))
            return 1;
    }
    printf("Wrote %s/flat_01.fit ... flat_%02d.fit (%d flats for a master flat)\n", dir.c_str(), kFlats,
           kFlats);
    printf("Wrote %s/bias.fit, %s/dark.fit and %s/raw.fit (the star field with bias and dark current)\n",
           dir.c_str(), dir.c_str(), dir.c_str());
    return 0;
}
