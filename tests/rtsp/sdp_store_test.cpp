// The SDP store keeps media lines only and the DESCRIBE body wraps them.
#include <gtest/gtest.h>

#include <cstring>

#include "servers/rtsp/sdp_store.h"
#include "tests/rtsp/rtsp_fakes.h"

namespace {

// One input for the filter and the exact output expected of it; name is printed when the
// comparison fails, to tell the cases apart.
struct filter_case {
  const char* name;
  const char* text;
  const char* kept;
};

// Each case isolates one rule. In the second, a=tool is dropped because it comes before the m=
// line, while b= and a=control are dropped from inside the section, so being after m= is not
// enough to be kept. A line counts only once its CRLF is there, which is why text ending in bare
// LF yields nothing at all.
TEST(sdp_filter, keeps_media_lines_up_to_the_first_empty_line) {
  const filter_case cases[] = {
      {"four lines", "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n",
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"},
      {"session lines dropped", "o=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "a=tool:libavformat\r\nm=audio 0 RTP/AVP 97\r\nb=AS:128\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
       "a=control:streamid=0\r\n",
       "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"},
      {"stops at empty line", "m=video 0 RTP/AVP 96\r\n\r\na=rtpmap:96 H264/90000\r\n", "m=video 0 RTP/AVP 96\r\n"},
      {"incomplete last line ignored", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000", "m=video 0 RTP/AVP 96\r\n"},
      {"bare LF is not a line end", "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    filter_sdp_media(c.text, out);
    EXPECT_EQ(out, c.kept) << c.name;
  }
}

// The store outlives a single test, so SetUp clears it before each one. The config needs no reset:
// gtest builds a new fixture object per test, so flags set in one test do not reach the next.
class sdp_store_test : public ::testing::Test {
 protected:
  void SetUp() override { clear_sdp_store(); }
  // Stores under follow_on::same; the length is taken with strlen, so text must be NUL-terminated.
  void put(int stream, bool video, bool ts, const char* text) {
    rtsp_store_sdp(stream, video, ts, text, std::strlen(text), follow_on::same);
  }
  fake_config config;
};

const char* video_sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";
const char* audio_sdp = "v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n";

// What the body of a valid stream starts with. It has no closing empty line of its own: with
// nothing stored the body is this plus one CRLF.
const char* session_head =
    "v=0\r\no=- 18467 41 IN IP4 0.0.0.0\r\ns=Unnamed\r\ni=N/A\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
    "a=range:npt=0-\r\n";

// Compares the whole body, so order counts too: video before audio, each section closed by its own
// control line (track1, track2), and one empty line at the very end.
TEST_F(sdp_store_test, describe_body_has_both_tracks_with_their_controls) {
  put(3, true, false, video_sdp);
  put(3, false, false, audio_sdp);
  EXPECT_EQ(build_sdp(3, config.s), std::string(session_head) +
                                        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                        "a=fmtp:96 packetization-mode=1\r\na=control:track1\r\n"
                                        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                                        "a=control:track2\r\n\r\n");
  // Other streams are untouched.
  EXPECT_EQ(build_sdp(4, config.s), std::string(session_head) + "\r\n");
}

// The searched text has the control line directly after the payload 98 line, so it also proves
// that the rtpmap and fmtp lines of the first description are gone. The third text has no m= line
// and must leave 98 in place.
TEST_F(sdp_store_test, later_description_replaces_and_one_without_media_changes_nothing) {
  put(0, true, false, video_sdp);
  put(0, true, false, "v=0\r\nm=video 0 RTP/AVP 98\r\n");
  put(0, true, false, "v=0\r\ns=nothing useful\r\n");
  EXPECT_NE(build_sdp(0, config.s).find("m=video 0 RTP/AVP 98\r\na=control:track1\r\n"), std::string::npos);
}

// With the ts flag set the text passed in does not show up in the section, hence "anything".
TEST_F(sdp_store_test, mpeg_ts_section_is_fixed_and_yields_to_a_stored_video_section) {
  put(1, true, true, "anything");
  EXPECT_NE(build_sdp(1, config.s).find("m=video 9400 RTP/AVP 33\r\na=control:track1\r\n"), std::string::npos);
  put(1, true, false, video_sdp);
  std::string body = build_sdp(1, config.s);
  EXPECT_EQ(body.find("9400"), std::string::npos);
  EXPECT_NE(body.find("H264/90000"), std::string::npos);
}

// The stored MPEG-4 section stays in the store but is left out while g711 is set. Setting g711_mu
// moves the line from payload 8 (PCMA) to 0 (PCMU). These lines end in bare LF up to the control
// line, which ends in CRLF.
TEST_F(sdp_store_test, g711_lines_replace_any_audio_section) {
  put(0, false, false, audio_sdp);
  config.s.g711 = config.s.g711_8k = true;
  std::string body = build_sdp(0, config.s);
  EXPECT_NE(body.find("m=audio 0 RTP/AVP 8\na=rtpmap:8 PCMA/8000/1\na=control:track2\r\n"), std::string::npos);
  EXPECT_EQ(body.find("MPEG4-GENERIC"), std::string::npos);
  config.s.g711_mu = true;
  EXPECT_NE(build_sdp(0, config.s).find("m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000/1\na=control:track2\r\n"),
            std::string::npos);
}

// The number after the slash is udp_ttl, here 16, not a prefix length. The line appears even with
// no media stored.
TEST_F(sdp_store_test, multicast_stream_names_its_group_and_ttl) {
  config.s.streams[2].enable = rtsp_enable_multicast;
  config.s.streams[2].multicast_ip = "239.1.1.1";
  config.s.udp_ttl = 16;
  EXPECT_NE(build_sdp(2, config.s).find("c=IN IP4 239.1.1.1/16\r\n"), std::string::npos);
}

// An invalid stream gives an empty string, without even the session head, unlike a valid stream
// with nothing stored. Stream 0 is checked to show that -1 did not land there.
TEST_F(sdp_store_test, out_of_range_streams_are_ignored) {
  put(9, true, false, video_sdp);
  put(-1, true, false, video_sdp);
  EXPECT_EQ(build_sdp(9, config.s), "");
  EXPECT_EQ(build_sdp(0, config.s), std::string(session_head) + "\r\n");
}

// A DESCRIBE waits until the description carries what the stream sends:
// its pictures, or with audio only its sound.
TEST_F(sdp_store_test, a_description_has_media_once_what_the_stream_sends_is_stored) {
  // The fields video, audio and ts say what is put in the store, audio_only and g711 what the
  // config is set to, and ready is the expected answer.
  struct media_case {
    const char* name;
    bool video, audio, ts;
    bool audio_only, g711;
    bool ready;
  };
  // G.711 lines come from the config, so with audio_only they are enough with nothing stored;
  // without it the description still waits for pictures.
  const media_case cases[] = {
      {"nothing stored", false, false, false, false, false, false},
      {"audio before video", false, true, false, false, false, false},
      {"G.711 lines alone", false, false, false, false, true, false},
      {"video", true, false, false, false, false, true},
      {"MPEG-TS", false, false, true, false, false, true},
      {"audio only, with its audio", false, true, false, true, false, true},
      {"audio only, nothing stored", false, false, false, true, false, false},
      {"audio only, G.711 lines", false, false, false, true, true, true},
  };
  // The MPEG-TS sections outlive clear_sdp_store: that case has a stream of its own.
  const int stream = 6, ts_stream = 7;
  for (const media_case& c : cases) {
    clear_sdp_store();
    int s = c.ts ? ts_stream : stream;
    if (c.video) put(s, true, false, video_sdp);
    if (c.audio) put(s, false, false, audio_sdp);
    if (c.ts) put(s, true, true, "");
    // One config serves all the cases, so both settings are assigned on every pass, false
    // included, or a true would carry over into the next case.
    config.s.audio_only = c.audio_only;
    config.s.g711 = config.s.g711_8k = c.g711;
    EXPECT_EQ(sdp_has_media(s, config.s), c.ready) << c.name;
  }
}

// A trailing slash or a missing last part gives -1, not the nearest stream. No fixture is needed,
// since only the config is read here.
TEST(find_rtsp_stream, matches_the_whole_path_only) {
  fake_config config;
  EXPECT_EQ(find_rtsp_stream("/live/0", config.s), 0);
  EXPECT_EQ(find_rtsp_stream("/live/8", config.s), 8);
  EXPECT_EQ(find_rtsp_stream("/live/0/", config.s), -1);
  EXPECT_EQ(find_rtsp_stream("/live", config.s), -1);
}

}  // namespace
