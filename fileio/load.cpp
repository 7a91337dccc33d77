/*
 * Loads an image file into a new Image record. The file name's extension sets img->type, and that
 * type then picks the header reader and the data reader, which must run in this order on the same
 * stream. LoadImage drives the sequence and fills in the names, source size, cutout and
 * subsampling; on a failure it destroys the record and returns null.
 */
#include <cstdio>
#include <cstring>

#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "globals/globals.h"
#include "util/util.h"
#include "util/printable.h"

int file_type_of(const char *name)
{
    static const struct { const char *ext; int type; } types[] = {
        {".bmp", IMAGE_BMP}, {".fit", IMAGE_FITS}, {".fts", IMAGE_FITS},
        {".fits", IMAGE_FITS}, {".ppm", IMAGE_PPM}, {".pgm", IMAGE_PPM},
    };
    size_t len = strlen(name);
    if (len > 0) {
        // Walks back to the last dot, so "a.b.fits" is judged by ".fits". A name without a dot is
        // compared whole and matches nothing. The comparison is case-sensitive: "m31.FITS" gives
        // 0.
        size_t p = len - 1;
        while (p > 0 && name[p] != '.')
            p--;
        for (const auto &t : types)
            if (strcmp(name + p, t.ext) == 0)
                return t.type;
    }
    return 0;
}

int parse_file_type(const char *name)
{
    int type = file_type_of(name);
    if (type == 0)
        Print("Unsupported filetype: '%s'\n", printable(name).c_str());
    return type;
}

int load_image_header(FILE *f, Image *img)
{
    if (!img) {
        Print("oops: load_image_header called with NULL ptr\n");
        return 0;
    }
    switch (img->type) {
    case IMAGE_PPM: return load_ppm_header(f, img);
    case IMAGE_BMP: return load_bmp_header(f, img);
    case IMAGE_FITS: return load_fits_header(f, img);
    default:
        Print("load_image_header: unknown image type %d\n", img->type);
        return 0;
    }
}

int load_image_data(FILE *f, Image *img)
{
    // Unlike load_image_header, this expects a non-null img.
    switch (img->type) {
    case IMAGE_PPM: return load_ppm_data(f, img);
    case IMAGE_BMP: return load_bmp_data(f, img);
    case IMAGE_FITS: return load_fits_data(f, img, kLoadPixels);
    default:
        Print("load_data: Unknown filetype %d for %s\n", img->type,
              printable(img->src_fname ? img->src_fname : "(null)").c_str());
        return 0;
    }
}

Image *LoadImage(const char *path, const char *dest_fname)
{
    Image *img = CreateImage();
    if (!dest_fname)
        dest_fname = "";

    // The type must be set before either reader runs, since both choose by it.
    img->type = parse_file_type(path);
    if (img->type == 0) {
        Print("LoadImage: Image '%s' not understood\n", printable(path).c_str());
        DestroyImage(img);
        return nullptr;
    }

    FILE *f = fopen(path, "rb");
    if (!f) {
        Print("Cannot open file '%s' for reading\n", printable(path).c_str());
        DestroyImage(img);
        return nullptr;
    }
    img->src_fname = CopyString(path);

    if (!load_image_header(f, img)) {
        Print("cannot read fits file '%s'\n", printable(path).c_str());
        fclose(f);
        DestroyImage(img);
        return nullptr;
    }
    if (!load_image_data(f, img)) {
        Print("read_image: failed\n");
        fclose(f);
        DestroyImage(img);
        return nullptr;
    }

    // The size is known only after the readers have run, so the source size and the full-frame
    // cutout are set here.
    img->src_width = img->width;
    img->src_height = img->height;
    img->dest_fname = CopyString(dest_fname);
    SetCutoutRegion(img, 0, 0, img->width - 1, img->height - 1);

    // The cur_Sub pair wins only when both its values are non-zero; otherwise the Sub pair is
    // used. If either Sub value is 0, the record's own sub_x and sub_y are left alone.
    if (Sub_x && Sub_y) {
        if (cur_Sub_x && cur_Sub_y) {
            img->sub_x = cur_Sub_x;
            img->sub_y = cur_Sub_y;
        } else {
            img->sub_x = Sub_x;
            img->sub_y = Sub_y;
        }
    }
    fclose(f);
    return img;
}
