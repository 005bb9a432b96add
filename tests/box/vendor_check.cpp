// The board's vendor libraries: "absent" runs the calls without them (each
// feature refused, nothing crashes); "present" runs them with the stand-in AAC
// library on LD_LIBRARY_PATH (the calls reach it). The log lines are judged
// by the caller. Exit status 0 when every call answered as expected.
#include "platform/aac_encoder.h"
#include "platform/gb28181.h"
#include "platform/iav.h"
#include "platform/trtc.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  }
}

// One encoder set up and one frame encoded, as the audio encoder does.
void run_aac(bool present) {
  aacenc_config config;
  std::memset(&config, 0, sizeof config);
  int size = aacenc_get_mem_size(2, 48000, 128000, 0);
  expect(present ? size == 4096 : size < 0, "memory size");
  std::vector<uint8_t> memory(4096), input(4096), output(aacenc_max_output);
  config.codec_lib_mem_adr = memory.data();
  config.codec_lib_mem_size = int32_t(memory.size());
  config.enc_rptr = input.data();
  config.enc_wptr = output.data();
  // Called even after a refusal: each call must refuse on its own.
  aacenc_setup(&config);
  expect((config.ErrorStatus == 0) == present, "setup status");
  aacenc_open(&config);
  expect((config.ErrorStatus == 0) == present, "open status");
  config.nBitsInRawDataBlock = 99;
  aacenc_encode(&config);
  expect((config.ErrorStatus == 0) == present, "encode status");
  expect(config.nBitsInRawDataBlock == (present ? 24u : 0u), "encoded bits");
  expect((output[0] == 0x5a) == present, "encoded bytes");
}

}  // namespace

int main(int argc, char** argv) {
  bool present = argc > 1 && std::strcmp(argv[1], "present") == 0;
  run_aac(present);
  run_aac(present);  // a second encoder: the library is opened once, and logged once
  // No image-tuning library here either way: the flow does not start.
  expect(platform::create_img_flow(-1) == -1, "image tuning refused");
  // This build has no binding for TRTC or GB28181: both refuse.
  expect(platform::trtc::Initialize(platform::trtc::init_params{}) != 0, "trtc initialize refused");
  expect(platform::trtc::Create(nullptr) == nullptr, "trtc object refused");
  expect(platform::GB28181_new() == -1, "gb28181 instance refused");
  std::printf("%s\n", failures ? "vendor check failed" : "vendor check passed");
  return failures ? 1 : 0;
}
