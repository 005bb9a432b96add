// The forwarders of the muxers' bytes: each reaches the web record and the
// outputs' own paths it belongs to, and the recorder hears the end of data.
#include "core/config/config.h"
#include "outputs/muxer_output_router.h"
#include "outputs/server_sinks.h"
#include "tests/outputs/outputs_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> calls;

void note(const std::string& what, int index, size_t length) {
  calls.push_back(what + ":" + std::to_string(index) + ":" + std::to_string(length));
}

class muxer_output_router : public outputs_fixture {
 protected:
  void SetUp() override {
    outputs_fixture::SetUp();
    calls.clear();
    muxer_output_paths p;
    p.write_ts = [](int st, const uint8_t*, size_t n) { note("muxer_ts", st, n); };
    p.record_ts = [](int st, const uint8_t*, size_t n) { note("record_ts", st, n); };
    p.record_mp4 = [](int st, const uint8_t*, size_t n, int) { note("record_mp4", st, n); };
    install_output_paths(p);
    http_sinks web;
    web.push_ts = [](int st, const uint8_t*, size_t n) { note("http_ts", st, n); };
    web.push_fmp4 = [](int st, const uint8_t*, size_t n, int) { note("http_fmp4", st, n); };
    install_http_sinks(web);
  }
  const uint8_t bytes_[200] = {};
};

TEST_F(muxer_output_router, ts_and_fmp4_reach_the_web_and_the_recorder_of_their_type) {
  box_cfg().file_record_type = 0;
  on_ts_data(0, bytes_, 188);
  on_ts_data(1, nullptr, 0);  // the recorder still hears the end of data
  box_cfg().file_record_type = 9;
  on_fmp4_data(0, bytes_, 50, 1);
  on_ts_data(2, bytes_, 188);
  EXPECT_EQ(calls, (std::vector<std::string>{"http_ts:0:188", "muxer_ts:0:188", "record_ts:0:188", "record_ts:1:0",
                                             "http_fmp4:0:50", "record_mp4:0:50", "http_ts:2:188",
                                             "muxer_ts:2:188"}));
}

}  // namespace
