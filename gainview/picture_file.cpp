#include "gainview/picture_file.h"

#include <cerrno>
#include <csetjmp>
#include <cstring>
#ifndef LEVELKIT_NO_PNG
#include <png.h>
#endif

#include "fileio/fileio.h"
#include "util/util.h"

PictureType picture_type(const char *name)
{
    size_t len = strlen(name);
    if (len < 4)
        return PICTURE_UNKNOWN;
    char end[5];
    for (int i = 0; i < 4; i++) {
        char c = name[len - 4 + i];
        end[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    end[4] = '\0';
    if (strcmp(end, ".png") == 0)
        return PICTURE_PNG;
    if (strcmp(end, ".bmp") == 0)
        return PICTURE_BMP;
    return PICTURE_UNKNOWN;
}

bool png_supported()
{
#ifdef LEVELKIT_NO_PNG
    return false;
#else
    return true;
#endif
}

namespace {

#ifdef LEVELKIT_NO_PNG
bool write_png(FILE *, const Picture &, std::string *why)
{
    *why = "PNG pictures are not built into this program: name a .bmp picture";
    return false;
}
#else
// libpng reports an error by a long jump back to write_png; nothing
// between holds a resource of its own. A failed write leaves the system's
// reason in errno, which is kept before anything can change it.
void png_fault(png_structp png, png_const_charp message)
{
    const int error = errno;
    std::string *why = static_cast<std::string *>(png_get_error_ptr(png));
    if (why)
        *why = error ? strerror(error) : message;
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

bool write_png(FILE *f, const Picture &pic, std::string *why)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, why, png_fault, png_quiet);
    if (!png) {
        *why = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        if (why->empty())
            *why = "out of memory";
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(pic.width), static_cast<png_uint_32>(pic.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Unfiltered rows at zlib's fastest level: a sixth of the time of
    // libpng's defaults (0.02 s against 0.12 s for a 61 Mpx map's picture)
    // for a file half as large again.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    for (int y = 0; y < pic.height; y++)
        png_write_row(png, &pic.rgb[static_cast<size_t>(y) * pic.width * 3]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}
#endif

// The library's BMP writer takes an image record: 24-bit pixels in the
// order blue, green, red, written bottom row first.
bool write_bmp(FILE *f, const char *name, const Picture &pic)
{
    Image *img = CreateImage();
    img->type = IMAGE_BMP;
    img->depth = 24;
    img->width = img->src_width = pic.width;
    img->height = img->src_height = pic.height;
    const size_t n = static_cast<size_t>(pic.width) * pic.height;
    img->data = static_cast<unsigned char *>(Malloc(static_cast<int>(n * 3)));
    for (size_t i = 0; i < n; i++) {
        img->data[3 * i] = pic.rgb[3 * i + 2];
        img->data[3 * i + 1] = pic.rgb[3 * i + 1];
        img->data[3 * i + 2] = pic.rgb[3 * i];
    }
    img->info = ZeroMalloc(sizeof(BmpInfo));
    const size_t len = strlen(name) + 1;
    img->dest_fname = static_cast<char *>(Malloc(static_cast<int>(len)));
    memcpy(img->dest_fname, name, len);
    const bool ok = write_bmp_header(f, img) && write_bmp_data(f, img);
    DestroyImage(img);
    return ok;
}

}  // namespace

bool PictureOutput::open(const char *name, PictureType type, std::string *why)
{
    name_ = name;
    type_ = type;
    if (!out_.open(name, SafeOutput::kResolveLink)) {
        *why = out_.reason();
        return false;
    }
    return true;
}

bool PictureOutput::write(const Picture &pic, std::string *why)
{
    why->clear();
    errno = 0;
    bool ok = type_ == PICTURE_PNG ? write_png(out_.stream(), pic, why) : write_bmp(out_.stream(), name_.c_str(), pic);
    if (!ok) {
        const int error = errno;
        if (why->empty())
            *why = error ? strerror(error) : "cannot write the picture";
        out_.discard();
        return false;
    }
    // Most failed writes show only when the stream's buffer goes out, which
    // commit() checks, with the system's reason.
    if (!out_.commit()) {
        *why = out_.reason();
        return false;
    }
    return true;
}
