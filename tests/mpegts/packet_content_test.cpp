// What goes into the PES packets: access unit delimiters and parameter sets,
// AAC framing and gathering, timestamp shift, and the refusals at set-up and
// per packet.
#include <gtest/gtest.h>

#include "outputs/mpegts/ts_format.h"
#include "tests/mpegts/ts_test_util.h"

using namespace tstest;

namespace {

// Muxes small inputs with the own muxer and takes the transport stream apart again to see what
// arrived. walk splits the bytes into packets and pes_units or sections gathers those of one PID,
// so the checks see payloads, timestamps and tables as a receiver would. muxed_frame does this
// round trip for a single video frame. The refusal tests look at the returned error and the logged
// message instead, and the last test looks only at the sizes of the writes.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives one video stream on PID 0x100 with a max_delay of 0.3 s. The result is a plain value, so
// tests change single fields afterwards, such as max_delay, direct_calls or io_buffer.
mux_setup video_setup(AVCodecID codec, std::vector<uint8_t> extradata) {
  mux_setup s;
  s.streams.push_back({AVMEDIA_TYPE_VIDEO, codec, 0x100, std::move(extradata), 0, 0, 0});
  s.max_delay = 300000;
  s.options = {{"time_zone", "23"}};
  return s;
}

// Muxes one frame and returns the elementary bytes of its PES.
std::vector<uint8_t> muxed_frame(const mux_setup& setup, const std::vector<uint8_t>& frame, bool key) {
  // The packet is built from a bare pointer and a length, so frame has to stay alive until mux
  // returns.
  const mux_packet p{0, frame.data(), static_cast<int>(frame.size()), 0, 0, key, false};
  const mux_result out = mux(own_mpegts_format(), setup, {p});
  EXPECT_GE(out.header, 0);
  EXPECT_EQ(out.write, 0);
  const auto units = pes_units(walk(out.bytes), 0x100);
  // ASSERT macros need a function returning void, so this records the failure and returns an empty
  // payload, which matches no expected row.
  if (units.size() != 1) {
    ADD_FAILURE() << units.size() << " PES units";
    return {};
  }
  return units[0].payload;
}

}  // namespace

TEST(ts_packet_content, delimiters_and_parameter_sets) {
  const auto aud264 = hex("00000001 09F0");
  const auto aud265 = hex("00000001 460150");
  const auto sps = hex("00000001 6742C01E DA0280BF");
  const auto pps = hex("00000001 68CE3C80");
  const auto sei = hex("00000001 0605 11 22");
  const auto idr = hex("00000001 65888400 AABBCCDD");
  const auto slice = hex("00000001 419A2211 AABB");
  // Its last byte differs from that of aud264, so the row using it would notice if the muxer put
  // its own delimiter in place of the one supplied.
  const auto aud_first = hex("00000001 0910");
  const auto vps = hex("00000001 40010C01 FFFF");
  const auto hsps = hex("00000001 42010101 60");
  const auto hpps = hex("00000001 4401C172");
  // These two pictures have three-byte start codes while the units above have four-byte ones; the
  // expected payloads keep each form as it came.
  const auto idr_w_radl = hex("000001 2601 AF0911");
  const auto trail = hex("000001 0201 D00911");
  const auto h264_config = cat({sps, pps});
  const auto h265_config = cat({vps, hsps, hpps});
  struct row {
    const char* name;
    AVCodecID codec;
    std::vector<uint8_t> extradata;
    std::vector<uint8_t> frame;
    bool key;
    std::vector<uint8_t> expected;
  };
  // The rows fix the order of what is added: delimiter first, then the configuration, then the
  // frame untouched. With H.264 {sei, idr} becomes {aud264, sps, pps, sei, idr}. A frame that
  // already begins with a delimiter gets nothing at all, even when it is an IDR without SPS and a
  // configuration is available.
  const std::vector<row> rows = {
      {"key picture with its SPS gets only the delimiter", AV_CODEC_ID_H264, h264_config, cat({sps, pps, sei, idr}),
       true, cat({aud264, sps, pps, sei, idr})},
      {"IDR without SPS gets the configuration", AV_CODEC_ID_H264, h264_config, cat({sei, idr}), true,
       cat({aud264, sps, pps, sei, idr})},
      {"IDR without SPS and without configuration", AV_CODEC_ID_H264, {}, idr, true, cat({aud264, idr})},
      {"configuration not in Annex B form is not inserted", AV_CODEC_ID_H264, hex("01 42C01E FFE1 0008"), idr, true,
       cat({aud264, idr})},
      {"delta picture", AV_CODEC_ID_H264, h264_config, slice, false, cat({aud264, slice})},
      {"picture with a delimiter is unchanged", AV_CODEC_ID_H264, h264_config, cat({aud_first, idr}), true,
       cat({aud_first, idr})},
      {"H.265 IRAP without VPS gets the configuration", AV_CODEC_ID_HEVC, h265_config, idr_w_radl, true,
       cat({aud265, vps, hsps, hpps, idr_w_radl})},
      {"H.265 key picture with its VPS", AV_CODEC_ID_HEVC, h265_config, cat({vps, hsps, hpps, idr_w_radl}), true,
       cat({aud265, vps, hsps, hpps, idr_w_radl})},
      {"H.265 trailing picture", AV_CODEC_ID_HEVC, h265_config, trail, false, cat({aud265, trail})},
      {"H.265 picture with a delimiter", AV_CODEC_ID_HEVC, {}, cat({hex("00000001 46 01 10"), trail}), false,
       cat({hex("00000001 46 01 10"), trail})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a muxer run of its own, so no row depends on what an earlier one wrote.
    EXPECT_EQ(muxed_frame(video_setup(r.codec, r.extradata), r.frame, r.key), r.expected);
  }
}

TEST(ts_packet_content, aac_frames_are_gathered_up_to_the_payload_size) {
  // ADTS frames of 400 bytes, 1024 samples at 48 kHz each.
  std::vector<uint8_t> frame(400, 0x21);
  // A seven-byte ADTS header laid over the start of the frame. Its length field also says 400
  // (0x32 * 8), so a different frame size needs a different header.
  const auto header = hex("FFF1 4C80 321F FC");
  std::copy(header.begin(), header.end(), frame.begin());
  std::vector<mux_packet> packets;
  // At 90 kHz one frame lasts 1024 * 90000 / 48000 = 1920 ticks. All nine packets can share one
  // buffer because only their timestamps matter here.
  for (int i = 0; i < 9; ++i) packets.push_back({0, frame.data(), 400, i * 1920LL, i * 1920LL, true, false});
  mux_setup s;
  // No extradata is needed, as the frames already carry ADTS headers.
  s.streams.push_back({AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, 0x101, {}, 48000, 2, 1024});
  s.max_delay = 300000;
  s.options = {{"time_zone", "23"}};
  const mux_result out = mux(own_mpegts_format(), s, packets);
  const auto units = pes_units(walk(out.bytes), 0x101);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].payload.size(), 7u * 400);  // an eighth frame would pass 2930 bytes
  // The two frames left over when the packets run out.
  EXPECT_EQ(units[1].payload.size(), 2u * 400);
  EXPECT_EQ(units[0].stream_id, 0xC0);
  // The PES length counts what follows the length field: 3 bytes of flags and header length, 5
  // bytes of PTS and the payload, 2808 in all. No DTS is written because it equals the PTS.
  EXPECT_EQ(units[0].declared_length, 7 * 400 + 5 + 3);
  // A unit carries the timestamp of its first frame, so the second starts seven frames, or 13440
  // ticks, after the first.
  EXPECT_EQ(units[1].pts - units[0].pts, 7 * 1920);
}

TEST(ts_packet_content, raw_aac_is_framed_as_adts) {
  const auto& frames = aac_frames();
  ASSERT_FALSE(frames.empty());
  mux_setup s;
  // Raw frames have no header of their own, so the stream's AAC configuration is passed along for
  // the muxer to build one from.
  s.streams.push_back({AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, 0x101, aac_config(), 48000, 2, 1024});
  s.max_delay = 300000;
  const mux_packet p{0, frames[5].data.data(), static_cast<int>(frames[5].data.size()), 0, 0, true, false};
  const mux_result out = mux(own_mpegts_format(), s, {p});
  const auto units = pes_units(walk(out.bytes), 0x101);
  ASSERT_EQ(units.size(), 1u);
  // The extra 7 bytes are an ADTS header without a CRC.
  ASSERT_EQ(units[0].payload.size(), frames[5].data.size() + 7);
  EXPECT_EQ(units[0].payload[0], 0xFF);
  // The sync word is 12 bits long, so only the upper half of the second byte belongs to it; the
  // lower half holds other header fields.
  EXPECT_EQ(units[0].payload[1] & 0xF0, 0xF0);
  EXPECT_TRUE(std::equal(frames[5].data.begin(), frames[5].data.end(), units[0].payload.begin() + 7));
}

TEST(ts_packet_content, timestamps_are_shifted_by_twice_the_delay) {
  const auto& v = h264_frames();
  const mux_packet p{0, v[0].data.data(), static_cast<int>(v[0].data.size()), 1000, 1000, true, false};
  // max_delay is in microseconds and timestamps are in 90 kHz ticks: 0.3 s is 27000 ticks, twice
  // that is 54000, and the packet's own 1000 comes on top. With no delay the 1000 passes through
  // unchanged.
  for (const auto& c : {std::make_pair(300000, 54000 + 1000), std::make_pair(0, 1000)}) {
    mux_setup s = video_setup(AV_CODEC_ID_H264, {});
    s.max_delay = c.first;
    const auto units = pes_units(walk(mux(own_mpegts_format(), s, {p}).bytes), 0x100);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].pts, c.second) << "max_delay " << c.first;
    EXPECT_EQ(units[0].declared_length, 0) << "video PES length is omitted";
  }
}

TEST(ts_packet_content, bad_packets_are_refused) {
  const auto& v = h264_frames();
  // A four-byte length of 16 followed by 16 bytes of picture, with no start code anywhere.
  const std::vector<uint8_t> avcc = hex("00000010 65888400 AABBCCDD 00112233 44556677");
  struct row {
    const char* name;
    mux_packet packet;
    const char* message;
  };
  const std::vector<row> rows = {
      {"first packet without dts", {0, v[0].data.data(), static_cast<int>(v[0].data.size()), 0, 0, true, true},
       "first pts and dts value must be set"},
      {"length-prefixed H.264", {0, avcc.data(), static_cast<int>(avcc.size()), 0, 0, true, false},
       "H.264 bitstream malformed, no startcode found"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Has to exist before mux runs to catch its messages, and is created anew for each row so that
    // an earlier row's text cannot satisfy the search.
    log_capture log;
    mux_setup s = video_setup(AV_CODEC_ID_H264, {});
    s.direct_calls = true;  // libavformat would fill in a missing dts itself
    const mux_result out = mux(own_mpegts_format(), s, {r.packet});
    EXPECT_EQ(out.write, AVERROR_INVALIDDATA);
    EXPECT_NE(log.text().find(r.message), std::string::npos) << log.text();
  }
}

TEST(ts_packet_content, set_up_refuses_bad_pids_and_names) {
  struct row {
    const char* name;
    std::vector<int> ids;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::pair<std::string, std::string>> metadata;
    const char* message;
  };
  // 0x1000 collides without any option because 4096 is the default PMT PID. 8191 is the PID of
  // null packets, so 8190 is the highest one accepted. A name of 256 bytes is one more than an
  // 8-bit length can express.
  const std::vector<row> rows = {
      {"duplicate PIDs", {0x100, 0x100}, {}, {}, "Duplicate stream id 256"},
      {"PID equal to the PMT PID", {0x1000}, {}, {}, "PID 4096 cannot be both elementary and PMT PID"},
      {"PID out of range", {8191}, {}, {}, "Invalid stream id 8191, must be less than 8191"},
      {"provider name too long", {0x100}, {}, {{"service_provider", std::string(300, 'p')}},
       "Too long service or provider name"},
      {"service name too long", {0x100}, {}, {{"service_name", std::string(256, 'n')}},
       "Too long service or provider name"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    mux_setup s;
    for (int id : r.ids) s.streams.push_back({AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, id, {}, 0, 0, 0});
    s.options = r.options;
    s.metadata = r.metadata;
    log_capture log;
    // No packets are passed, so the refusal has to come from writing the header.
    const mux_result out = mux(own_mpegts_format(), s, {});
    EXPECT_EQ(out.header, AVERROR(EINVAL));
    EXPECT_NE(log.text().find(r.message), std::string::npos) << log.text();
  }
  // Stream ids up to 15 take PIDs from "mpegts_start_pid".
  mux_setup s;
  s.streams.push_back({AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 0, {}, 0, 0, 0});
  // Id 3 shows that PIDs follow the stream's position and not its id: the second stream gets
  // 0x301, not 0x303.
  s.streams.push_back({AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP2, 3, {}, 48000, 2, 1152});
  s.options = {{"mpegts_start_pid", "0x300"}};
  const auto pmt = sections(walk(mux(own_mpegts_format(), s, av_packets(1, false)).bytes), 0x1000);
  ASSERT_FALSE(pmt.empty());
  // Skips the 8 bytes of section header and the 4 of CRC. What remains is the PCR PID, an empty
  // program info, then type and PID of each stream. The top three bits of a PID field are reserved
  // and set, so 0x300 appears as E300.
  EXPECT_EQ(std::vector<uint8_t>(pmt[0].begin() + 8, pmt[0].end() - 4), hex("E300 F000 1B E300 F000 03 E301 F000"));
}

TEST(ts_packet_content, writes_come_in_whole_chunks) {
  // ts_once packets per write: the output's buffer is ts_once x 188 bytes.
  // libavformat flushes after every frame unless flush_packets is 0; either
  // way a write is whole packets and never more than the chunk.
  for (int flush_packets : {-1, 0}) {
    for (int ts_once : {1, 7, 10, 43}) {
      SCOPED_TRACE(std::to_string(ts_once) + " packets, flush_packets " + std::to_string(flush_packets));
      mux_setup s = video_setup(AV_CODEC_ID_H264, {});
      // Room for exactly ts_once packets; with 7 that is 1316 bytes.
      s.io_buffer = ts_once * 188;
      s.flush_packets = flush_packets;
      const mux_result out = mux(own_mpegts_format(), s, av_packets(25, true));
      // Without any write the loop below would check nothing and pass.
      ASSERT_FALSE(out.chunks.empty());
      for (size_t i = 0; i < out.chunks.size(); ++i) {
        const int n = out.chunks[i];
        EXPECT_EQ(n % 188, 0);
        EXPECT_LE(n, ts_once * 188);
        // With flushing off, a write happens only when the buffer is full, so just the last one
        // may be shorter. With -1 the flush after a frame can send a partly filled buffer, and
        // only the two checks above apply.
        if (flush_packets == 0 && i + 1 < out.chunks.size()) {
          EXPECT_EQ(n, ts_once * 188) << i;
        }
      }
    }
  }
}
