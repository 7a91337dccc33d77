// lkconvert IN TYPE DEPTH: loads IN, converts it in place to TYPE ("fit" or
// "bmp") of DEPTH bits and saves it under IN's name with TYPE's extension,
// through the library alone: crosscheck.sh runs it with the Linux and the
// Windows library, for the BMP and FITS readers, writers and conversions.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileio/fileio.h"

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[2], "fit") != 0 && strcmp(argv[2], "bmp") != 0)) {
        printf("Usage: lkconvert IN fit|bmp DEPTH\n");
        return 1;
    }
    Image *img = LoadImage(argv[1], argv[1]);
    if (!img)
        return 1;
    int type = strcmp(argv[2], "fit") == 0 ? IMAGE_FITS : IMAGE_BMP;
    if (!ConvertToType(img, type, atoi(argv[3])))
        return 1;
    printf("%s: %d x %d, %d bits\n", img->dest_fname, img->width, img->height, img->depth);
    int ok = WriteImage(img);
    DestroyImage(img);
    return ok ? 0 : 1;
}
