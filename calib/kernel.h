// The one correction formula, for every caller that corrects pixels:
// calib_row's kernels, levelfix's streamed path and levelbatch. Internal:
// C++ inline, so that each loop that uses it vectorises.
#ifndef LEVELKIT_CALIB_KERNEL_H
#define LEVELKIT_CALIB_KERNEL_H

#include <cstdint>

namespace calib {

// (v - B - k (D - B)) g, before the pedestal: in this order, in double, so
// that a plain reference written the same way gives the same bits.
inline double dark_term(double v, double bias, double dark, double k) { return (v - bias) - k * (dark - bias); }

// A 16-bit result: clamped to 0..65535 and truncated; not a number gives 0.
// Written as the processor's max and min (the second operand where the
// first is not a number), so that loops of it need no branch and vectorise.
inline uint16_t to_u16(double x)
{
    x = x > 0 ? x : 0;
    x = x < 65535 ? x : 65535;
    return static_cast<uint16_t>(static_cast<int>(x));
}

// levelfix's correction: v * gain as a 16-bit result.
inline uint16_t corrected(unsigned v, double gain) { return to_u16(v * gain); }

// A 16-bit master dark subtracted from a 16-bit value and clamped at 0,
// as levelbatch's -d has it: for every gain of 0 or more (or not a number)
// the same result as the formula with k = 1, no bias and no pedestal, in
// integers.
inline unsigned less_dark(unsigned v, unsigned dark) { return v > dark ? v - dark : 0; }

// The gain a flat pixel of value v gets from the flat's mean: 1 for 0
// (a pixel that saw no light is left as it is), else mean / v.
inline double flat_gain(double mean, double v) { return v == 0 || v != v ? 1.0 : mean / v; }

}  // namespace calib

#endif
