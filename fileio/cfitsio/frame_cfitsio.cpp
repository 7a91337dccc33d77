// CFITSIO behind the frame reader, for the files it cannot read itself.
// CFITSIO is asked for samples as stored (its own BSCALE and BZERO turned
// off), so that plain and compressed frames go through the same
// conversions; what it returns is checked against the header it gave.
//
// CFITSIO is loaded at the first compressed file, not linked: Debian's
// brings some 30 libraries more (libcurl, a TLS stack, Kerberos, LDAP)
// whose loading cost every program about 7 ms at each start, though plain
// files never need it.
#include "fileio/cfitsio/frame_cfitsio.h"

#ifdef LEVELKIT_HAVE_CFITSIO

#include <fitsio.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "fileio/frame.h"
#include "fileio/frame_backend.h"
#include "fileio/frame_internal.h"
#include "util/platform.h"

namespace {

constexpr size_t kCard = 80;

// The calls the backend makes, as pointers named for the functions that
// fitsio.h declares: its fits_* names are macros for those (fits_open_diskfile
// is ffdkopn), so a call reads cf.fits_open_diskfile(...), and each pointer
// has the type of the header's own declaration.
struct Cfitsio {
    decltype(&::ffdkopn) ffdkopn = nullptr;
    decltype(&::ffclos) ffclos = nullptr;
    decltype(&::ffgerr) ffgerr = nullptr;
    decltype(&::ffgidm) ffgidm = nullptr;
    decltype(&::ffmrhd) ffmrhd = nullptr;
    decltype(&::ffgipr) ffgipr = nullptr;
    decltype(&::ffghsp) ffghsp = nullptr;
    decltype(&::ffgrec) ffgrec = nullptr;
    decltype(&::ffpscl) ffpscl = nullptr;
    decltype(&::ffgpv) ffgpv = nullptr;
    // Why the library cannot be used; empty when it can.
    std::string failure;
};

template <typename Call>
bool resolve(void *library, const char *symbol, Call *call, std::string *why)
{
    *call = reinterpret_cast<Call>(platform::library_symbol(library, symbol, why));
    return *call != nullptr;
}

// A call by its fits_* name: the function's name, as fitsio.h's macro
// gives it, is the symbol looked up.
#define LK_CFITSIO_NAME(function) #function
#define LK_RESOLVE(call) resolve(library, LK_CFITSIO_NAME(call), &c.call, &why)

Cfitsio load_cfitsio(const char *name)
{
    Cfitsio c;
    std::string why;
    void *library = platform::load_library(name, &why);
    const bool found = library && LK_RESOLVE(fits_open_diskfile) && LK_RESOLVE(fits_close_file) &&
                       LK_RESOLVE(fits_get_errstatus) && LK_RESOLVE(fits_get_img_dim) &&
                       LK_RESOLVE(fits_movrel_hdu) && LK_RESOLVE(fits_get_img_param) &&
                       LK_RESOLVE(fits_get_hdrspace) && LK_RESOLVE(fits_read_record) &&
                       LK_RESOLVE(fits_set_bscale) && LK_RESOLVE(fits_read_img);
    if (!found)
        c.failure = std::string("compressed FITS needs ") + name + ": " + why;
    return c;
}

#undef LK_RESOLVE
#undef LK_CFITSIO_NAME

std::string status_text(const Cfitsio &cf, int status)
{
    char text[FLEN_STATUS] = "";
    cf.fits_get_errstatus(status, text);
    return std::string("CFITSIO: ") + text + " (status " + std::to_string(status) + ")";
}

class CfitsioFrame : public CompressedFrame {
public:
    CfitsioFrame(const Cfitsio &cf, fitsfile *f, int bitpix, size_t width, size_t height)
        : cf_(cf), f_(f), bitpix_(bitpix), width_(width), height_(height)
    {
    }
    ~CfitsioFrame() override
    {
        int status = 0;
        cf_.fits_close_file(f_, &status);
    }

    bool read_rows(size_t first, size_t count, void *out, std::string *why) override
    {
        if (first > height_ || count > height_ - first) {
            *why = "rows outside the frame";
            return false;
        }
        int type = 0;
        switch (bitpix_) {
        case 8: type = TBYTE; break;
        case 16: type = TSHORT; break;
        case 32: type = TINT; break;
        case -32: type = TFLOAT; break;
        case -64: type = TDOUBLE; break;
        default: *why = "unexpected BITPIX"; return false;
        }
        // Floats: samples the file marks undefined (a quantised image's
        // ZBLANK) come back as not-a-number. Integers come back as stored,
        // BLANK included, for the reader to take as its header says.
        float fnan = std::numeric_limits<float>::quiet_NaN();
        double dnan = std::numeric_limits<double>::quiet_NaN();
        void *null_value = type == TFLOAT ? static_cast<void *>(&fnan)
                           : type == TDOUBLE ? static_cast<void *>(&dnan) : nullptr;
        int status = 0, any = 0;
        const LONGLONG start = static_cast<LONGLONG>(first * width_) + 1;
        const LONGLONG n = static_cast<LONGLONG>(count * width_);
        if (cf_.fits_read_img(f_, type, start, n, null_value, out, &any, &status) != 0) {
            *why = status_text(cf_, status);
            return false;
        }
        return true;
    }

private:
    const Cfitsio &cf_;
    fitsfile *f_;
    int bitpix_;
    size_t width_, height_;
};

std::string card(const std::string &keyword, const std::string &value)
{
    char text[kCard + 1];
    snprintf(text, sizeof text, "%-8.8s= %20s", keyword.c_str(), value.c_str());
    std::string c(text);
    c.resize(kCard, ' ');
    return c;
}

bool numbered(std::string_view k, std::string_view prefix)
{
    return k.size() > prefix.size() && k.substr(0, prefix.size()) == prefix &&
           k.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos;
}

// The structure of the HDU (made again from CFITSIO's reading above) and
// the compressed table's own cards.
bool table_card(std::string_view k)
{
    static const std::string_view names[] = {
        "SIMPLE", "XTENSION", "BITPIX", "NAXIS", "PCOUNT", "GCOUNT", "EXTEND", "TFIELDS", "END",
        "ZIMAGE", "ZBITPIX", "ZNAXIS", "ZCMPTYPE", "ZQUANTIZ", "ZDITHER0", "ZSIMPLE", "ZEXTEND",
        "ZBLOCKED", "ZTENSION", "ZPCOUNT", "ZGCOUNT", "ZHECKSUM", "ZDATASUM", "ZBLANK", "ZSCALE", "ZZERO"};
    for (std::string_view n : names)
        if (k == n)
            return true;
    for (std::string_view p : {"NAXIS", "ZNAXIS", "ZTILE", "ZNAME", "ZVAL", "TTYPE", "TFORM", "TUNIT", "TDIM",
                               "TSCAL", "TZERO", "TNULL", "TDISP"})
        if (numbered(k, p))
            return true;
    return false;
}

bool gzip_file(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    unsigned char b[2] = {0, 0};
    bool gz = fread(b, 1, 2, f) == 2 && b[0] == 0x1f && b[1] == 0x8b;
    fclose(f);
    return gz;
}

std::unique_ptr<CompressedFrame> open_cfitsio(const Cfitsio &cf, const char *path, CompressedHeader *header,
                                              std::string *why)
{
    fitsfile *f = nullptr;
    int status = 0;
    // fits_open_diskfile takes the name as a plain file name: no CFITSIO
    // filters, sections or URLs in it.
    if (cf.fits_open_diskfile(&f, path, READONLY, &status) != 0) {
        *why = status_text(cf, status);
        if (f) {
            int s = 0;
            cf.fits_close_file(f, &s);
        }
        return nullptr;
    }
    struct Closer {
        const Cfitsio &cf;
        fitsfile *f;
        ~Closer()
        {
            int s = 0;
            if (f)
                cf.fits_close_file(f, &s);
        }
    } closer{cf, f};

    // The primary HDU, or the first image HDU (a compressed image counts as
    // one) that holds data.
    int naxis = 0, hdutype = 0, hdu = 1;
    cf.fits_get_img_dim(f, &naxis, &status);
    while (status == 0 && naxis == 0) {
        if (cf.fits_movrel_hdu(f, 1, &hdutype, &status) != 0)
            break;
        hdu++;
        if (hdutype == IMAGE_HDU)
            cf.fits_get_img_dim(f, &naxis, &status);
        if (hdu > 1000)
            break;
    }
    if (status == END_OF_FILE || (status == 0 && naxis == 0)) {
        *why = "the file holds no image";
        return nullptr;
    }
    if (status != 0) {
        *why = status_text(cf, status);
        return nullptr;
    }
    int bitpix = 0;
    long axes[3] = {0, 0, 0};
    int dims = 0;
    if (cf.fits_get_img_param(f, 3, &bitpix, &dims, axes, &status) != 0) {
        *why = status_text(cf, status);
        return nullptr;
    }
    // The image's cards: its structure as CFITSIO reads it, then the HDU's
    // own cards less those of the table that holds a compressed image.
    std::string cards = card("SIMPLE", "T") + card("BITPIX", std::to_string(bitpix)) +
                        card("NAXIS", std::to_string(dims));
    for (int a = 0; a < dims && a < 3; a++)
        cards += card("NAXIS" + std::to_string(a + 1), std::to_string(axes[a]));
    int nkeys = 0;
    cf.fits_get_hdrspace(f, &nkeys, nullptr, &status);
    for (int i = 1; i <= nkeys && status == 0; i++) {
        char record[FLEN_CARD] = "";
        if (cf.fits_read_record(f, i, record, &status) != 0)
            break;
        std::string c(record);
        c.resize(kCard, ' ');
        if (!table_card(frame_card_keyword(c.data())))
            cards += c;
    }
    if (status != 0) {
        *why = status_text(cf, status);
        return nullptr;
    }
    // Samples as stored: the reader applies BSCALE and BZERO itself.
    cf.fits_set_bscale(f, 1.0, 0.0, &status);
    if (status != 0) {
        *why = status_text(cf, status);
        return nullptr;
    }
    header->cards = cards;
    header->hdu = hdu - 1;
    header->storage = gzip_file(path) ? FRAME_GZIP : FRAME_TILE_COMPRESSED;
    header->bitpix = bitpix;
    header->width = static_cast<size_t>(axes[0] > 0 ? axes[0] : 0);
    header->height = static_cast<size_t>(axes[1] > 0 ? axes[1] : 0);
    // The shape the reader takes from the cards must be the one CFITSIO
    // reads: anything else is refused rather than read out of bounds.
    std::unique_ptr<CompressedFrame> frame(new CfitsioFrame(cf, f, bitpix, header->width, header->height));
    closer.f = nullptr;
    return frame;
}

// The library the build found (its SONAME), and one the tests name that
// does not exist.
constexpr char kLibrary[] = LEVELKIT_CFITSIO_LIBRARY;
constexpr char kMissingLibrary[] = "liblevelkit-no-such-cfitsio.so.0";

// CFITSIO from `Library`, loaded by the first compressed file's open (once,
// whichever thread comes first) and kept for the process: a library that
// cannot be loaded fails each compressed file with the same reason.
template <const char *Library>
std::unique_ptr<CompressedFrame> open_from(const char *path, CompressedHeader *header, std::string *why)
{
    static const Cfitsio cf = load_cfitsio(Library);
    if (!cf.failure.empty()) {
        *why = cf.failure;
        return nullptr;
    }
    return open_cfitsio(cf, path, header, why);
}

const FrameBackend kCfitsio = {"CFITSIO", open_from<kLibrary>};
const FrameBackend kCfitsioMissing = {"CFITSIO", open_from<kMissingLibrary>};

}  // namespace

extern "C" const struct FrameBackend *frame_cfitsio_backend(void) { return &kCfitsio; }
extern "C" const struct FrameBackend *frame_cfitsio_backend_missing_library(void) { return &kCfitsioMissing; }

#else

extern "C" const struct FrameBackend *frame_cfitsio_backend(void) { return nullptr; }
extern "C" const struct FrameBackend *frame_cfitsio_backend_missing_library(void) { return nullptr; }

#endif
