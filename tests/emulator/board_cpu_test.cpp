// The CPU the emulated board's calls spend on a program thread is counted as
// the board's, and nothing of the program's own work around them is: the
// bench leaves the count out of the program's figures, so an over-count
// would flatter the program.
#include "platform/aac_encoder.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board_cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// The program's own work between calls.
double own_work() {
  volatile double x = 0;
  for (int i = 0; i < 2000000; ++i) x = x + std::sqrt(double(i));
  return x;
}

uint64_t reported_ns() {
  std::string reply = emu::control("cpu");
  size_t at = reply.find("board_calls_ns=");
  return at == std::string::npos ? 0 : std::strtoull(reply.c_str() + at + 15, nullptr, 10);
}

TEST(board_cpu, library_calls_count_and_the_work_between_them_does_not) {
  std::vector<uint8_t> memory(4096), out(aacenc_max_output);
  std::vector<int16_t> in(2 * 1024);
  for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(8000 * std::sin(double(i) / 7));
  aacenc_config c{};
  c.sample_rate = 48000;
  c.src_numCh = 2;
  c.bitRate = 128000;
  c.ffType = 't';
  c.codec_lib_mem_adr = memory.data();
  c.codec_lib_mem_size = aacenc_get_mem_size(2, 48000, 128000, 0);
  aacenc_setup(&c);
  aacenc_open(&c);
  ASSERT_EQ(c.ErrorStatus, 0u);
  c.enc_rptr = reinterpret_cast<uint8_t*>(in.data());
  c.enc_wptr = out.data();

  uint64_t counted_before = reported_ns();
  int64_t thread_before = emu::thread_cpu_ns();
  int64_t own_ns = 0;
  for (int frame = 0; frame < 100; ++frame) {
    aacenc_encode(&c);
    ASSERT_EQ(c.ErrorStatus, 0u);
    int64_t t = emu::thread_cpu_ns();
    own_work();
    own_ns += emu::thread_cpu_ns() - t;
  }
  int64_t thread_ns = emu::thread_cpu_ns() - thread_before;
  uint64_t counted = reported_ns() - counted_before;
  EXPECT_GT(counted, 0u);
  EXPECT_LE(int64_t(counted), thread_ns - own_ns) << "own work counted as the board's";
}

TEST(board_cpu, a_call_inside_a_call_counts_once) {
  uint64_t before = emu::board_cpu_ns();
  int64_t thread_before = emu::thread_cpu_ns();
  {
    emu::board_cpu_scope outer;
    own_work();
    {
      emu::board_cpu_scope inner;
      own_work();
    }
  }
  int64_t thread_ns = emu::thread_cpu_ns() - thread_before;
  uint64_t counted = emu::board_cpu_ns() - before;
  EXPECT_GT(counted, 0u);
  EXPECT_LE(int64_t(counted), thread_ns);
}

}  // namespace
