// What the frame reader asks of a backend for compressed files; internal to
// fileio and the backend, not installed.
#ifndef LEVELKIT_FILEIO_FRAME_BACKEND_H
#define LEVELKIT_FILEIO_FRAME_BACKEND_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// One open compressed frame.
class CompressedFrame {
public:
    virtual ~CompressedFrame() = default;
    // `count` rows from file row `first` on (the file's order), each sample
    // as stored (no BSCALE, no BZERO; floats as they decompress, not-a-number
    // where the file marks a sample undefined) in host byte order, in the
    // type of the frame's BITPIX: int8_t is taken as uint8_t for BITPIX 8.
    // Called by one thread at a time.
    virtual bool read_rows(size_t first, size_t count, void *out, std::string *why) = 0;
};

// What a backend found: the image HDU's header as cards (80 bytes each, the
// structure as an uncompressed image's: SIMPLE or XTENSION, BITPIX, NAXIS,
// NAXISn, BSCALE, BZERO, ...), which HDU holds it, and how it is stored.
struct CompressedHeader {
    std::string cards;
    int hdu = 0;
    int storage = 0;  // FRAME_TILE_COMPRESSED or FRAME_GZIP
    // The image as the backend reads it, which the cards must agree with.
    int bitpix = 0;
    size_t width = 0, height = 0;
};

struct FrameBackend {
    const char *name;
    // Opens the file and moves to its image; null with the reason.
    std::unique_ptr<CompressedFrame> (*open)(const char *path, CompressedHeader *header,
                                             std::string *why);
};

#endif
