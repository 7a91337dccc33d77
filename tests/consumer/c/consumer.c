/* Loads a FITS frame through an installed levelkit and saves a copy. */
#include <stdio.h>

#include "fileio/fileio.h"
#include "globals/globals.h"
#include "util/util.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: consumer_c frame.fit copy.fit\n");
        return 2;
    }
    Image *img = LoadImage(argv[1], argv[2]);
    if (!img)
        return 1;
    Print("C: %d x %d, %d-bit %s\n", img->width, img->height, img->depth, TypeName(img->type));
    int ok = WriteImage(img);
    DestroyImage(img);
    return ok ? 0 : 1;
}
