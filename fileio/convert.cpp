// Depth and type conversions: not built yet.
#include <cstdlib>

#include "fileio/fileio.h"
#include "util/util.h"

[[noreturn]] static void not_yet(const char *what)
{
    Print("%s: conversions are not available yet\n", what);
    exit(1);
}

unsigned char *ConvertBufferDepth(unsigned char *, int, int, int, int) { not_yet("ConvertBufferDepth"); }
Image *ConvertToType(Image *, int, int) { not_yet("ConvertToType"); }
Image *ConvertToBMP(Image *, int) { not_yet("ConvertToBMP"); }
Image *ConvertToFITS(Image *, int) { not_yet("ConvertToFITS"); }
Image *ConvertToPPM(Image *, int) { not_yet("ConvertToPPM"); }
Image *ConvertImage(Image *, int, int) { not_yet("ConvertImage"); }
Image *convert_to_fits(Image *, int) { not_yet("convert_to_fits"); }
Image *convert_to_bmp(Image *, int) { not_yet("convert_to_bmp"); }
