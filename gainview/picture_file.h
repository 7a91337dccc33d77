// Writing a picture as a PNG (through libpng) or a 24-bit BMP (through the
// library's own writer), safely: a failure leaves no picture file and the
// old one, if any, as it was.
#ifndef LEVELKIT_GAINVIEW_PICTURE_FILE_H
#define LEVELKIT_GAINVIEW_PICTURE_FILE_H

#include <string>

#include "gainview/draw.h"

enum PictureType { PICTURE_UNKNOWN, PICTURE_PNG, PICTURE_BMP };

// By the name's ending, ".png" or ".bmp" in either letter case.
PictureType picture_type(const char *name);

// Writes the picture to `name` (a link there is followed: the file it names
// is replaced). False, with *why set to the reason, when it failed.
bool write_picture(const char *name, PictureType type, const Picture &pic, std::string *why);

#endif
