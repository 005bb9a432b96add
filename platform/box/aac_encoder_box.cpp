// The AAC encoder on the board: the SoC vendor's library, opened when the
// first encoder is set up. Without it every AAC encoder is refused (a negative
// memory size, a non-zero error status) and the rest of the audio goes on.
#include "platform/aac_encoder.h"

#include "platform/box/vendor_library.h"

namespace {

const char* const library = ENCODERD_VENDOR_AAC_LIBRARY;
const char* const feature = "aac";

// Error status of every call when the library is missing.
constexpr uint32_t status_not_available = 0xffffffffu;

using get_mem_size_fn = int(int, uint32_t, uint32_t, int);
using record_fn = void(aacenc_config*);

template <typename F>
F* function(const char* name) {
  return platform::vendor_function<F>(library, feature, name);
}

// Calls the library's function, or refuses the record when there is none.
void call_or_refuse(record_fn* call, aacenc_config* config) {
  if (call) return call(config);
  config->ErrorStatus = status_not_available;
  config->nBitsInRawDataBlock = 0;
}

}  // namespace

int aacenc_get_mem_size(int channels, uint32_t sample_rate, uint32_t bit_rate, int encode_mode) {
  static get_mem_size_fn* const call = function<get_mem_size_fn>("aacenc_get_mem_size");
  return call ? call(channels, sample_rate, bit_rate, encode_mode) : -1;
}

void aacenc_setup(aacenc_config* config) {
  static record_fn* const call = function<record_fn>("aacenc_setup");
  call_or_refuse(call, config);
}

void aacenc_open(aacenc_config* config) {
  static record_fn* const call = function<record_fn>("aacenc_open");
  call_or_refuse(call, config);
}

void aacenc_encode(aacenc_config* config) {
  static record_fn* const call = function<record_fn>("aacenc_encode");
  call_or_refuse(call, config);
}
