// A viewer who comes just after the last one left, while the HTTP-FLV or
// HTTP fMP4 output closes: real muxers and splitters behind a real
// http_stream, the frames and the clients' comings and goings put in the
// order that shows it, and what the newcomer received played in ffprobe.
#include <gtest/gtest.h>

#include <fstream>

#include "outputs/cycle_steps.h"
#include "outputs/muxer_routing.h"
#include "servers/web/http_service.h"
#include "servers/web/http_stream.h"
#include "tests/media/recording_service.h"
#include "tests/outputs/outputs_fixture.h"
#include "tests/outputs/test_frames.h"
#include "tests/support/process.h"

namespace {

class rejoin : public outputs_fixture {
 protected:
  void SetUp() override {
    outputs_fixture::SetUp();
    small_h264_stream0().http_fmp4_uri = "/0.mp4";
    group_cfg().ai_samplerate = 0;  // video only
    install_http_stream(&stream_);
  }
  void TearDown() override {
    install_http_stream(nullptr);
    outputs_fixture::TearDown();
  }

  // The body a connection received after its reply head, saved as a file.
  std::string body_of(conn_id id, const std::string& name) {
    std::string path = root_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    const auto& messages = service_.sent[id];
    for (size_t i = 1; i < messages.size(); ++i) out << messages[i];
    return path;
  }

  recording_service service_;
  http_service routes_;
  http_stream stream_{&routes_, &service_};
};

// The output closes at the first picture it sees without a client. When
// that picture is the last of a picture group and the next client comes
// before the group after it, the next thing the output gets is the
// parameter-set block that opens it again, with no picture in between.
TEST_F(rejoin, a_client_who_comes_as_the_output_closes_gets_a_stream_that_plays) {
  struct row {
    const char* name;
    uint32_t stream_config::*enable;
    void (http_stream::*request)(int, conn_id);
  };
  const row rows[] = {
      {"HTTP-FLV", &stream_config::http_flv_enable, &http_stream::request_flv},
      {"HTTP fMP4", &stream_config::http_fmp4_enable, &http_stream::request_fmp4},
  };
  constexpr int gop = 15;
  const auto frames = make_h264_frames(320, 240, 30, gop, 6 * gop, 900000);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    service_.sent.clear();
    stream_config& s = group_cfg().streams[0];
    s.http_flv_enable = s.http_fmp4_enable = 0;
    s.*r.enable = 1;
    reset_flv_splitters();
    reset_fmp4_splitters();
    muxer_start();
    const conn_id first = 100, next = 102;
    (stream_.*r.request)(0, first);
    int pictures = 0, after_rejoin = 0;
    bool rejoined = false;
    for (const auto& f : frames) {
      bool picture = f.kind != frame_kind_parameter_sets;
      if (picture) ++pictures;
      // The first client leaves before the last picture of the second group.
      if (picture && pictures == 2 * gop) stream_.remove_client(first);
      muxer_write_video(0, codec_id_h264, f.data.data(), f.data.size(), f.kind, f.pts);
      stream_.flv_written();
      if (rejoined && picture) ++after_rejoin;
      if (picture && pictures == 2 * gop) {
        (stream_.*r.request)(0, next);
        rejoined = true;
      }
    }
    muxer_stop();
    stream_.remove_client(next);
    ASSERT_EQ(after_rejoin, 4 * gop);

    std::string out;
    run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                     "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1",
                     body_of(next, "next")},
                    out, 30);
    // Every picture from the group after the rejoin on.
    EXPECT_EQ(out, "codec_name=h264\nwidth=320\nheight=240\nnb_read_frames=" + std::to_string(after_rejoin) + "\n");
  }
}

}  // namespace
