// Replies whose body is a buffer the box made elsewhere (an HLS segment cut
// by the segment collector, the playlist, a snapshot picture kept from the
// capture loop), asked for many times over one keep-alive connection in one
// write by a client that reads nothing for a while: every reply reaches it
// whole, its head followed by all the bytes the head announces. Those bodies
// are replies, not media pushed to viewers, so no backlog of them may cost a
// client a body whose head it already got.
#include "outputs/hls_segment_buffer.h"
#include "servers/net/tcp_service.h"
#include "servers/web/http_stream.h"
#include "servers/web/web_manager.h"
#include "tests/support/process.h"
#include "tests/web/loopback_client.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int hls_stream = 0;
constexpr int jpeg_stream = 2;
constexpr size_t ts_packet = 188;

// MPEG-TS null packets whose payload counts up, so that a body cut short or
// run into the next reply shows.
std::string ts_bytes(size_t packets) {
  std::string out(packets * ts_packet, '\0');
  for (size_t p = 0; p < packets; ++p) {
    char* at = &out[p * ts_packet];
    at[0] = 0x47;
    at[1] = 0x1f;
    at[2] = char(0xff);
    at[3] = char(0x10 | (p & 0x0f));
    for (size_t i = 4; i < ts_packet; ++i) at[i] = char((p * 7 + i) % 251);
  }
  return out;
}

// What one connection read, taken apart reply by reply: how many of the
// replies were whole (status 200, the announced length, the expected body)
// before the first that was not, and what that one looked like.
struct reply_count {
  int whole = 0;
  std::string first_fault;
};

// Reads the connection to its end and counts its replies against body.
reply_count read_replies(int fd, const std::string& body, int limit_s) {
  reply_count count;
  std::string in;
  bool faulty = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  std::string chunk(256 * 1024, '\0');
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, &chunk[0], chunk.size(), 0);
    if (n <= 0) break;
    if (faulty) continue;  // read on to the close; the count stands
    in.append(chunk, 0, size_t(n));
    for (;;) {
      size_t head_end = in.find("\r\n\r\n");
      if (head_end == std::string::npos) break;
      std::string head = in.substr(0, head_end + 4);
      size_t at = head.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
      if (head.compare(0, 15, "HTTP/1.1 200 OK") != 0 || length != body.size()) {
        count.first_fault = head;
        faulty = true;
        break;
      }
      if (in.size() < head.size() + length) break;
      if (in.compare(head.size(), length, body) != 0) {
        size_t next = in.find("HTTP/1.1 ", head.size());
        count.first_fault = head + "followed by a body that differs" +
                            (next < head.size() + length ? " (a status line at body byte " +
                                                               std::to_string(next - head.size()) + ")"
                                                         : std::string());
        faulty = true;
        break;
      }
      ++count.whole;
      in.erase(0, head.size() + length);
    }
  }
  return count;
}

class pipelined_replies : public web_fixture {
 protected:
  void SetUp() override {
    web_fixture::SetUp();
    set_listen_address("127.0.0.1");
    stream_config& hls = group_cfg().streams[hls_stream];
    hls.http_hls_enable = 1;
    hls.http_hls_uri = "/0.m3u8";
    hls.venc_codec = 96;
    stream_config& jpg = group_cfg().streams[jpeg_stream];
    jpg.http_jpg_enable = 1;
    jpg.http_jpg_uri = "/2.jpg";
    jpg.venc_codec = 1002;
    box_cfg().hls_buffer_number = 5;
    port_ = free_tcp_port();
    manager_ = std::make_unique<web_manager>();
    ASSERT_EQ(manager_->start(unsigned(port_), 0, 0, 0), 0);
    // The segments stay listed whatever memory the test machine has free.
    manager_->media().playlist(hls_stream).read_available_kib = [] { return int64_t(1) << 30; };
  }
  void TearDown() override {
    manager_.reset();
    set_listen_address("");
    web_fixture::TearDown();
  }

  int port_ = 0;
  std::unique_ptr<web_manager> manager_;
};

}  // namespace

TEST_F(pipelined_replies, every_reply_is_whole_however_much_waits) {
  // A 3-s segment of a 12 Mbit/s stream, cut by the segment collector as the
  // hls_ts output cuts it, under a target of 3 s.
  const std::string segment = ts_bytes(15137);
  ASSERT_EQ(segment.size(), 2845756u);
  hls_segment_buffer collector(
      [this](int s, const varn::shared_buffer& cut) { manager_->media().push_hls_segment(s, cut); });
  collector.write(hls_stream, reinterpret_cast<const uint8_t*>(segment.data()), segment.size());
  collector.end(hls_stream, 270000, 3);
  const std::string segment_path = "/0_" + std::to_string(collector.next_sequence() - 1) + ".ts";
  const std::string playlist = manager_->media().playlist(hls_stream).text();
  ASSERT_NE(playlist.find(segment_path.substr(1)), std::string::npos) << playlist;

  // A snapshot picture of 1 MiB, kept in the block the capture loop lent.
  const std::string picture = std::string("\xff\xd8", 2) + std::string(1 << 20, 'P') + "\xff\xd9";
  varn::shared_buffer block;
  block.payload->assign(picture.data(), picture.size());
  manager_->media().keep_jpeg(jpeg_stream, block);

  struct {
    const char* what;
    std::string path;
    const std::string& body;
  } rows[] = {
      {"HLS segment", segment_path, segment},
      {"playlist", "/0.m3u8", playlist},
      {"snapshot", "/2.jpg", picture},
  };
  constexpr int requests = 40;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    int fd = loopback_connect_from("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    // All the requests in one write, the last one closing the connection
    // once it is answered; then nothing is read for a while, so the server
    // meets them all with its replies still waiting for the client.
    std::string batch;
    for (int i = 0; i < requests; ++i)
      batch += "GET " + r.path + " HTTP/1.1\r\nHost: box\r\n" +
               (i + 1 == requests ? "Connection: close\r\n" : "") + "\r\n";
    ASSERT_TRUE(loopback_write(fd, batch));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    reply_count got = read_replies(fd, r.body, 120);
    ::close(fd);
    EXPECT_EQ(got.whole, requests) << "the first reply that was not whole: " << got.first_fault;
  }
}
