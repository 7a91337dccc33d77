// levelkit._levelkit: the library's modules for Python, over numpy arrays.
// The package's __init__.py takes the arguments as users give them (paths,
// arrays, CCDData) and documents them; this file passes arrays without
// copying where the order allows, releases the GIL for the work, and turns
// every fault into an exception with the library's message. Arrays are in
// astropy's order: row 0 is the first row stored in the file, which is the
// last row of the frames as the programs hold them (top row first).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "calib/calib.h"
#include "fileio/cfa.h"
#include "fileio/cfitsio/frame_cfitsio.h"
#include "fileio/frame.h"
#include "gainmap/gainmap.h"
#include "stack/stack.h"
#include "util/platform.h"

namespace py = pybind11;

namespace {

using U16Array = py::array_t<uint16_t, py::array::c_style>;

// An OSError with the library's message, and the system's error number
// when there is one (so that a missing file is a FileNotFoundError).
[[noreturn]] void raise_os_error(const std::string &message, int error)
{
    if (error) {
        PyObject *e = PyObject_CallFunction(PyExc_OSError, "is", error, message.c_str());
        if (!e)
            throw py::error_already_set();
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e)), e);
        Py_DECREF(e);
    } else {
        PyErr_SetString(PyExc_OSError, message.c_str());
    }
    throw py::error_already_set();
}

[[noreturn]] void raise_value_error(const std::string &message)
{
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

// A frame in astropy's order seen top row first: its last row, stepping back.
template <typename T>
T *top_row(T *data, size_t height, size_t width)
{
    return data + (height - 1) * width;
}

// An input of stack: a path, or a 2-D uint16 or float32 array (converted
// by __init__.py) kept alive for the run.
struct StackInput {
    std::string name;
    py::array array;
    int type = FRAME_U16;
    bool in_memory = false;
};

StackInput stack_input(const py::handle &item, const std::string &name)
{
    StackInput in;
    if (py::isinstance<py::str>(item)) {
        in.name = item.cast<std::string>();
        return in;
    }
    if (py::isinstance<py::array_t<float>>(item)) {
        in.array = item.cast<py::array_t<float, py::array::c_style>>();
        in.type = FRAME_F32;
    } else {
        in.array = item.cast<U16Array>();
    }
    if (in.array.ndim() != 2)
        raise_value_error(name + ": a frame must be a 2-D array, not " + std::to_string(in.array.ndim()) + "-D");
    if (in.array.shape(0) == 0 || in.array.shape(1) == 0)
        raise_value_error(name + ": an empty frame");
    in.name = name;
    in.in_memory = true;
    return in;
}

py::array py_stack(const py::list &inputs, const py::object &bias, const std::string &method, double kappa,
                   bool normalize, int jobs, bool as_float, const py::object &cfa)
{
    StackJob job;
    if (method == "median")
        job.method = StackMethod::kMedian;
    else if (method == "mean")
        job.method = StackMethod::kMean;
    else if (method == "sigma")
        job.method = StackMethod::kSigma;
    else
        raise_value_error("unknown method '" + method + "' (median, mean or sigma)");
    if (!(kappa >= 1))
        raise_value_error("kappa " + std::to_string(kappa) + " is not a number of at least 1");
    if (jobs < 0 || jobs > 1024)
        raise_value_error("jobs " + std::to_string(jobs) + " is not a whole number from 1 to 1024");
    if (inputs.size() < 2)
        raise_value_error("a master needs at least two frames");
    if (!cfa.is_none()) {
        const std::string name = cfa.cast<std::string>();
        if (!cfa_parse(name.c_str(), &job.cfa))
            raise_value_error("cfa '" + name + "' is not a colour pattern (RGGB, BGGR, GRBG, GBRG or NONE)");
    }
    job.kappa = kappa;
    job.normalize = normalize;
    job.threads = jobs;
    job.float_output = as_float;  // levelstack --float

    std::vector<StackInput> kept;
    for (size_t i = 0; i < inputs.size(); i++)
        kept.push_back(stack_input(inputs[i], "inputs[" + std::to_string(i) + "]"));
    if (!bias.is_none()) {
        kept.push_back(stack_input(bias, "bias"));
        job.bias = kept.back().name.c_str();
    }
    std::vector<StackFrame> frames;
    for (const StackInput &in : kept) {
        StackFrame f = {in.name.c_str(), nullptr, FRAME_U16, 0, 0, 0};
        if (in.in_memory) {
            const size_t h = static_cast<size_t>(in.array.shape(0)), w = static_cast<size_t>(in.array.shape(1));
            if (h > INT32_MAX || w > INT32_MAX)
                raise_value_error(in.name + ": image size is not supported");
            const size_t bytes = in.type == FRAME_F32 ? 4 : 2;
            f.pixels = static_cast<const unsigned char *>(in.array.data()) + (h - 1) * w * bytes;
            f.type = in.type;
            f.stride = -static_cast<ptrdiff_t>(w);
            f.width = static_cast<int>(w);
            f.height = static_cast<int>(h);
        }
        frames.push_back(f);
    }

    // The master's size is that of the first input, known once it is open:
    // the array is made then, with the GIL taken back for it.
    py::array master;
    bool no_room = false;
    auto place = [&](int width, int height, StackMaster *where) {
        py::gil_scoped_acquire held;
        const size_t h = static_cast<size_t>(height), w = static_cast<size_t>(width);
        try {
            if (as_float) {
                py::array_t<float> out({h, w});
                *where = {nullptr, top_row(out.mutable_data(), h, w), -static_cast<ptrdiff_t>(w)};
                master = out;
            } else {
                py::array_t<uint16_t> out({h, w});
                *where = {top_row(out.mutable_data(), h, w), nullptr, -static_cast<ptrdiff_t>(w)};
                master = out;
            }
        } catch (const py::error_already_set &) {
            no_room = true;
            return false;
        }
        return true;
    };
    StackFault fault;
    bool ok;
    {
        py::gil_scoped_release released;
        ok = stack_frames(job, frames, place, nullptr, &fault);
    }
    if (no_room) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    if (!ok) {
        const std::string message = fault.file + ": " + fault.what;
        if (fault.system)
            raise_os_error(message, fault.error);
        raise_value_error(message);
    }
    return master;
}

py::array_t<double> py_read_gain_map(const std::string &path)
{
    GainMapFile map;
    GainArray gains = {nullptr, 0, 0};
    std::string why;
    int error = 0;
    bool ok;
    {
        py::gil_scoped_release released;
        ok = open_gain_map_or_reason(path.c_str(), &map, &why, &error) && read_gain_map_or_reason(&map, &gains, &why);
    }
    if (!ok) {
        if (error)
            raise_os_error(why + ": " + strerror(error), error);
        raise_value_error(why);
    }
    const size_t w = static_cast<size_t>(map.width), h = static_cast<size_t>(map.height);
    py::array_t<double> out({h, w});
    double *dest = out.mutable_data();
    // The map's rows come top row first.
    {
        py::gil_scoped_release released;
        for (size_t r = 0; r < h; r++)
            memcpy(dest + (h - 1 - r) * w, gains.values + r * w, w * sizeof(double));
    }
    free(gains.values);
    return out;
}

// The numpy type of a frame sample type, and back.
py::dtype sample_dtype(int type)
{
    switch (type) {
    case FRAME_U8: return py::dtype::of<uint8_t>();
    case FRAME_I8: return py::dtype::of<int8_t>();
    case FRAME_U16: return py::dtype::of<uint16_t>();
    case FRAME_I16: return py::dtype::of<int16_t>();
    case FRAME_U32: return py::dtype::of<uint32_t>();
    case FRAME_I32: return py::dtype::of<int32_t>();
    case FRAME_F32: return py::dtype::of<float>();
    case FRAME_F64: return py::dtype::of<double>();
    }
    raise_value_error("sample type " + std::to_string(type) + " has no numpy type");
}

int sample_type(const py::dtype &d)
{
    const int types[] = {FRAME_U8, FRAME_I8, FRAME_U16, FRAME_I16, FRAME_U32, FRAME_I32, FRAME_F32, FRAME_F64};
    for (int t : types)
        if (d.equal(sample_dtype(t)))
            return t;
    return FRAME_NATIVE;
}

// The error number whose text ends `why` (the system's reason, as the
// reader and writer give it after their own words), or 0: the file could
// not be opened, read or written.
int error_of(const char *why)
{
    const size_t n = strlen(why);
    for (int e = 1; e < 200; e++) {
        const char *text = strerror(e);
        const size_t t = strlen(text);
        if (t <= n && strcmp(why + n - t, text) == 0 && (t == n || why[n - t - 1] == ' '))
            return e;
    }
    return 0;
}

// A frame open: closed on every way out.
struct OpenFrame {
    FrameInfo *info = nullptr;
    ~OpenFrame() { frame_close(info); }
};

py::tuple py_read_fits(const std::string &path)
{
    FrameOptions options;
    frame_default_options(&options);
    options.row_order = FRAME_ROWS_FILE_ORDER;  // astropy's order
    options.compressed = frame_cfitsio_backend();
    char why[512] = "";
    OpenFrame frame;
    {
        py::gil_scoped_release released;
        frame.info = frame_open(path.c_str(), &options, why, sizeof why);
    }
    if (!frame.info) {
        const std::string message = path + ": " + why;
        if (const int error = error_of(why))
            raise_os_error(message, error);
        if (strcmp(why, "a directory, not a FITS file") == 0)
            raise_os_error(message, EISDIR);
        raise_value_error(message);
    }
    const FrameInfo &fi = *frame.info;
    const int type = frame_native_type(frame.info);
    py::array out(sample_dtype(type), {fi.height, fi.width});
    bool read;
    {
        py::gil_scoped_release released;
        read = frame_read(frame.info, FRAME_NATIVE, out.mutable_data(), why, sizeof why);
    }
    if (!read) {
        const std::string message = path + ": " + why;
        if (const int error = error_of(why))
            raise_os_error(message, error);
        raise_value_error(message);
    }
    py::list cards;
    for (int i = 0; i < fi.ncards; i++)
        cards.append(py::reinterpret_steal<py::str>(PyUnicode_DecodeLatin1(fi.cards + 80 * i, 80, nullptr)));
    return py::make_tuple(out, cards);
}

// `array` is 2-D, C-contiguous and in the machine's byte order (the
// package's write_fits makes it so); `cards` a whole number of 80-byte
// cards.
void py_write_fits(const std::string &path, const py::array &array, const std::string &cards)
{
    if (array.ndim() != 2)
        raise_value_error("a frame must be a 2-D array, not " + std::to_string(array.ndim()) + "-D");
    if (!(array.flags() & py::array::c_style) || !array.dtype().attr("isnative").cast<bool>())
        raise_value_error("the array must be C-contiguous in the machine's byte order");
    const int type = sample_type(array.dtype());
    if (type == FRAME_NATIVE)
        raise_value_error("an array of " + py::str(array.dtype()).cast<std::string>() +
                          " cannot be written as FITS (uint8, int8, int16, uint16, int32, uint32, float32, float64)");
    if (cards.size() % 80)
        raise_value_error("cards must be 80 characters each");
    FrameWriteOptions options;
    frame_default_write_options(&options);
    options.row_order = FRAME_ROWS_FILE_ORDER;
    char why[512] = "";
    bool written;
    {
        py::gil_scoped_release released;
        written = frame_write(path.c_str(), static_cast<size_t>(array.shape(1)), static_cast<size_t>(array.shape(0)),
                              type, array.data(), cards.data(), static_cast<int>(cards.size() / 80), &options, why,
                              sizeof why);
    }
    if (!written) {
        const std::string message = path + ": " + why;
        if (strcmp(why, "the cards cannot be carried") == 0 || strcmp(why, "no image to write") == 0 ||
            strcmp(why, "the image is too large") == 0)
            raise_value_error(message);
        raise_os_error(message, error_of(why));
    }
}

// ---- calibration: the calib/ core over arrays in astropy's order (row 0
// the first stored row: top_first 0 wherever the core asks).

// A plane of the core over a 2-D C-contiguous uint16 or float32 array
// (the package converts what users give), or absent for None.
CalibPlane plane_of(const py::object &obj, const char *name, py::array *keep)
{
    if (obj.is_none())
        return {CALIB_NONE, nullptr, 0, 0};
    *keep = obj.cast<py::array>();
    const py::array &a = *keep;
    if (a.ndim() != 2)
        raise_value_error(std::string(name) + ": a frame must be a 2-D array, not " + std::to_string(a.ndim()) + "-D");
    if (!(a.flags() & py::array::c_style))
        raise_value_error(std::string(name) + ": the array must be C-contiguous");
    int type = CALIB_NONE;
    if (a.dtype().equal(py::dtype::of<uint16_t>()))
        type = CALIB_UINT16;
    else if (a.dtype().equal(py::dtype::of<float>()))
        type = CALIB_FLOAT32;
    else
        raise_value_error(std::string(name) + ": uint16 or float32 samples, not " +
                          py::str(a.dtype()).cast<std::string>());
    return {type, a.data(), static_cast<size_t>(a.shape(1)), static_cast<size_t>(a.shape(0))};
}

// A colour pattern by name for arrays in astropy's order; none for None.
CalibPattern pattern_of(const py::object &cfa, size_t height)
{
    int p = CFA_NONE;
    if (!cfa.is_none()) {
        const std::string name = cfa.cast<std::string>();
        if (!cfa_parse(name.c_str(), &p))
            raise_value_error("cfa '" + name + "' is not a colour pattern (RGGB, BGGR, GRBG, GBRG or NONE)");
    }
    CalibPattern pattern;
    calib_pattern_from_cfa(p, height, 0, &pattern);
    return pattern;
}

// Gains owned for one call.
struct Gains {
    CalibGains g = {};
    bool made = false;
    ~Gains()
    {
        if (made)
            calib_free_gains(&g);
    }
};

// The gains of a flat as levelbatch --flat takes them: each channel's mean
// over every pixel, divided by the pixel, in double; a pixel of 0 gain 1.
void flat_gains(const CalibPlane &flat, const py::object &cfa, Gains *gains)
{
    const CalibPattern pattern = pattern_of(cfa, flat.height);
    const CalibFlatOptions options = {CALIB_FLAT_EXACT, &pattern};
    char why[512] = "";
    bool ok;
    {
        py::gil_scoped_release released;
        ok = calib_gains_from_flat(&flat, &options, &gains->g, why, sizeof why);
    }
    if (!ok)
        raise_value_error(std::string("flat: ") + why);
    gains->made = true;
}

py::array_t<double> py_gains_from_flat(const py::object &flat, const py::object &cfa)
{
    py::array keep;
    const CalibPlane plane = plane_of(flat, "flat", &keep);
    Gains gains;
    flat_gains(plane, cfa, &gains);
    py::array_t<double> out({plane.height, plane.width});
    double *dest = out.mutable_data();
    {
        py::gil_scoped_release released;
        for (size_t y = 0; y < plane.height; y++)
            for (size_t x = 0; x < plane.width; x++)
                dest[y * plane.width + x] = calib_gain_at(&gains.g, x, y);
    }
    return out;
}

py::array py_calibrate(const py::object &frame, const py::object &gains_map, const py::object &flat,
                       const py::object &dark, const py::object &bias, double dark_scale, double pedestal,
                       const py::object &bad_pixels, const py::object &cfa, bool as_float, int jobs)
{
    py::array keep_frame, keep_flat, keep_dark, keep_bias;
    const CalibPlane in = plane_of(frame, "frame", &keep_frame);
    const size_t w = in.width, h = in.height;
    Gains gains;
    if (!gains_map.is_none()) {
        const py::array_t<double, py::array::c_style> map = gains_map.cast<py::array_t<double, py::array::c_style>>();
        if (map.ndim() != 2 || static_cast<size_t>(map.shape(0)) != h || static_cast<size_t>(map.shape(1)) != w)
            raise_value_error("gains: the map must have the frame's shape");
        keep_flat = map;
        calib_gains_from_map(map.data(), w, h, &gains.g);
        gains.made = true;
    } else if (!flat.is_none()) {
        flat_gains(plane_of(flat, "flat", &keep_flat), cfa, &gains);
    }
    CalibMasters masters = {w, h, plane_of(bias, "bias", &keep_bias), plane_of(dark, "dark", &keep_dark),
                            gains.made ? &gains.g : nullptr};
    char why[512] = "";
    if (!calib_check_masters(&masters, why, sizeof why))
        raise_value_error(why);
    // Bad pixels: a list file's path ("x y" a line, FITS pixels), or a mask
    // of the frame's shape, true where bad.
    py::array_t<uint8_t, py::array::c_style> mask;
    bool has_mask = false;
    std::string bad_list;
    if (py::isinstance<py::str>(bad_pixels)) {
        bad_list = bad_pixels.cast<std::string>();
    } else if (!bad_pixels.is_none()) {
        mask = bad_pixels.cast<py::array_t<uint8_t, py::array::c_style>>();
        has_mask = true;
        if (mask.ndim() != 2 || static_cast<size_t>(mask.shape(0)) != h || static_cast<size_t>(mask.shape(1)) != w)
            raise_value_error("bad_pixels: the mask must have the frame's shape");
    }
    const CalibParams params = {dark_scale, pedestal, as_float ? CALIB_FLOAT32 : CALIB_UINT16};
    // Bad pixels take the median of their own colour's neighbours: the
    // flat's pattern, or the one given.
    const CalibPattern neighbours = !flat.is_none() && gains.made ? gains.g.pattern : pattern_of(cfa, h);
    py::array out = as_float ? py::array(py::array_t<float>({h, w})) : py::array(py::array_t<uint16_t>({h, w}));
    unsigned char *dest = static_cast<unsigned char *>(out.mutable_data());
    const size_t in_bytes = in.type == CALIB_UINT16 ? 2 : 4, out_bytes = as_float ? 4 : 2;
    bool bad_ok = true;
    {
        py::gil_scoped_release released;
        // Rows shared out to threads; the core's rows are independent.
        const unsigned threads =
            static_cast<unsigned>(std::max(1, std::min(jobs > 0 ? jobs : static_cast<int>(platform::usable_cores()),
                                                       static_cast<int>(std::max<size_t>(1, h / 16)))));
        std::atomic<size_t> next{0};
        auto work = [&] {
            constexpr size_t kRows = 16;
            for (size_t y0; (y0 = next.fetch_add(kRows)) < h;)
                for (size_t y = y0; y < std::min(h, y0 + kRows); y++)
                    calib_row(&masters, &params, y, static_cast<const unsigned char *>(in.data) + y * w * in_bytes,
                              in.type, dest + y * w * out_bytes);
        };
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; t++) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error &) {
                break;
            }
        }
        work();
        for (auto &t : pool)
            t.join();
        if (has_mask || !bad_list.empty()) {
            CalibBadPixels bad;
            bad_ok = calib_bad_pixels_init(&bad, w, h, 0, why, sizeof why);
            if (bad_ok && has_mask) {
                const uint8_t *m = mask.data();
                for (size_t i = 0; i < w * h; i++)
                    if (m[i])
                        calib_bad_pixels_add(&bad, i % w, i / w, CALIB_BAD_LISTED);
            } else if (bad_ok) {
                bad_ok = calib_read_bad_pixels(bad_list.c_str(), &bad, why, sizeof why);
            }
            if (bad_ok)
                calib_replace_bad_pixels(&bad, &neighbours, dest, params.out_type, nullptr);
            calib_bad_pixels_free(&bad);
        }
    }
    if (!bad_ok) {
        const std::string message = (bad_list.empty() ? std::string("bad_pixels") : bad_list) + ": " + why;
        if (const int error = error_of(why))
            raise_os_error(message, error);
        raise_value_error(message);
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_levelkit, m)
{
    m.doc() = "The compiled part of levelkit: see help(levelkit).";
    m.attr("__version__") = LEVELKIT_VERSION;
    m.def("stack", &py_stack, py::arg("inputs"), py::arg("bias"), py::arg("method"), py::arg("kappa"),
          py::arg("normalize"), py::arg("jobs"), py::arg("as_float"), py::arg("cfa"));
    m.def("read_gain_map", &py_read_gain_map, py::arg("path"));
    m.def("gains_from_flat", &py_gains_from_flat, py::arg("flat"), py::arg("cfa"));
    m.def("calibrate", &py_calibrate, py::arg("frame"), py::arg("gains"), py::arg("flat"), py::arg("dark"),
          py::arg("bias"), py::arg("dark_scale"), py::arg("pedestal"), py::arg("bad_pixels"), py::arg("cfa"),
          py::arg("as_float"), py::arg("jobs"));
    m.def("read_fits", &py_read_fits, py::arg("path"));
    m.attr("reads_compressed") = frame_cfitsio_backend() != nullptr;
    m.def("write_fits", &py_write_fits, py::arg("path"), py::arg("array"), py::arg("cards"));
}
