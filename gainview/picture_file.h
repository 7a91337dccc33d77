// Writing a picture as a PNG (through libpng) or a 24-bit BMP (through the
// library's own writer), safely: a failure leaves no picture file and the
// old one, if any, as it was.
#ifndef LEVELKIT_GAINVIEW_PICTURE_FILE_H
#define LEVELKIT_GAINVIEW_PICTURE_FILE_H

#include <string>

#include "gainview/draw.h"
#include "util/safe_output.h"

enum PictureType { PICTURE_UNKNOWN, PICTURE_PNG, PICTURE_BMP };

// By the name's ending, ".png" or ".bmp" in either letter case.
PictureType picture_type(const char *name);
// Whether this build writes PNG pictures (a Windows build may lack libpng).
bool png_supported();

// A picture file: its temporary file goes away with the process if the run
// ends between open() and write().
class PictureOutput {
public:
    // Creates the new file beside `name` (a link there is followed: the
    // file it names is to be replaced). False, with *why set to the
    // system's reason, when it cannot be created.
    bool open(const char *name, PictureType type, std::string *why);
    // Writes the picture and puts it in place. False, with *why set, when
    // that failed; no picture file is then left, and an older one stays.
    bool write(const Picture &pic, std::string *why);

private:
    SafeOutput out_;
    std::string name_;
    PictureType type_ = PICTURE_UNKNOWN;
};

#endif
