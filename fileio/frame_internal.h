// Pieces of the frame reader that its writer, its backends and its tests
// share; not installed.
#ifndef LEVELKIT_FILEIO_FRAME_INTERNAL_H
#define LEVELKIT_FILEIO_FRAME_INTERNAL_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "fileio/frame.h"

// A card's keyword: columns 1 to 8, trailing blanks dropped.
std::string_view frame_card_keyword(const char *card);
// A card's value when it has one ("= " in columns 9 and 10): a string's
// text without its quotes and trailing blanks, or the text before any
// comment. False for a card without a value.
bool frame_card_value(const char *card, std::string *value);
// `count` rows of the file from file row `first` on, each sample as stored
// in host byte order (BSCALE and BZERO not applied), into `out`.
bool frame_fetch_rows(FrameInfo *frame, size_t first, size_t count, void *out, std::string *why);
// frame_open for a file the reader takes as compressed (`storage`), handed
// to options->compressed whatever its content.
FrameInfo *frame_open_compressed(const char *path, const FrameOptions *options, int storage, char *why,
                                 size_t why_size);
// frame_write's file, written to the stream f (whose errors the caller
// checks): false with the reason for an image it cannot write.
bool frame_write_to(FILE *f, size_t width, size_t height, int type, const void *samples, const char *cards,
                    int ncards, int row_order, std::string *why);
// The header frame_write_to writes before such samples: whole blocks of
// 2880 bytes. False with the reason for an image it cannot write.
bool frame_write_header(size_t width, size_t height, int type, const char *cards, int ncards,
                        std::string *header, std::string *why);
// `rows` rows of `width` samples of `type` (one frame_write takes) into
// the bytes the file holds for them, in `out`; their order turned over
// when `reverse` (the file holds the bottom row first); `out` may be
// `samples` itself when not. Any band of a frame's rows gives the bytes
// frame_write_to writes for it.
void frame_encode_rows(int type, const void *samples, size_t width, size_t rows, bool reverse, void *out);
// Big-endian samples of `bytes` bytes each to host order, in place.
void frame_to_host_order(void *samples, size_t n, size_t bytes);

#endif
