// Nearest-previous-sample rate converter: repeats or skips whole units (a
// stereo frame or a mono sample) driven by a phase accumulator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct rate_converter {
  int input_rate = 48000;
  int output_rate = 48000;   // current; nudged by the timestamp smoother
  int nominal_rate = 48000;  // as set up
  uint32_t last_unit = 0;
  int phase = 48000;
};

// A rate of 0 (or below) means 48000.
void rate_converter_init(rate_converter& c, int input_rate, int output_rate);

// Most units that converting n input units can produce at the current rate
// (units still due from the last call included).
size_t rate_converter_max_output(const rate_converter& c, size_t n);

// Converts n input units, appending what is produced to out. Unit is uint32_t
// (stereo 16-bit frames) or int16_t (mono samples).
template <typename Unit>
void rate_convert(rate_converter& c, const Unit* in, size_t n, std::vector<Unit>& out) {
  size_t taken = 0;
  while (taken < n) {
    if (c.phase < c.output_rate) {
      out.push_back(Unit(c.last_unit));
      c.phase += c.input_rate;
    } else {
      c.last_unit = uint32_t(in[taken++]);
      c.phase -= c.output_rate;
    }
  }
}
