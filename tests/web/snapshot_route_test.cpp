// The JPEG snapshot route read by several clients at once while the capture
// loop brings new pictures, some lent in the loop's own blocks and some
// copied into the cache: every reply is one whole picture. The web tests run
// under ThreadSanitizer as well, which sees the blocks' bytes sent on the
// connections' threads while the loop and the cache fill blocks again.
#include "capture/frame_assembler.h"
#include "capture/frame_router.h"
#include "capture/audio_path.h"
#include "capture/frame_sink.h"
#include "core/codec/nal_scan.h"
#include "core/startup_gate.h"
#include "servers/servers.h"
#include "servers/web/http_stream.h"
#include "servers/web/web_manager.h"
#include "tests/support/process.h"
#include "tests/web/loopback_client.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int jpeg_stream = 2;

// Picture n: one byte value throughout, in sizes that grow and shrink, so
// that a picture rewritten while it was sent shows in its reply.
size_t picture_size(int n) { return 2000 + size_t(n) * 7919 % 30000; }
std::string picture(int n) { return std::string(picture_size(n), char('A' + n % 26)); }

// The picture n (of the first count) that body is, or -1.
int which_picture(const std::string& body, int count) {
  if (body.empty() || body.find_first_not_of(body[0]) != std::string::npos) return -1;
  for (int n = body[0] - 'A'; n >= 0 && n < count; n += 26)
    if (picture_size(n) == body.size()) return n;
  return -1;
}

// One GET of path: the status line's code and the body, read to the length
// the head gives.
struct reply {
  int status = 0;
  std::string body;
};

reply get_once(int port, const std::string& path) {
  reply r;
  int fd = loopback_connect(port);
  if (fd < 0) return r;
  loopback_write(fd, "GET " + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
  std::string in;
  size_t head_end = std::string::npos, length = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (head_end != std::string::npos && in.size() >= head_end + length) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[16384];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, size_t(n));
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      head_end += 4;
      size_t at = in.find("Content-Length: ");
      if (at == std::string::npos || at > head_end) break;
      length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
    }
  }
  ::close(fd);
  if (in.compare(0, 9, "HTTP/1.1 ") == 0) r.status = std::atoi(in.c_str() + 9);
  if (head_end != std::string::npos) r.body = in.substr(head_end);
  return r;
}

class snapshot_route : public web_fixture {
 protected:
  void SetUp() override {
    web_fixture::SetUp();
    saved_steps_ = audio_path();
    saved_outputs_ = *current_frame_sink(frame_sink_place::outputs);
    audio_path() = audio_path_steps{};
    install_frame_sink(frame_sink_place::outputs, frame_sink{});
    startup_gate.store(false);
    startup_frame_count.store(100);
    set_listen_address("127.0.0.1");
    group_cfg().streams[jpeg_stream].http_jpg_uri = "/2.jpg";
    group_cfg().streams[jpeg_stream].http_jpg_enable = 1;
    group_cfg().streams[jpeg_stream].venc_codec = uint32_t(codec_id_mjpeg);
    port_ = free_tcp_port();
    manager_ = std::make_unique<web_manager>();
    ASSERT_EQ(manager_->start(unsigned(port_), 0, 0, 0), 0);
    install_http_stream(&manager_->media());  // as the start-up does: the capture loop's pictures reach it
  }
  void TearDown() override {
    discard_pending_frame();
    install_http_stream(nullptr);
    manager_.reset();
    audio_path() = saved_steps_;
    install_frame_sink(frame_sink_place::outputs, saved_outputs_);
    set_listen_address("");
    web_fixture::TearDown();
  }

  int port_ = 0;
  std::unique_ptr<web_manager> manager_;
  audio_path_steps saved_steps_;
  frame_sink saved_outputs_;
};

}  // namespace

TEST_F(snapshot_route, every_snapshot_is_one_whole_picture_while_new_ones_arrive) {
  // Even pictures come from the capture loop, in two pieces, and are kept in
  // its blocks; odd ones are copied into the cache as a lent picture is.
  int next = 0;
  auto bring = [&next] {
    std::string p = picture(next);
    if (next % 2 == 0) {
      size_t half = p.size() / 2;
      assemble_frame(jpeg_stream, codec_id_mjpeg, reinterpret_cast<const uint8_t*>(p.data()), half,
                     frame_kind_mjpeg, uint64_t(next), 1);
      assemble_frame(jpeg_stream, codec_id_mjpeg, reinterpret_cast<const uint8_t*>(p.data()) + half, p.size() - half,
                     frame_kind_mjpeg, uint64_t(next), 0);
    } else {
      http_push_jpeg(jpeg_stream, reinterpret_cast<const uint8_t*>(p.data()), p.size());
    }
    ++next;
  };
  bring();
  bring();
  ASSERT_EQ(get_once(port_, "/2.jpg").status, 200);

  constexpr int readers = 4, requests = 40;
  std::atomic<int> done{0};
  std::vector<std::vector<reply>> replies(readers);
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < requests; ++i) replies[size_t(t)].push_back(get_once(port_, "/2.jpg"));
      ++done;
    });
  // The capture loop's pace, with the readers' requests falling between.
  while (done.load() < readers) {
    bring();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread& t : threads) t.join();

  std::set<int> paths;  // 0: kept in the loop's block, 1: copied
  for (const auto& per_reader : replies) {
    ASSERT_EQ(per_reader.size(), size_t(requests));
    for (const reply& r : per_reader) {
      ASSERT_EQ(r.status, 200);
      int n = which_picture(r.body, next);
      ASSERT_GE(n, 0) << "a reply that is no whole picture: " << r.body.size() << " bytes starting "
                      << r.body.substr(0, 8);
      paths.insert(n % 2);
    }
  }
  EXPECT_EQ(paths.size(), 2u) << "the readers saw pictures of both paths";
}
