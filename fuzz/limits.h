// How much heap one input may drive: the fuzz targets hold every run to it,
// and the regression test replays their findings under the same limits.
#ifndef LEVELKIT_FUZZ_LIMITS_H
#define LEVELKIT_FUZZ_LIMITS_H

#include <cstddef>

namespace lkfuzz {

// Heap that every run may use whatever its input: stdio buffers, the FITS
// header block, the gain reader's block and the like.
constexpr size_t kHeapSlack = size_t{6} << 20;

// Heap per input byte, by target. An image's pixels never take more than
// the file's bytes, and the writer copies them once more; a BMP's mapped
// byte becomes three; a PPM header holds no pixels; the gain reader's gains
// with room to grow, and the reference's, are a few doubles a byte.
constexpr size_t kFitsPerByte = 3;
constexpr size_t kBmpPerByte = 4;
constexpr size_t kPpmPerByte = 1;
constexpr size_t kArchivePerByte = 3;
constexpr size_t kGainmapPerByte = 4 * sizeof(double);
// The frame reader holds a frame's samples twice (whole and a band) in
// types of up to 8 bytes, 8 times a file of 8-bit samples; a backend's
// frames are held to 64 KiB by their options.
constexpr size_t kFramePerByte = 20;
// A bad-pixel list: its text, each line's pixel as parsed and as merged
// into the set, and the harness's reference set, for lines of 4 bytes.
constexpr size_t kBadPixelsPerByte = 48;

}  // namespace lkfuzz

#endif
