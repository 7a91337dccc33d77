"""levelkit - flat-field calibration of telescope frames, for numpy and astropy

SYNOPSIS
    import levelkit
    data, cards = levelkit.read_fits("light_001.fits.fz")
    levelkit.write_fits("light_001.fit", data, cards)
    master = levelkit.stack(["flat_01.fit", "flat_02.fit", "flat_03.fit"])
    master = levelkit.stack(list_of_arrays, method="sigma", kappa=2.5)
    master = levelkit.stack(list_of_ccddata, bias=master_bias)
    light = levelkit.calibrate(light, flat=master, dark=dark)
    gains = levelkit.read_gain_map("flat-avg.fit")

DESCRIPTION
    The levelkit library and programs, called from Python on numpy arrays
    and astropy CCDData: the same definitions and results as the programs
    (levelstack(1), levelmap(1)), at their speed. The work runs in the
    library's threads with the GIL released.

ARRAYS
    Frames are 2-D arrays in astropy's order: row 0 is the first row stored
    in the file, as astropy.io.fits.getdata gives it. Arrays are read in
    place where their type and layout allow (C-contiguous uint16 or
    float32 for stack), and results are new C-contiguous arrays.

FUNCTIONS
    read_fits(path)
        (array, cards): a FITS image as the file holds it, in astropy's
        order and dtype, and its header's 80-character cards.
    write_fits(path, array, cards=None)
        An array as a FITS image of its own dtype, through a new file that
        replaces `path` only once complete.
    stack(inputs, method="median", kappa=3.0, bias=None, normalize=True,
          jobs=None, dtype=numpy.float32, cfa=None)
        A master frame from many frames (paths, arrays or CCDData), as
        levelstack combines them.
    gains_from_flat(flat, cfa=None)
        Every pixel's gain, as levelbatch --flat derives them from a flat.
    calibrate(frame, gains=None, flat=None, dark=None, bias=None,
              dark_scale=1.0, pedestal=0.0, bad_pixels=None,
              dtype=numpy.float32)
        (frame - B - k (D - B)) x gain + P, as levelbatch calibrates.
    read_gain_map(path)
        The gains of a gain map file that levelmap wrote.

ERRORS
    A file that cannot be opened or read raises OSError (FileNotFoundError
    for a missing one); bad content or arguments raise ValueError. The
    message is the library's, naming the file or the argument at fault.
    Nothing in the module ends the interpreter.

THREADS
    The module keeps no state and reads no global setting: several Python
    threads may call it at once. jobs= sets the threads one call uses
    (default: one per core).

EXAMPLE
    from astropy.io import fits
    import levelkit
    names = [f"flats/flat_{i:02d}.fit" for i in range(1, 21)]
    master = levelkit.stack(names, method="median")      # float32, 2-D
    fits.writeto("masterflat.fit", master, overwrite=True)

SEE ALSO
    levelstack(1), levelmap(1), levelfix(1), levelbatch(1); the README's
    section "Python".
"""
import os as _os

import numpy as _np

from ._levelkit import __version__
from . import _levelkit

__all__ = ["__version__", "read_fits", "write_fits", "stack", "gains_from_flat", "calibrate", "read_gain_map"]


def _is_ccddata(obj):
    # CCDData without importing astropy for callers who never use it.
    return any(t.__name__ == "CCDData" and t.__module__.startswith("astropy.nddata") for t in type(obj).__mro__)


def _frame_array(obj, name):
    """An array or CCDData's data as a 2-D numeric array, or ValueError."""
    if _is_ccddata(obj):
        obj = obj.data
    a = _np.asarray(obj)
    if a.ndim != 2:
        raise ValueError(f"{name}: a frame must be a 2-D array, not {a.ndim}-D")
    if a.dtype.kind not in "uif":
        raise ValueError(f"{name}: an array of {a.dtype} is not a frame")
    return a


def _stack_frame(obj, name):
    """A path (str), or a C-contiguous 2-D array for the library: 8- and
    16-bit integers as uint16 (negative values 0, as levelstack reads 8-
    and 16-bit files), every other type as float32."""
    if isinstance(obj, (str, bytes, _os.PathLike)):
        return _os.fsdecode(_os.fspath(obj))
    a = _frame_array(obj, name)
    if a.dtype == _np.uint16 or a.dtype == _np.uint8:
        return _np.ascontiguousarray(a, dtype=_np.uint16)
    if a.dtype.kind == "i" and a.dtype.itemsize <= 2:
        return _np.ascontiguousarray(_np.maximum(a, 0), dtype=_np.uint16)
    return _np.ascontiguousarray(a, dtype=_np.float32)


def stack(inputs, method="median", kappa=3.0, bias=None, normalize=True, jobs=None, dtype=_np.float32,
          cfa=None):
    """Combines frames pixel by pixel into a master frame, as levelstack does.

    inputs     at least two frames, each a FITS file's path, a 2-D array or
               an astropy CCDData, all of one size (they may be mixed).
               A path is read as levelstack reads it: any FITS file (plain,
               .fz or gzipped; the image in the primary HDU or the first
               extension), a float file whose values all lie within [0, 1]
               taken as normalised and read x 65535. Arrays are taken as
               they are: uint8, int8, uint16 and int16 as 16-bit values
               (negative ones 0), any other integer or float type as
               float32.
    method     "median" (the default), "mean", or "sigma": the mean after
               iterative clipping of values more than kappa standard
               deviations from the median.
    kappa      sigma only: at least 1 (default 3).
    bias       a bias or dark-flat frame (path, array or CCDData)
               subtracted from every frame first; None for none. In a
               float32 master a negative difference is kept; in a uint16
               one from 16-bit frames it becomes 0.
    normalize  scale every frame to the frames' mean level first (each
               frame's mean taken less the bias, over every pixel; values
               that are not finite numbers left out); False for masters of
               bias or dark frames.
    jobs       threads (default: one per core).
    cfa        a colour sensor's pattern, "RGGB", "BGGR", "GRBG" or "GBRG"
               from the first stored pixel (row 0, column 0 of the
               arrays), or "NONE": each channel is then scaled to its own
               level, as levelstack --cfa does. None (the default): the
               files' BAYERPAT (with XBAYROFF and YBAYROFF); arrays and
               CCDData count as monochrome.
    dtype      numpy.float32 (the default): the combined values unrounded,
               as levelstack --float writes them (a pixel where a frame
               holds not-a-number is not-a-number); numpy.uint16: rounded
               to the nearest integer (halves away from zero) and clamped
               to 0 ... 65535 (not-a-number 0), levelstack's 16-bit master
               when every input is of 8- or 16-bit integers.

    Returns a 2-D array in astropy's order, or a CCDData (with the first
    input's unit and a copy of its meta) when the first input is one.
    Raises OSError for a file that cannot be opened or read, ValueError for
    bad content (not a FITS image, sizes that differ, a mean level that is
    not above 0) or arguments. A CCDData's mask and uncertainty are not
    used.
    """
    inputs = list(inputs)
    try:
        dt = _np.dtype(dtype)
    except TypeError:
        raise ValueError(f"dtype {dtype!r}: stack gives float32 or uint16") from None
    if dt not in (_np.float32, _np.uint16):
        raise ValueError(f"dtype {dt}: stack gives float32 or uint16")
    as_float = dt == _np.float32
    if isinstance(kappa, bool) or not isinstance(kappa, (int, float, _np.number)):
        raise ValueError(f"kappa {kappa!r} is not a number of at least 1")
    if jobs is None:
        jobs = 0
    elif isinstance(jobs, bool) or not isinstance(jobs, (int, _np.integer)) or not 1 <= jobs <= 1024:
        raise ValueError(f"jobs {jobs!r} is not a whole number from 1 to 1024")
    frames = [_stack_frame(f, f"inputs[{i}]") for i, f in enumerate(inputs)]
    b = None if bias is None else _stack_frame(bias, "bias")
    master = _levelkit.stack(frames, b, str(method), float(kappa), bool(normalize), int(jobs), as_float,
                             None if cfa is None else str(cfa))
    if inputs and _is_ccddata(inputs[0]):
        first = inputs[0]
        return type(first)(master, unit=first.unit, meta=first.meta.copy())
    return master


def _cards_text(cards):
    """The 80-byte cards of a list of strings or an astropy Header, back to back."""
    if cards is None:
        return ""
    if hasattr(cards, "cards") and not isinstance(cards, str):  # an astropy Header
        images = [c.image for c in cards.cards]
        cards = [image[i:i + 80] for image in images for i in range(0, len(image), 80)]
    elif isinstance(cards, str):
        raise ValueError("cards must be a list of card strings or a Header, not one string")
    text = []
    for i, card in enumerate(cards):
        if not isinstance(card, str):
            raise ValueError(f"cards[{i}] is {type(card).__name__}, not a string")
        if len(card) > 80 or not all(" " <= ch <= "~" for ch in card):
            raise ValueError(f"cards[{i}] is not a FITS card (at most 80 printable ASCII characters): {card!r}")
        text.append(card.ljust(80))
    return "".join(text)


def read_fits(path):
    """Reads a FITS image: (array, cards).

    The image is the primary HDU's or, when that holds no data, the first
    IMAGE extension's; plain, tile-compressed (.fz: RICE_1, GZIP_1/2,
    HCOMPRESS_1, PLIO_1) or gzip-compressed, whatever the file's name (a
    build without CFITSIO refuses compressed files). The array is 2-D
    (a cube of one plane too), in astropy's order and type:
    read_fits(p)[0] equals astropy.io.fits.getdata(p), in the machine's
    byte order. BSCALE and BZERO are applied as astropy applies them:
    uint8, int8 (BZERO -128), int16, uint16 (BZERO 32768), int32, uint32
    (BZERO 2**31), float32 and float64 as stored; other scalings give
    float32 for 8 and 16 bits and float64 for 32. cards is the list of the
    image HDU's header cards before END, 80 characters each.

    Raises OSError when the file cannot be opened or read, ValueError
    (with the reader's message) when it holds no image it can read.
    """
    return _levelkit.read_fits(_os.fsdecode(_os.fspath(path)))


def write_fits(path, array, cards=None):
    """Writes a 2-D array as a FITS image of its own type.

    uint8 is written as BITPIX 8, int8 as 8 with BZERO -128, int16 as 16,
    uint16 as 16 with BZERO 32768, int32 as 32, uint32 as 32 with BZERO
    2**31, float32 as -32 and float64 as -64; rows in astropy's order (row
    0 first in the file). Other types raise ValueError: convert first.
    cards, a list of header cards (strings of at most 80 printable ASCII
    characters) or an astropy Header, are carried after the writer's own;
    the structural cards among them (SIMPLE, BITPIX, NAXISn, BSCALE, BZERO,
    BLANK, DATAMIN, DATAMAX, CHECKSUM, DATASUM, END) are left out, so the
    cards read_fits gives may be written back as they are.

    The file is written beside `path` and renamed over it only when every
    write succeeded: a failed write leaves the old file whole. A link at
    `path` is followed and the file it names replaced. Raises OSError when
    the file cannot be written, ValueError for an array or cards it cannot
    write.
    """
    if _is_ccddata(array):
        array = array.data
    a = _np.asarray(array)
    if a.ndim != 2:
        raise ValueError(f"a frame must be a 2-D array, not {a.ndim}-D")
    if not a.dtype.isnative:
        a = a.astype(a.dtype.newbyteorder("="))
    _levelkit.write_fits(_os.fsdecode(_os.fspath(path)), _np.ascontiguousarray(a), _cards_text(cards))


def _plane(obj, name):
    """A frame for the calibration core: a path read with read_fits, an
    array or CCDData's data; 8- and 16-bit unsigned samples as uint16,
    every other type as float32 (as levelbatch reads frames)."""
    if obj is None:
        return None
    if isinstance(obj, (str, bytes, _os.PathLike)):
        obj = read_fits(obj)[0]
    a = _frame_array(obj, name)
    if a.dtype in (_np.uint8, _np.uint16):
        return _np.ascontiguousarray(a, dtype=_np.uint16)
    return _np.ascontiguousarray(a, dtype=_np.float32)


def _output_dtype(dtype, what):
    try:
        dt = _np.dtype(dtype)
    except TypeError:
        raise ValueError(f"dtype {dtype!r}: {what} gives float32 or uint16") from None
    if dt not in (_np.float32, _np.uint16):
        raise ValueError(f"dtype {dt}: {what} gives float32 or uint16")
    return dt


def _jobs(jobs):
    if jobs is None:
        return 0
    if isinstance(jobs, bool) or not isinstance(jobs, (int, _np.integer)) or not 1 <= jobs <= 1024:
        raise ValueError(f"jobs {jobs!r} is not a whole number from 1 to 1024")
    return int(jobs)


def gains_from_flat(flat, cfa=None):
    """Every pixel's gain from a flat, as levelbatch --flat takes them.

    flat   a master flat: a path, a 2-D array or a CCDData (16-bit or float
           values; 8- and 16-bit unsigned read as 16-bit, others as float32).
    cfa    a colour sensor's pattern from the first stored pixel ("RGGB",
           "BGGR", "GRBG", "GBRG"): the mean is then taken channel by
           channel. None (the default): one mean.

    The gain of a pixel of value v is mean / v in double, the mean taken
    over every pixel of its channel; a pixel of 0 (or not a number) gets 1.
    Returns a float64 array of the flat's shape (astropy's order). Raises
    ValueError for a flat whose mean is not a positive number.
    """
    return _levelkit.gains_from_flat(_plane(flat, "flat"), None if cfa is None else str(cfa))


def calibrate(frame, gains=None, flat=None, dark=None, bias=None, dark_scale=1.0, pedestal=0.0,
              bad_pixels=None, dtype=_np.float32, cfa=None, jobs=None):
    """Calibrates a frame as levelbatch does, through the same core.

        calibrated = (v - B - k * (D - B)) * g + P

    frame       the light frame: a path, a 2-D array or a CCDData. uint8
                and uint16 samples are taken as 16-bit, any other type as
                float32, as levelbatch reads frames.
    gains       g from a gain map: a 2-D array of the frame's shape (as
                read_gain_map or gains_from_flat give), or None.
    flat        or g from a master flat (path, array or CCDData) as
                gains_from_flat derives it; gains wins when both are given.
                Neither: g = 1.
    dark        D, a master dark with its bias in it (as levelstack
                --no-normalize makes it from raw darks), or None.
    bias        B, a master bias, or None (B = 0). With k = 1 the bias
                cancels: it matters when the dark is scaled.
    dark_scale  k, the dark's factor (1 by default; the frame's exposure
                over the dark's for a scaled dark).
    pedestal    P, added last.
    bad_pixels  pixels replaced, after the calibration, by the median of
                their good neighbours among the 8 around them (of their
                own colour with a colour pattern): a boolean mask of the
                frame's shape (True where bad), a sequence of (x, y) FITS
                pixel coordinates (1-based, x the column), or a path to a
                list of them ("x y" a line, "#" comments, as levelbatch
                --bad-pixels reads it).
    dtype       numpy.float32 (the default): as computed, in float;
                numpy.uint16: clamped to 0 ... 65535 and truncated.
    cfa         the colour pattern of the flat and the bad pixels' colours
                ("RGGB", "BGGR", "GRBG", "GBRG"), from the first stored
                pixel; None for a monochrome sensor.
    jobs        threads (default: one per core).

    Every frame and master must have the frame's shape. Returns a new
    array in astropy's order, or a CCDData (with the frame's unit and a
    copy of its meta) when the frame is one. Raises ValueError for frames
    of other shapes, bad arguments or a bad pixel list, OSError for a
    file that cannot be read.
    """
    dt = _output_dtype(dtype, "calibrate")
    f = _plane(frame, "frame")
    g = None
    if gains is not None:
        g = _np.ascontiguousarray(_np.asarray(gains.data if _is_ccddata(gains) else gains), dtype=_np.float64)
    bad = bad_pixels
    if bad is not None and not isinstance(bad, (str, bytes, _os.PathLike)):
        bad = _np.asarray(bad)
        if bad.dtype == bool:
            bad = _np.ascontiguousarray(bad, dtype=_np.uint8)
        else:
            if bad.size == 0:
                bad = _np.zeros((0, 2), int)
            if bad.ndim != 2 or bad.shape[1] != 2 or bad.dtype.kind not in "iu":
                raise ValueError("bad_pixels: a boolean mask, (x, y) pairs of whole numbers or a list file's path")
            mask = _np.zeros(f.shape, _np.uint8)
            for x, y in bad:
                if not (1 <= x <= f.shape[1] and 1 <= y <= f.shape[0]):
                    raise ValueError(f"bad_pixels: pixel ({x}, {y}) is outside the {f.shape[1]} x {f.shape[0]} frame")
                mask[y - 1, x - 1] = 1
            bad = mask
    elif bad is not None:
        bad = _os.fsdecode(_os.fspath(bad))
    out = _levelkit.calibrate(f, g, _plane(flat, "flat"), _plane(dark, "dark"), _plane(bias, "bias"),
                              float(dark_scale), float(pedestal), bad, None if cfa is None else str(cfa),
                              dt == _np.float32, _jobs(jobs))
    if _is_ccddata(frame):
        return type(frame)(out, unit=frame.unit, meta=frame.meta.copy())
    return out


def read_gain_map(path):
    """The gains of a gain map file (as levelmap writes it), as levelfix reads them.

    Returns a 2-D float64 array in astropy's order, the same shape as the
    flat the map was made from: gains[y, x] is the gain of the flat's
    pixel (x, y). Raises OSError when the file cannot be opened, ValueError
    (with levelfix's message) when it is not a whole gain map.
    """
    return _levelkit.read_gain_map(_os.fsdecode(_os.fspath(path)))
