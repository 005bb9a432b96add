// With the time-and-date table off, the own muxer writes the same bytes as
// libavformat's "mpegts" muxer for the option sets the outputs use.
#include <gtest/gtest.h>

#include <algorithm>

#include "outputs/mpegts/ts_format.h"
#include "tests/mpegts/ts_test_util.h"

using namespace tstest;

namespace {

// Feeds identical packets to libavformat's muxer and to the one from own_mpegts_format(), then
// compares what they write. One table varies the muxer options over H.264 and AAC, with setup_for
// turning each row into a mux_setup; the other varies codecs, flags and the output name over
// streams from encoded(). In both tests the "time_zone" option goes to the own muxer alone, so a
// setup passed to libavformat must not contain it.
struct equivalence_case {
  const char* name;
  bool audio;
  // In microseconds, as in AVFormatContext: 300000 is 0.3 s.
  int64_t max_delay;
  std::vector<std::pair<std::string, std::string>> options;
  // Comes last with a default so that most rows can leave it out; the audio-only rows set it to
  // false.
  bool video = true;
};

// Video is pushed first, so it is stream 0 and audio is stream 1. Without video the audio moves up
// to index 0 but keeps PID 0x101, and the packets have to be renumbered to match.
mux_setup setup_for(const equivalence_case& c) {
  mux_setup s;
  if (c.video) s.streams.push_back({AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 0x100, {}, 0, 0, 0});
  if (c.audio) s.streams.push_back({AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, 0x101, aac_config(), 48000, 2, 1024});
  s.options = c.options;
  s.max_delay = c.max_delay;
  s.metadata = {{"service_name", "Camera 1"}, {"service_provider", "Varn"}};
  return s;
}

}  // namespace

TEST(ts_muxer_output, matches_libavformat_mpegts_byte_for_byte) {
  const std::vector<equivalence_case> cases = {
      {"defaults, video only", false, -1, {}},
      {"ts output, variable rate", true, 300000,
       {{"mpegts_transport_stream_id", "7"}, {"mpegts_pmt_start_pid", "4096"}, {"mpegts_start_pid", "256"},
        {"tables_version", "3"}, {"mpegts_original_network_id", "65281"}, {"mpegts_service_id", "9"}}},
      {"ts output, fixed rate", true, 2000000, {{"muxrate", "4000000"}, {"pcr_period", "2"}}},
      {"fixed rate, low", false, 2000000, {{"muxrate", "1000000"}, {"pcr_period", "5"}}},
      {"system B, discontinuity, tables at frames", true, 300000,
       {{"mpegts_flags", "system_b+initial_discontinuity+pat_pmt_at_frames"}}},
      {"resend headers and NIT", true, 300000, {{"mpegts_flags", "resend_headers+nit"}}},
      {"explicit PCR period, small PES", true, 300000, {{"pcr_period", "30"}, {"pes_payload_size", "500"}}},
      {"copyts", true, 300000, {{"mpegts_copyts", "1"}, {"omit_video_pes_length", "0"}}},
      {"audio only, PCR on the audio PID", true, 300000, {}, false},
      {"audio only, fixed rate", true, 2000000, {{"muxrate", "500000"}}, false},
      // Tables due on every packet, and tables falling due inside a picture
      // at a fixed rate: the schedule must fire at the same packet as theirs.
      {"zero table periods", true, 300000, {{"pat_period", "0"}, {"sdt_period", "0"}}},
      {"fixed rate, tables inside pictures", true, 2000000,
       {{"muxrate", "1000000"}, {"pat_period", "0.002"}, {"sdt_period", "0.005"}}},
  };
  ASSERT_FALSE(h264_frames().empty());
  const AVOutputFormat* theirs = av_guess_format("mpegts", nullptr, nullptr);
  ASSERT_NE(theirs, nullptr);
  // If the lookup by name returned the own format, each case would compare the muxer with itself
  // and pass without proving anything.
  ASSERT_NE(theirs, own_mpegts_format());
  for (const equivalence_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = av_packets(50, c.audio);
    if (!c.video) {
      packets.erase(std::remove_if(packets.begin(), packets.end(), [](const mux_packet& p) { return p.stream == 0; }),
                    packets.end());
      // What is left is audio numbered for a two-stream setup; setup_for made audio the only
      // stream here, so its index has to be 0.
      for (mux_packet& p : packets) p.stream = 0;
    }
    mux_setup ref_setup = setup_for(c);
    mux_setup own_setup = setup_for(c);
    own_setup.options.push_back({"time_zone", "23"});
    const mux_result ref = mux(theirs, ref_setup, packets);
    const mux_result own = mux(own_mpegts_format(), own_setup, packets);
    ASSERT_GE(ref.header, 0);
    ASSERT_GE(own.header, 0);
    EXPECT_EQ(own.write, 0);
    // Two empty or nearly empty outputs would also be equal, so the reference must hold more than
    // 50 packets' worth of bytes (9400).
    ASSERT_GT(ref.bytes.size(), 50u * 188);
    // Fatal on purpose: the loop below indexes both buffers by the length of the own one.
    ASSERT_EQ(own.bytes.size(), ref.bytes.size());
    size_t first_diff = own.bytes.size();
    for (size_t i = 0; i < own.bytes.size(); ++i)
      if (own.bytes[i] != ref.bytes[i]) {
        first_diff = i;
        break;
      }
    // first_diff keeps the full size when no byte differs. A difference at byte 400 would be
    // reported as packet 2, since 400 / 188 = 2.
    EXPECT_EQ(first_diff, own.bytes.size()) << "first differing byte in packet " << first_diff / 188;
    // Equal bytes could still be cut into writes differently, so the write sizes are compared as
    // well.
    EXPECT_EQ(own.chunks, ref.chunks);
  }
}

TEST(ts_muxer_output, matches_libavformat_for_other_codecs) {
  struct codec_case {
    const char* video_encoder;
    AVCodecID video;
    const char* audio_encoder;
    AVCodecID audio;
    const char* flags;
    const char* url = "";
    // The M2TS rows replace these ids with 0 and 0 or 0 and 1, which leaves the choice of PIDs to
    // the muxer.
    int video_id = 0x100;
    int audio_id = 0x101;
  };
  const codec_case cases[] = {
      // M2TS by file name: 192-byte packets, Blu-ray PIDs, PMT and AC-3 layout.
      {"libx264", AV_CODEC_ID_H264, "ac3", AV_CODEC_ID_AC3, "0", "movie.m2ts", 0, 0},
      {"hevc", AV_CODEC_ID_HEVC, "aac", AV_CODEC_ID_AAC, "0", "movie.m2ts", 0, 1},
      {"hevc", AV_CODEC_ID_HEVC, "mp2", AV_CODEC_ID_MP2, "0"},
      {"hevc", AV_CODEC_ID_HEVC, "aac", AV_CODEC_ID_AAC, "system_b"},
      {"libx264", AV_CODEC_ID_H264, "ac3", AV_CODEC_ID_AC3, "0"},
      {"libx264", AV_CODEC_ID_H264, "ac3", AV_CODEC_ID_AC3, "system_b"},
      {"libx264", AV_CODEC_ID_H264, "libopus", AV_CODEC_ID_OPUS, "0"},
      {"mjpeg", AV_CODEC_ID_MJPEG, "aac", AV_CODEC_ID_AAC, "latm"},
  };
  const AVOutputFormat* theirs = av_guess_format("mpegts", nullptr, nullptr);
  for (const codec_case& c : cases) {
    SCOPED_TRACE(std::string(c.video_encoder) + " + " + c.audio_encoder + ", flags " + c.flags + " " + c.url);
    const encoded_stream& v = encoded(c.video_encoder);
    const encoded_stream& a = encoded(c.audio_encoder);
    // A missing encoder fails the test instead of skipping the row quietly, and the remaining rows
    // still run.
    if (v.frames.empty() || a.frames.empty()) {
      ADD_FAILURE() << "encoder missing";
      continue;
    }
    mux_setup s;
    s.streams.push_back({AVMEDIA_TYPE_VIDEO, c.video, c.video_id, v.extradata, 0, 0, 0});
    s.streams.push_back(
        {AVMEDIA_TYPE_AUDIO, c.audio, c.audio_id, a.extradata, 48000, 2, a.frame_size, a.initial_padding});
    s.url = c.url;
    s.max_delay = 300000;
    s.options = {{"mpegts_flags", c.flags}};
    const auto packets = interleave(v.frames, v.frames.size(), &a.frames);
    const mux_result ref = mux(theirs, s, packets);
    // One setup serves both runs here, so this option may only be added after the reference run.
    s.options.push_back({"time_zone", "23"});
    const mux_result own = mux(own_mpegts_format(), s, packets);
    ASSERT_GE(ref.header, 0);
    ASSERT_GE(own.header, 0);
    EXPECT_EQ(own.write, ref.write);
    ASSERT_GT(ref.bytes.size(), 50u * 188);
    // Compared as a bool so that a failure prints the two sizes and not the whole buffers.
    EXPECT_TRUE(own.bytes == ref.bytes) << own.bytes.size() << " vs " << ref.bytes.size() << " bytes";
  }
}
