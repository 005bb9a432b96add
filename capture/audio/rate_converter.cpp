/*
 * Sets up the phase accumulator and bounds what one conversion can append, so callers can reserve
 * room first.
 */
#include "capture/audio/rate_converter.h"

void rate_converter_init(rate_converter& c, int input_rate, int output_rate) {
  c.input_rate = input_rate > 0 ? input_rate : 48000;
  c.output_rate = output_rate > 0 ? output_rate : 48000;
  c.nominal_rate = c.output_rate;
  c.last_unit = 0;
  // Starting full makes rate_convert take an input unit before emitting, so the zero in last_unit
  // never goes out.
  c.phase = c.output_rate;
}

size_t rate_converter_max_output(const rate_converter& c, size_t n) {
  int64_t in = c.input_rate > 0 ? c.input_rate : 1;
  int64_t due = c.phase < c.output_rate ? (int64_t(c.output_rate) - c.phase + in - 1) / in : 0;
  return size_t(due) + size_t((int64_t(n) * c.output_rate + in - 1) / in) + 1;
}
