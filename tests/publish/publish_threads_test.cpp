// Publishing queues and threads: caps, drop rules, the RTMP probe-then-drain
// order, and the SRT and HLS retry rules, against fake senders.
#include "core/config/config.h"
#include "core/thread_registry.h"
#include "core/time_util.h"
#include "outputs/publish/push_check.h"
#include "outputs/publish_queue.h"
#include "outputs/publish_threads.h"
#include "tests/publish/test_support.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Runs the publishing queues and threads against fakes that log what they are given and return
// results the test picks. A test queues items, starts a stream with three flags that choose RTMP,
// SRT and HLS in that order, and polls with eventually until the thread has worked through them.
// The fakes are called on the publishing threads while the test reads their logs, so each log has
// a mutex and is polled through a copy. Queues, ports, clock and settings outlast a test, so the
// fixture resets them, and most tests use a stream index of their own.
struct push_write {
  bool audio;
  int kind;
  uint64_t pts;
  size_t size;
};

// The target and the audio-only flag are read without the lock, so a test must set them before it
// starts the stream.
class fake_push_slot : public push_slot_port {
 public:
  int write_video(int, const uint8_t*, size_t len, int kind, uint64_t pts) override {
    return record({false, kind, pts, len});
  }
  int write_audio(int, const uint8_t*, size_t len, uint64_t pts) override { return record({true, 0, pts, len}); }
  std::string url(int) override { return target; }
  bool audio_only(int) override { return audio_only_output; }

  std::vector<push_write> writes() {
    std::lock_guard<std::mutex> lock(m);
    return log;
  }
  std::string target;
  bool audio_only_output = false;
  std::vector<int> results;  // result of the n-th write; 0 once they run out

 private:
  int record(const push_write& w) {
    std::lock_guard<std::mutex> lock(m);
    log.push_back(w);
    // The write is logged first, so the size is its number counted from one. With results {-32}
    // the first write returns -32 and the second, past the end of the list, returns 0.
    return log.size() <= results.size() ? results[log.size() - 1] : 0;
  }
  std::mutex m;
  std::vector<push_write> log;
};

// Atomic because the hook can run on a publishing thread while the test polls the count.
std::atomic<int> panel_calls{0};
void count_panel(int, int) { ++panel_calls; }

class publish_test : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_box_ = box_cfg();
    saved_group_ = group_cfg();
    platform::set_clock(nullptr);
    // The start time is taken on the normal clock, before the shifted one goes in. The clock then
    // runs 60 s ahead, so the push check sees at least 60 s gone by. Marked after the shift, the
    // start would move along with it and the first 30 s would still have to pass.
    mark_start_time();
    platform::set_clock(&ahead_);  // past the push check's first 30 s
    set_push_slot_port(&push_);
    set_publish_panel_hook(count_panel);
    panel_calls = 0;
  }
  void TearDown() override {
    // Streams are stopped while push_ is still installed as their port. The SRT queue is cleared
    // by hand because a stop leaves its chunks in place, and they would otherwise turn up in a
    // later test.
    for (int i = 0; i < 9; ++i) {
      publish_stop_stream(i);
      publish_queues(i).srt.clear();
    }
    set_push_slot_port(nullptr);
    set_srt_caller_port(nullptr);
    set_hls_upload_port(nullptr);
    set_publish_panel_hook(nullptr);
    platform::set_clock(nullptr);
    box_cfg() = saved_box_;
    group_cfg() = saved_group_;
  }
  void queue_video(int index, int kind, uint64_t pts) {
    uint8_t frame[64] = {0, 0, 0, 1};
    publish_queue_rtmp_video(index, frame, sizeof frame, kind, pts);
  }
  static std::vector<uint64_t> pts_of(const std::vector<push_write>& w) {
    std::vector<uint64_t> p;
    for (const auto& x : w) p.push_back(x.pts);
    return p;
  }

  box_config saved_box_;
  group_config saved_group_;
  shifted_clock ahead_{60LL * 1000000};
  fake_push_slot push_;
};

TEST_F(publish_test, an_unreachable_target_fills_the_queue_to_500_and_gets_nothing) {
  push_.target = "rtmp://127.0.0.1:" + std::to_string(free_tcp_port()) + "/live/s";
  publish_start_stream(2, {true, false, false});
  for (int i = 0; i < 600; ++i) queue_video(2, i % 25 == 0 ? 2 : 0, 3000u * i);
  // Of 600 frames 100 find no room. The count stays at the cap although the thread is already
  // running, since nothing is drained until the target answers.
  EXPECT_EQ(publish_queues(2).rtmp.count(), rtmp_queue_cap);
  // Without this wait the stream could be stopped before the thread had tried the target, and the
  // empty log below would prove nothing.
  ASSERT_TRUE(eventually([] { return panel_calls.load() > 0; }));  // the first probe has been made
  publish_stop_stream(2);
  EXPECT_TRUE(push_.writes().empty());
  EXPECT_EQ(publish_queues(2).rtmp.count(), 0u);  // emptied by the stop
}

TEST_F(publish_test, a_reachable_target_gets_the_queued_frames_oldest_first_then_the_live_ones) {
  loopback_listener server;
  push_.target = "rtmp://127.0.0.1:" + std::to_string(server.port) + "/live/s";
  // Starting from -1 makes the 0 checked at the end the work of the writes, not a leftover.
  set_rtmp_state(3, -1);
  queue_video(3, 2, 100);
  queue_video(3, 1, 100);
  auto audio = make_rtmp_audio_item(0, reinterpret_cast<const uint8_t*>("\xff\xf1\x50\x80\x02\x1f\xfc\x21"), 8, 150);
  ASSERT_TRUE(audio.ok);
  publish_queue_rtmp_audio(3, audio.buf);
  queue_video(3, 0, 3700);
  publish_start_stream(3, {true, false, false});
  // The first four frames were queued before the thread existed. Waiting for them here makes sure
  // that the fifth is queued after the backlog has gone out.
  ASSERT_TRUE(eventually([&] { return push_.writes().size() == 4; }));
  queue_video(3, 0, 7300);
  ASSERT_TRUE(eventually([&] { return push_.writes().size() == 5; }));
  auto w = push_.writes();
  EXPECT_EQ(pts_of(w), (std::vector<uint64_t>{100, 100, 150, 3700, 7300}));
  EXPECT_EQ(w[0].kind, 2);
  EXPECT_EQ(w[1].kind, 1);
  EXPECT_TRUE(w[2].audio);
  EXPECT_EQ(muxer_get_rtmp_state(3), 0);
  bool named = false;
  for (const auto& t : thread_registry::instance().snapshot()) named |= t.second.name == "rtmp3";
  EXPECT_TRUE(named);
}

TEST_F(publish_test, a_failed_push_write_empties_the_queue_and_shows_in_the_state) {
  loopback_listener server;
  push_.target = "rtsp://127.0.0.1:" + std::to_string(server.port) + "/live/s";
  // Only the first write fails. It uses up one of the ten queued frames, and the other nine must
  // be thrown away, not sent.
  push_.results = {-32};
  for (int i = 0; i < 10; ++i) queue_video(4, i == 0 ? 2 : 0, 3600u * i);
  publish_start_stream(4, {true, false, false});
  ASSERT_TRUE(eventually([] { return muxer_get_rtmp_state(4) == -32; }));
  EXPECT_EQ(publish_queues(4).rtmp.count(), 0u);
  queue_video(4, 2, 90000);
  // The log holds exactly two writes: the failed one and this new frame. The old frames end at
  // 32400, so a second entry with 90000 shows that none of them got through.
  ASSERT_TRUE(eventually([&] { return push_.writes().size() == 2; }));
  EXPECT_EQ(push_.writes()[1].pts, 90000u);
  EXPECT_TRUE(eventually([] { return muxer_get_rtmp_state(4) == 0; }));
}

TEST_F(publish_test, the_push_state_follows_the_output_s_main_medium) {
  struct row {
    bool audio_only_output;
    int media;
    int result;
    int state_after;
  };
  const row rows[] = {
      {false, rtmp_item_video, -5, -5}, {false, rtmp_item_audio, -5, -1},
      {true, rtmp_item_audio, -5, -5},  {true, rtmp_item_video, -5, -1},
      {true, rtmp_item_audio, 0, 0},    {false, rtmp_item_video, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.audio_only_output) + "/" + std::to_string(r.media));
    fake_push_slot slot;
    slot.audio_only_output = r.audio_only_output;
    slot.results = {r.result};
    set_push_slot_port(&slot);
    // A final state of -1 therefore means that the write left the state alone. The caller still
    // gets the result of the write, even when it is for the medium that does not set the state.
    set_rtmp_state(5, -1);
    const uint8_t data[4] = {1, 2, 3, 4};
    auto item = r.media == rtmp_item_audio ? make_rtmp_audio_item(0, data, 4, 9000)
                                           : make_rtmp_video_item(5, data, 4, 1, 9000);
    EXPECT_EQ(write_rtmp_packet(5, item.buf), r.result);
    EXPECT_EQ(muxer_get_rtmp_state(5), r.state_after);
  }
}

TEST_F(publish_test, queue_caps_drop_the_new_item) {
  uint8_t chunk[188] = {0x47};
  // No stream has been started, so no thread takes items out and the counts depend on the caps
  // alone.
  for (int i = 0; i < 400; ++i) publish_queue_srt(6, chunk, sizeof chunk);
  EXPECT_EQ(publish_queues(6).srt.count(), srt_queue_cap);

  group_cfg().streams[6].hls_publish_enable = 1;
  for (int i = 0; i < 40; ++i) {
    varn::shared_buffer seg;
    seg.pts = uint64_t(i);
    muxer_push_hls_segment(6, seg);
  }
  EXPECT_EQ(publish_queues(6).hls.count(), hls_queue_cap);
  varn::shared_buffer first;
  ASSERT_TRUE(publish_queues(6).hls.pop(first));
  EXPECT_EQ(first.pts, 0u);  // the newest were dropped, not the oldest

  group_cfg().streams[7].hls_publish_enable = 0;
  muxer_push_hls_segment(7, first);
  EXPECT_EQ(publish_queues(7).hls.count(), 0u);

  // A stop empties the RTMP and HLS queues; the SRT chunks wait for the next cycle.
  publish_stop_stream(6);
  EXPECT_EQ(publish_queues(6).hls.count(), 0u);
  EXPECT_EQ(publish_queues(6).srt.count(), srt_queue_cap);
}

// Begins unconnected, so sends fail until open_caller has run. The second byte of a chunk is its
// number, and only chunks that were accepted are logged.
class fake_srt_caller : public srt_caller_port {
 public:
  int send(int, const uint8_t* data, size_t) override {
    std::lock_guard<std::mutex> lock(m);
    if (!connected) return -1;
    sent.push_back(data[1]);
    return 0;
  }
  void close(int) override {
    std::lock_guard<std::mutex> lock(m);
    connected = false;
    ++closes;
  }
  int open_caller(int index, const std::string& uri, int default_port) override {
    std::lock_guard<std::mutex> lock(m);
    opens.push_back(std::to_string(index) + " " + uri + " " + std::to_string(default_port));
    connected = true;
    return 0;
  }
  std::vector<uint8_t> sent_chunks() {
    std::lock_guard<std::mutex> lock(m);
    return sent;
  }
  std::mutex m;
  bool connected = false;
  int closes = 0;
  std::vector<std::string> opens;
  std::vector<uint8_t> sent;
};

TEST_F(publish_test, the_srt_caller_connects_after_its_first_send_fails_and_that_chunk_is_lost) {
  fake_srt_caller caller;
  set_srt_caller_port(&caller);
  group_cfg().streams[1].srt_publish_uri = "srt://127.0.0.1:9100?mode=caller";
  for (uint8_t i = 0; i < 4; ++i) {
    uint8_t chunk[188] = {0x47, i};
    publish_queue_srt(1, chunk, sizeof chunk);
  }
  publish_start_stream(1, {false, true, false});
  // Chunk 0 is used up by the send that fails and leads to the connection, so of four chunks only
  // 1, 2 and 3 arrive.
  ASSERT_TRUE(eventually([&] { return caller.sent_chunks().size() == 3; }));
  EXPECT_EQ(caller.sent_chunks(), (std::vector<uint8_t>{1, 2, 3}));
  publish_stop_stream(1);
  // The default port 9000 is handed over beside the URI even though the URI names port 9100.
  EXPECT_EQ(caller.opens, (std::vector<std::string>{"1 srt://127.0.0.1:9100?mode=caller 9000"}));
  EXPECT_EQ(caller.closes, 1);
}

// The reachable flag decides only whether open succeeds, while refused names the one segment
// number that send turns down.
class fake_uploader : public hls_upload_port {
 public:
  int open(int, const std::string& uri) override {
    std::lock_guard<std::mutex> lock(m);
    last_uri = uri;
    return reachable ? 0 : -1;
  }
  int send(int, const varn::shared_buffer& segment) override {
    std::lock_guard<std::mutex> lock(m);
    // Logged before the verdict, so a refused segment counts as tried and a second upload of it
    // would show up in the list.
    attempts.push_back(segment.pts);
    return segment.pts == refused ? -1 : int(segment.size());
  }
  void close(int) override {
    std::lock_guard<std::mutex> lock(m);
    ++closes;
  }
  std::vector<uint64_t> tried() {
    std::lock_guard<std::mutex> lock(m);
    return attempts;
  }
  std::mutex m;
  std::atomic<bool> reachable{true};
  uint64_t refused = 1;
  int closes = 0;
  std::string last_uri;
  std::vector<uint64_t> attempts;
};

TEST_F(publish_test, a_refused_segment_is_not_uploaded_again_and_an_unreachable_server_is_retried) {
  fake_uploader up;
  set_hls_upload_port(&up);
  group_cfg().streams[8].hls_publish_enable = 1;
  group_cfg().streams[8].hls_publish_uri = "https://ingest.example/live/a.m3u8";
  for (uint64_t n = 0; n < 3; ++n) {
    varn::shared_buffer seg;
    seg.pts = n;
    muxer_push_hls_segment(8, seg);
  }
  publish_start_stream(8, {false, false, true});
  ASSERT_TRUE(eventually([&] { return up.tried().size() == 3; }));
  // Segment 1 is refused, yet it appears once and segment 2 still follows it. That single refusal
  // goes with a single close.
  EXPECT_EQ(up.tried(), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(up.closes, 1);
  EXPECT_EQ(up.last_uri, "https://ingest.example/live/a.m3u8");

  // While the server cannot be reached the same segment waits for it.
  up.reachable = false;
  varn::shared_buffer seg;
  seg.pts = 3;
  muxer_push_hls_segment(8, seg);
  // An empty queue means the thread has taken segment 3, so the upload seen below comes from the
  // one it holds.
  ASSERT_TRUE(eventually([&] { return publish_queues(8).hls.count() == 0; }));
  up.reachable = true;
  ASSERT_TRUE(eventually([&] { return up.tried().size() == 4; }));
  EXPECT_EQ(up.tried().back(), 3u);
}

}  // namespace
