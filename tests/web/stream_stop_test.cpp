// The web server's stream goes while the capture loop and the outputs keep
// delivering to it on their own threads: once the stream is uninstalled no
// delivery runs into it any more, so it can be deleted at once.
#include "capture/frame_router.h"
#include "core/codec/codec_codes.h"
#include "core/config/config.h"
#include "core/startup_gate.h"
#include "outputs/muxer_output_router.h"
#include "outputs/server_sinks.h"
#include "servers/web/http_service.h"
#include "servers/web/http_stream.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes a while over every message, and counts the messages it was still
// taking when the stream had been stopped.
class slow_service : public recording_service {
 public:
  std::atomic<int> started{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};

  void send_to_set(const std::set<conn_id>&, const void*, size_t, const void*, size_t, const void*, size_t,
                   const void*, size_t, int) override {
    started.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (stopped.load()) late.fetch_add(1);
  }
};

struct delivery {
  const char* what;
  void (*join)(http_stream& stream);  // a client that the deliveries reach
  void (*deliver)();                  // one delivery, on the producer's thread
};

const std::vector<uint8_t> bytes(1000, 0x5a);  // no whole TS packets: passed on as they come

const delivery deliveries[] = {
    {"TS output bytes", [](http_stream& s) { s.request_ts(0, 130); },
     [] { on_ts_data(0, bytes.data(), bytes.size()); }},
    {"MJPEG pictures of the capture loop", [](http_stream& s) { s.request_mjpg(1, 131); },
     [] { on_video_frame(1, codec_id_mjpeg, bytes.data(), bytes.size(), frame_kind_mjpeg, 9000); }},
};

class stream_stop_test : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    saved_box_ = box_cfg();
    box_cfg().debug_off_stream = 0;
    startup_gate.store(false);
    startup_frame_count.store(100);
  }
  void TearDown() override {
    install_http_sinks(http_sinks{});
    box_cfg() = saved_box_;
    host_fixture::TearDown();
  }
  box_config saved_box_;
};

TEST_F(stream_stop_test, no_delivery_runs_into_a_stream_after_its_stop) {
  for (const delivery& d : deliveries) {
    SCOPED_TRACE(d.what);
    auto service = std::make_unique<slow_service>();
    http_service routes;
    auto stream = std::make_unique<http_stream>(&routes, service.get());
    install_http_stream(stream.get());
    d.join(*stream);

    std::atomic<bool> run{true};
    std::thread producer([&] {
      while (run.load()) d.deliver();
    });
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (service->started.load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    bool delivered = service->started.load() > 0;

    // As the web server stops: uninstall, then delete the stream at once,
    // while the producer keeps going a little longer.
    install_http_stream(nullptr);
    service->stopped.store(true);
    stream.reset();
    int started_at_stop = service->started.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run.store(false);
    producer.join();

    ASSERT_TRUE(delivered);
    EXPECT_EQ(service->late.load(), 0);
    EXPECT_EQ(service->started.load(), started_at_stop);
  }
}

}  // namespace
