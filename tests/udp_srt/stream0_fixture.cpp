// Stream 0 through the output manager with the own TS muxer.
#include "tests/udp_srt/stream0_fixture.h"

#include <chrono>
#include <thread>

#include "outputs/cycle_steps.h"
#include "outputs/muxer_params.h"
#include "outputs/muxer_routing.h"
#include "outputs/publish/udp_sender.h"
#include "outputs/publish/udp_sender_streams.h"
#include "outputs/server_sinks.h"
#include "tests/outputs/test_frames.h"
#include "tests/support/process.h"

// Puts a known stream 0 configuration into the global box and group settings, pushes generated
// H.264 pictures through the muxer, and checks with ffprobe what came out. A test may still change
// the settings after SetUp, but before the cycle starts. TearDown puts the globals and the frame
// sink back for the next test. Bytes a test has received go through save to get a path, then
// probe, then expect_programme, whose literals repeat the values set here, so change both
// together.
void stream0_outputs::SetUp() {
  host_fixture::SetUp();
  // Copied before the next call installs other sinks, since TearDown needs the earlier one.
  saved_ = *current_frame_sink(frame_sink_place::outputs);
  install_output_sinks();  // muxer_start installs them only once per process
  box_cfg() = box_config{};
  group_cfg() = group_config{};
  box_config& b = box_cfg();
  b.ts_once = 7;
  b.rtp_multicast = 0;
  b.udp_ttl = 1;
  b.udp_sock_buf_size = 1 << 20;
  group_config& g = group_cfg();
  g.aenc_codec = 0;
  g.aenc_samplerate = 48000;
  g.aenc_bitrate = 64000;
  g.ai_samplerate = 0;  // video only
  stream_config& s = g.streams[0];
  s.venc_codec = codec_id_h264;
  s.venc_width = 320;
  s.venc_height = 240;
  s.venc_framerate = 30;
  s.venc_bitrate = 300;
  s.venc_srt_latency = 120;
  s.ts_video_pid = 0x101;
  s.ts_audio_pid = 0x102;
  s.venc_ts_pmt_start_pid = 0x1000;
  s.venc_ts_start_pid = 0x100;
  s.venc_ts_service_id = 7;
  s.venc_ts_transport_stream_id = 1;
  s.venc_ts_original_network_id = 1;
  s.venc_ts_service_name = "Hall camera";
  s.venc_ts_service_provider = "Varn";
  s.http_ts_enable = 1;
}

void stream0_outputs::TearDown() {
  install_frame_sink(frame_sink_place::outputs, saved_);
  install_server_sinks(server_sinks{});
  box_cfg() = box_config{};
  group_cfg() = group_config{};
  host_fixture::TearDown();
}

void stream0_outputs::feed(int seconds, bool real_time) {
  auto start = std::chrono::steady_clock::now();
  int n = 0;
  for (const auto& f : make_h264_frames(320, 240, 30, 15, 30 * seconds, 900000)) {
    // Each deadline counts from start, so one late wake-up does not delay the pictures after it:
    // picture 45 is due at 45 * 1000000 / 30 = 1500000 µs. The product needs 64 bits from picture
    // 2148 on.
    if (real_time) std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(n++) * 1000000 / 30));
    muxer_write_video(0, codec_id_h264, f.data.data(), f.data.size(), f.kind, f.pts);
  }
}

void stream0_outputs::run_cycle(int seconds, bool real_time) {
  reset_flv_splitters();
  reset_fmp4_splitters();
  reset_hls_segment_buffers();
  muxer_start();
  feed(seconds, real_time);
  // At most 3000 waits of 10 ms, about 30 s; after that the cycle stops even if datagrams are
  // still queued.
  for (int i = 0; i < 3000 && stream_udp_sender(0).queued() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  muxer_stop();
}

std::string stream0_outputs::save(const std::string& name, const std::vector<uint8_t>& data) {
  std::string path = root_ + "/" + name;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
  return path;
}

std::string stream0_outputs::probe(const std::string& input, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (const char* a : {"-show_programs", "-show_entries",
                        "program=program_id,pmt_pid,pcr_pid:program_tags:stream=id,codec_name,width", "-of", "flat"})
    argv.push_back(a);
  argv.push_back(input);
  std::string out;
  // A fatal ASSERT would need a void function, so a failed run is recorded and whatever was
  // captured is still returned.
  EXPECT_EQ(run_and_capture(argv, out, 30), 0) << out;
  return out;
}

void stream0_outputs::expect_programme(const std::string& probe) {
  EXPECT_NE(probe.find("program.0.program_id=7\n"), std::string::npos) << probe;
  // ffprobe prints these PIDs in decimal: 4096 is 0x1000 and 257 is 0x101, the video PID. The
  // newline in the pattern keeps a longer number from matching.
  EXPECT_NE(probe.find("program.0.pmt_pid=4096\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("program.0.pcr_pid=257\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("tags.service_name=\"Hall camera\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("tags.service_provider=\"Varn\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("stream.0.codec_name=\"h264\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("stream.0.id=\"0x101\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("stream.0.width=320"), std::string::npos) << probe;
}
