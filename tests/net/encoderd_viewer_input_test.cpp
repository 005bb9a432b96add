// encoderd streaming to viewers that send something after their request (a
// stray line end, a byte): each keeps its stream as long as one that sends
// nothing, well past the time a request head may take, and gives way to a
// newcomer from another address as one that sends nothing does; RTSP players
// over UDP likewise. Line ends alone keep no connection from its idle limit.
#include "tests/net/encoderd_run.h"
#include "tests/net/small_table.h"
#include "tests/net/net_test_util.h"
#include "tests/rtsp/raw_rtsp_client.h"
#include "tests/rtsp/udp_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(encoderd_viewer_input, viewers_that_send_bytes_after_their_request_keep_playing) {
  encoderd_run box;
  ASSERT_TRUE(box.start("g0_s0_http_ts_enable:1\n")) << box.proc.output();
  std::string body;
  for (int i = 0; i < 80 && (curl_get(box.url("/0.ts"), body, 1) != 200 || body.empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_FALSE(body.empty()) << box.proc.output();

  struct viewer {
    const char* what;
    std::string after_request;  // sent 2 s after the request
    int fd = -1;
    size_t bytes = 0;
    bool open = true;
  };
  std::vector<viewer> viewers = {
      {"one that sends nothing", ""},
      {"one that sends a line end", "\r\n"},
      {"one that sends a byte", "x"},
      {"one that sends a request behind it", "GET /get_version HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  for (viewer& v : viewers) {
    v.fd = loopback_connect_from("127.0.0.1", box.http_port, true);
    ASSERT_GE(v.fd, 0);
    write_all(v.fd, "GET /0.ts HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  // Beside them a keep-alive client that asked once and since sends a line
  // end every 20 s, and nothing else.
  viewer dripper{"one that sends line ends alone after its request", "\r\n"};
  dripper.fd = loopback_connect_from("127.0.0.1", box.http_port, true);
  ASSERT_GE(dripper.fd, 0);
  write_all(dripper.fd, "GET /get_version HTTP/1.1\r\nHost: a\r\n\r\n");
  int drips = 0;
  // Past the time a request head may take, several times over, and past
  // the idle limit.
  const auto start = std::chrono::steady_clock::now();
  bool sent = false;
  std::vector<size_t> at_60s(viewers.size(), 0);
  bool counted_60s = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(70)) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!sent && elapsed >= std::chrono::seconds(2)) {
      for (viewer& v : viewers)
        if (!v.after_request.empty()) write_all(v.fd, v.after_request);
      sent = true;
    }
    if (dripper.open && elapsed >= std::chrono::seconds(2 + 20 * drips)) {
      write_all(dripper.fd, dripper.after_request);
      ++drips;
    }
    for (viewer& v : viewers)
      if (v.open) v.open = drain(v.fd, v.bytes);
    if (dripper.open) dripper.open = drain(dripper.fd, dripper.bytes);
    if (!counted_60s && elapsed >= std::chrono::seconds(60)) {
      for (size_t i = 0; i < viewers.size(); ++i) at_60s[i] = viewers[i].bytes;
      counted_60s = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (size_t i = 0; i < viewers.size(); ++i) {
    SCOPED_TRACE(viewers[i].what);
    EXPECT_TRUE(viewers[i].open);
    // The stream still comes: bytes in the last ten seconds.
    EXPECT_GT(viewers[i].bytes, at_60s[i]);
    ::close(viewers[i].fd);
  }
  // Line ends are no request: the idle limit ran from its one request.
  EXPECT_GT(dripper.bytes, 0u);
  EXPECT_FALSE(dripper.open) << drips << " line ends sent";
  ::close(dripper.fd);
  EXPECT_TRUE(box.proc.running());
}

namespace {

// A small stream: a table of viewers, and whoever reads for them, keep up
// with it on a busy machine.
const char small_stream_ini[] =
    "g0_s0_venc_codec:96\ng0_s0_venc_bitrate:256\ng0_s0_venc_width_height_same_as_input:0\n"
    "g0_s0_venc_prefer_width:640\ng0_s0_venc_prefer_height:360\n";

// The box's summary lines: what ended or refused its clients, shown when a
// test fails.
std::string summaries_of(const encoderd_run& box) {
  std::string log = box.proc.output(), summaries;
  for (size_t at = log.find("since the last report"); at != std::string::npos;
       at = log.find("since the last report", at + 1)) {
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    summaries += log.substr(begin, log.find('\n', at) - begin) + "\n";
  }
  return summaries;
}

// A client held on a raw socket: what it asked, and how much came back.
struct held_client {
  int fd = -1;
  std::string head;  // the first bytes that came, up to the end of the reply's head
  size_t bytes = 0;
  bool open = true;

  void read_on() {
    if (!open) return;
    std::string text;
    size_t before = bytes;
    open = drain(fd, &text, 65536);
    bytes += text.size();
    if (before < 512) head += text.substr(0, std::min(text.size(), 512 - before));
  }
};

}  // namespace

// The table's anonymous places are held by viewers from one address, each of
// which sent a line end or a byte after its request; newcomers from another
// address each make one of them give way, over the web and RTSP, while the
// viewers that stay keep playing.
TEST(encoderd_viewer_input, viewers_that_send_bytes_after_their_request_give_way_to_a_newcomer) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box, std::string(small_stream_ini) + "g0_s0_http_flv_enable:1\n")) << box.proc.output();
  const int anonymous = connection_caps_for(uint64_t(nofile)).anonymous();
  const std::string rtsp_url = "rtsp://127.0.0.1:" + std::to_string(box.rtsp_port) + "/0";
  const std::string interleaved_play =
      "DESCRIBE " + rtsp_url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\nSETUP " + rtsp_url +
      "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\nPLAY " + rtsp_url +
      " RTSP/1.0\r\nCSeq: 3\r\nSession: 1\r\n\r\n";
  struct viewer_case {
    const char* what;
    bool rtsp;
    std::string request;
    std::string after;  // sent once the stream comes
  };
  const viewer_case cases[] = {
      {"MPEG-TS viewers sending a line end", false, "GET /0.ts HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n"},
      {"FLV viewers sending a byte", false, "GET /0.flv HTTP/1.1\r\nHost: a\r\n\r\n", "x"},
      {"interleaved RTSP players sending a line end", true, interleaved_play, "\r\n"},
  };
  for (const viewer_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<held_client> viewers(static_cast<size_t>(anonymous));
    for (held_client& v : viewers) {
      v.fd = loopback_connect_from("127.0.0.2", c.rtsp ? box.rtsp_port : box.http_port, true);
      ASSERT_GE(v.fd, 0);
      write_all(v.fd, c.request);
    }
    auto read_all = [&](int ms) {
      for (int waited = 0; waited < ms; waited += 20) {
        for (held_client& v : viewers) v.read_on();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    auto streaming = [&] {
      int n = 0;
      for (const held_client& v : viewers) n += v.open && v.bytes > 4096;
      return n;
    };
    // A box slowed by a busy machine may take a while to serve the whole table.
    for (int waited = 0; waited < 30000 && streaming() < anonymous; waited += 500) read_all(500);
    int open = 0;
    for (const held_client& v : viewers) open += v.open;
    ASSERT_EQ(streaming(), anonymous) << open << " open; the box's summaries:\n" << summaries_of(box);
    for (held_client& v : viewers) write_all(v.fd, c.after);
    // The newcomers come once the box has read what every viewer sent.
    const int port = c.rtsp ? box.rtsp_port : box.http_port;
    box_unread unread = unread_by_box(port, "127.0.0.2");
    for (int waited = 0; waited < 10000 && (unread.sockets != anonymous || unread.bytes != 0); waited += 20) {
      read_all(20);
      unread = unread_by_box(port, "127.0.0.2");
    }
    ASSERT_EQ(unread.sockets, anonymous);
    ASSERT_EQ(unread.bytes, 0);

    // Newcomers from another address, held open: each takes the place of
    // one viewer.
    std::vector<held_client> newcomers(4);
    for (size_t i = 0; i < newcomers.size(); ++i) {
      held_client& n = newcomers[i];
      bool rtsp = i % 2 == 1;
      n.fd = loopback_connect_from("127.0.0.8", rtsp ? box.rtsp_port : box.http_port, true);
      ASSERT_GE(n.fd, 0);
      write_all(n.fd, rtsp ? "DESCRIBE " + rtsp_url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                           : std::string("GET /0.ts HTTP/1.1\r\nHost: a\r\n\r\n"));
      for (int waited = 0; waited < 3000 && n.open && n.bytes < 12; waited += 20) {
        read_all(20);
        n.read_on();
      }
      EXPECT_EQ(n.head.rfind(rtsp ? "RTSP/1.0 200 OK" : "HTTP/1.1 200 OK", 0), 0u) << i << ": " << n.head;
    }
    // The others play on.
    std::vector<size_t> before;
    for (const held_client& v : viewers) before.push_back(v.bytes);
    read_all(3000);
    int playing = 0, closed = 0;
    for (size_t i = 0; i < viewers.size(); ++i) {
      playing += viewers[i].open && viewers[i].bytes > before[i];
      closed += !viewers[i].open;
    }
    EXPECT_EQ(playing, anonymous - int(newcomers.size())) << closed << " closed";
    for (held_client& v : viewers) ::close(v.fd);
    for (held_client& n : newcomers) ::close(n.fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(box.proc.running());
  if (HasFailure()) ADD_FAILURE() << summaries_of(box);
}

// The anonymous places are held by RTSP players over UDP from one address,
// each of which sent a line end on its control connection after PLAY: twice
// the time a request may take later they all still play, but for those that
// gave way to newcomers from another address, and one of them is answered
// twice when it asks, sends a line end and asks again.
TEST(encoderd_viewer_input, udp_players_that_send_a_line_end_after_play_play_on_and_give_way) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box, small_stream_ini)) << box.proc.output();
  const int anonymous = connection_caps_for(uint64_t(nofile)).anonymous();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(box.rtsp_port) + "/0";
  auto status = [](const std::string& reply) { return reply.substr(0, reply.find("\r\n")); };
  struct player {
    raw_rtsp_client control;
    udp_probe media;
  };
  std::vector<player> players(static_cast<size_t>(anonymous));
  for (size_t i = 0; i < players.size(); ++i) {
    player& p = players[i];
    ASSERT_TRUE(p.media.open("127.0.0.2"));
    p.control.fd = loopback_connect_from("127.0.0.2", box.rtsp_port);
    ASSERT_GE(p.control.fd, 0);
    const std::string steps[] = {
        "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n",
        "SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
            std::to_string(p.media.port) + "-" + std::to_string(p.media.port + 1) + "\r\n\r\n",
        "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: 1\r\n\r\n",
    };
    for (const std::string& step : steps) ASSERT_EQ(status(p.control.ask(step, 5000)), "RTSP/1.0 200 OK") << i;
  }
  for (player& p : players) write_all(p.control.fd, "\r\n");
  const auto sent = std::chrono::steady_clock::now();
  // The newcomers come once the box has read every line end: before, they
  // would find players that sent nothing yet.
  box_unread unread = unread_by_box(box.rtsp_port, "127.0.0.2");
  for (int waited = 0; waited < 10000 && (unread.sockets != anonymous || unread.bytes != 0); waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unread = unread_by_box(box.rtsp_port, "127.0.0.2");
  }
  ASSERT_EQ(unread.sockets, anonymous);
  ASSERT_EQ(unread.bytes, 0);

  // Newcomers from another address, held open: each takes one player's place.
  std::vector<raw_rtsp_client> newcomers(4);
  for (size_t i = 0; i < newcomers.size(); ++i) {
    newcomers[i].fd = loopback_connect_from("127.0.0.8", box.rtsp_port);
    ASSERT_GE(newcomers[i].fd, 0);
    EXPECT_EQ(status(newcomers[i].ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 5000)), "RTSP/1.0 200 OK")
        << i;
  }

  // Twice the request limit after the line ends, the others still play.
  std::this_thread::sleep_until(sent + std::chrono::milliseconds(2 * request_timeout_ms));
  for (player& p : players)
    while (!p.media.receive(0, 0).empty()) {
    }
  // What comes over the next two seconds tells which players still play:
  // the span is what is measured.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int playing = 0;
  player* asked = nullptr;
  for (player& p : players) {
    bool open = drain(p.control.fd);
    bool media = !p.media.receive(0, 0).empty();
    EXPECT_EQ(open, media);
    if (open && media) {
      ++playing;
      asked = &p;
    }
  }
  EXPECT_EQ(playing, anonymous - int(newcomers.size()));
  ASSERT_NE(asked, nullptr);
  const std::string options = "OPTIONS " + url + " RTSP/1.0\r\nCSeq: ";
  EXPECT_EQ(status(asked->control.ask(options + "11\r\n\r\n\r\n" + options + "12\r\n\r\n")), "RTSP/1.0 200 OK");
  std::string second = asked->control.ask("");
  EXPECT_EQ(second.rfind("RTSP/1.0 200 OK\r\nCSeq: 12\r\n", 0), 0u) << second;
  EXPECT_TRUE(box.proc.running());
  if (HasFailure()) ADD_FAILURE() << summaries_of(box);
}
