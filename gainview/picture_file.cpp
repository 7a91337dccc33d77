#include "gainview/picture_file.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <thread>
#include <vector>
#ifndef LEVELKIT_NO_PNG
#include <png.h>
#include <zlib.h>
#endif

#include "fileio/fileio.h"
#include "gainview/workers.h"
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

// The picture's rows as one zlib stream: unfiltered rows (each led by its
// filter byte, 0) at zlib's fastest level, cut into bands that are
// compressed side by side and joined as one stream, each band ending on a
// byte boundary (a sync flush) and the last one finishing it; the stream's
// check value is the bands' combined. A 61 Mpx map's picture: about 0.02 s
// on one thread, a few milliseconds on sixteen. False when zlib fails.
bool compress_rows(const Picture &pic, std::vector<unsigned char> *out)
{
    const size_t row = 1 + 3 * static_cast<size_t>(pic.width), rows = static_cast<size_t>(pic.height);
    const size_t bands = std::max<size_t>(1, std::min<size_t>({16, rows / 16, std::thread::hardware_concurrency()}));
    struct Band {
        std::vector<unsigned char> z;
        uLong adler = 1;
        size_t bytes = 0;
        bool ok = false;
    };
    std::vector<Band> band(bands);
    auto compress_band = [&](size_t b) {
        const size_t y0 = rows * b / bands, y1 = rows * (b + 1) / bands;
        Band &o = band[b];
        z_stream zs;
        memset(&zs, 0, sizeof zs);
        // Raw deflate: the stream's header and check value are written once.
        if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return;
        std::vector<unsigned char> line(row, 0);
        o.bytes = (y1 - y0) * row;
        o.z.resize(deflateBound(&zs, static_cast<uLong>(o.bytes)) + 16);
        zs.next_out = o.z.data();
        zs.avail_out = static_cast<uInt>(o.z.size());
        bool ok = true;
        for (size_t y = y0; y < y1 && ok; y++) {
            memcpy(line.data() + 1, &pic.rgb[y * (row - 1)], row - 1);
            o.adler = adler32(o.adler, line.data(), static_cast<uInt>(row));
            zs.next_in = line.data();
            zs.avail_in = static_cast<uInt>(row);
            const int flush = y + 1 < y1 ? Z_NO_FLUSH : b + 1 < bands ? Z_SYNC_FLUSH : Z_FINISH;
            const int r = deflate(&zs, flush);
            ok = zs.avail_in == 0 && (r == Z_OK || r == Z_STREAM_END) && zs.avail_out > 0;
        }
        if (y0 == y1 && b + 1 == bands) {
            zs.avail_in = 0;
            ok = deflate(&zs, Z_FINISH) == Z_STREAM_END;
        }
        o.z.resize(o.z.size() - zs.avail_out);
        deflateEnd(&zs);
        o.ok = ok;
    };
    run_parts(static_cast<unsigned>(bands), bands, [&](unsigned, size_t b) { compress_band(b); });
    // The header of a stream at the fastest level: 0x78 0x01.
    out->assign({0x78, 0x01});
    uLong adler = 1;
    for (const Band &o : band) {
        if (!o.ok)
            return false;
        out->insert(out->end(), o.z.begin(), o.z.end());
        adler = adler32_combine(adler, o.adler, static_cast<z_off_t>(o.bytes));
    }
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<unsigned char>(adler >> shift));
    return true;
}

bool write_png(FILE *f, const Picture &pic, std::string *why)
{
    std::vector<unsigned char> idat;
    if (!compress_rows(pic, &idat)) {
        *why = "cannot compress the picture";
        return false;
    }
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
    png_write_info(png, info);
    // The rows' stream, compressed above, goes out as IDAT chunks as
    // libpng would cut them, then the end chunk.
    static const png_byte kIdat[5] = {'I', 'D', 'A', 'T', 0}, kIend[5] = {'I', 'E', 'N', 'D', 0};
    const size_t chunk = size_t{1} << 20;
    for (size_t at = 0; at < idat.size(); at += chunk)
        png_write_chunk(png, kIdat, idat.data() + at, std::min(chunk, idat.size() - at));
    png_write_chunk(png, kIend, nullptr, 0);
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
