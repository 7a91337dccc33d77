/*
 * Makes and frees the Image records that the readers and writers pass around. A record owns its
 * two names, its pixel buffer and an info block whose layout follows from img->type. DestroyImage
 * releases all of these, so whatever is stored in a record must be a separate heap block that
 * free() accepts.
 */
#include <cstdlib>
#include <cstring>

#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "util/fatal.h"
#include "util/util.h"

char *CopyString(const char *s)
{
    size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(Malloc(static_cast<int>(n)));
    memcpy(copy, s, n);
    return copy;
}

Image *CreateImage(void)
{
    return static_cast<Image *>(ZeroMalloc(sizeof(Image)));
}

FitsInfo *new_fits_info(int depth)
{
    FitsInfo *fi = static_cast<FitsInfo *>(ZeroMalloc(sizeof(FitsInfo)));
    fi->bzero = depth == 16 ? 32768 : 0;
    fi->bscale = 1.0;
    fi->header = nullptr;
    return fi;
}

void release_info(Image *img)
{
    if (!img->info)
        return;
    // The type decides which inner pointer is freed, so call this before changing img->type.
    switch (img->type) {
    case IMAGE_BMP:
        free(static_cast<BmpInfo *>(img->info)->cmap);
        break;
    case IMAGE_FITS:
        free(static_cast<FitsInfo *>(img->info)->header);
        break;
    default:
        break;
    }
    free(img->info);
    img->info = nullptr;
}

Image *CreateFitsImage(const char *name, int width, int height, int depth,
                       unsigned char *pixels, int bzero, double bscale)
{
    Image *img = CreateImage();
    FitsInfo *fi = new_fits_info(depth);

    img->type = IMAGE_FITS;
    img->width = img->src_width = width;
    img->height = img->src_height = height;
    img->depth = depth;

    // A negative BZERO or a BSCALE of 0 or less asks for the default.
    if (bzero >= 0)
        fi->bzero = bzero;
    if (bscale > 0)
        fi->bscale = bscale;

    img->info = fi;
    // The record takes over `pixels`; the caller must not free it afterwards.
    img->data = pixels;
    img->src_fname = CopyString("<internal>");
    img->dest_fname = CopyString(name);
    // Cutout corners are inclusive: a width of 100 gives x from 0 to 99.
    SetCutoutRegion(img, 0, 0, width - 1, height - 1);
    return img;
}

int SetCutoutRegion(Image *img, int x1, int y1, int x2, int y2)
{
    img->cutout_x1 = x1;
    img->cutout_y1 = y1;
    img->cutout_x2 = x2;
    img->cutout_y2 = y2;
    return 1;
}

int DestroyImage(Image *img)
{
    if (!img)
        return 1;
    free(img->src_fname);
    free(img->dest_fname);

    // The names are already gone when an unknown type ends the process.
    if (img->type < 0 || img->type > IMAGE_FITS)
        fatal_error("DestroyImage: Unknown Image type %d\n", img->type);
    // Must come before free(img), as it reads the record's type and info. A record still at type 0
    // gets here too, which lets loaders drop one half built.
    release_info(img);
    free(img->data);
    free(img);
    return 1;
}
