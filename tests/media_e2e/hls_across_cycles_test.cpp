// encoderd in host mode whose stream 0 HLS goes through new encoding cycles
// that the web API starts, as a user would. HLS turned off and on again:
// the first segment of the new HLS holds the new cycle's pictures only (the
// emulated encoder stamps each picture with the time it was handed to the
// box, which tells the cycles apart; ffmpeg takes the pictures out of a
// segment). A restart and changes of the sound's rate, its AAC mode and its
// codec: every segment is fetched as it is listed and, read one after
// another as a player does, the continuity counters of each elementary
// stream never jump where nothing tells a player they may (the first packet
// of a stream marked discontinuous, or a segment listed after a
// discontinuity tag). A jump that nothing marks is what players report as a
// corrupt packet. With key pictures further apart than the segment time, a
// signal loss and restarts: the playlist keeps one target duration, and no
// segment lasts longer than it allows. The segment time changed without a
// new cycle, while ffmpeg plays: segments are cut at the new time from the
// next cut, and no playlist lists a segment above the target it announces.
#include "core/file_util.h"
#include "platform/host/emulator/emu_stamp.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"
#include "tests/support/stream_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

uint64_t now_us() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

struct listed_segment {
  uint64_t sequence;
  bool after_discontinuity;  // listed after #EXT-X-DISCONTINUITY
  std::string bytes;
};

// 90 kHz: how long ffprobe finds the pictures of a TS segment to last, from
// its first picture to the end of its last (a frame at 30 per second).
int64_t picture_span(const std::string& ts_file) {
  std::string out;
  run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts", "-of",
                   "csv=p=0", ts_file},
                  out, 30);
  std::istringstream lines(out);
  int64_t first = -1, last = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    const int64_t pts = std::stoll(line);
    if (first < 0 || pts < first) first = pts;
    if (pts > last) last = pts;
  }
  return first < 0 ? 0 : last - first + 3000;
}

// The PIDs the program map names as elementary streams.
std::vector<int> elementary_pids(const std::string& ts) {
  int pmt_pid = -1;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const auto* p = reinterpret_cast<const uint8_t*>(ts.data() + at);
    const int pid = ((p[1] & 0x1f) << 8) | p[2];
    if (!(p[1] & 0x40) || !(p[3] & 0x10)) continue;
    const size_t body = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
    if (body >= 188) continue;
    const uint8_t* s = p + body + 1 + p[body];
    if (s + 12 > p + 188) continue;
    if (pid == 0 && s[0] == 0x00) pmt_pid = ((s[10] & 0x1f) << 8) | s[11];
    if (pid != pmt_pid || s[0] != 0x02) continue;
    const size_t section_end = 3 + (((s[1] & 0x0f) << 8) | s[2]) - 4;  // before the CRC
    size_t i = 12 + (((s[10] & 0x0f) << 8) | s[11]);
    std::vector<int> pids;
    while (i + 5 <= section_end && s + i + 5 <= p + 188) {
      pids.push_back(((s[i + 1] & 0x1f) << 8) | s[i + 2]);
      i += 5 + (((s[i + 3] & 0x0f) << 8) | s[i + 4]);
    }
    return pids;
  }
  return {};
}

// Counter jumps of the elementary streams in the segments read in order,
// each told with its segment and PID, that nothing marks.
std::string unmarked_jumps(const std::vector<listed_segment>& segments) {
  std::ostringstream said;
  std::map<int, int> last_cc;
  for (const listed_segment& seg : segments) {
    std::vector<int> pids = elementary_pids(seg.bytes);
    std::map<int, bool> seen_here;
    for (size_t at = 0; at + 188 <= seg.bytes.size(); at += 188) {
      const auto* p = reinterpret_cast<const uint8_t*>(seg.bytes.data() + at);
      const int pid = ((p[1] & 0x1f) << 8) | p[2];
      if (std::find(pids.begin(), pids.end(), pid) == pids.end() || !(p[3] & 0x10)) continue;
      const int cc = p[3] & 0x0f;
      const bool marked = (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x80);
      const bool first_here = !seen_here[pid];
      seen_here[pid] = true;
      auto it = last_cc.find(pid);
      if (it != last_cc.end() && cc != ((it->second + 1) & 15) && !marked &&
          !(first_here && seg.after_discontinuity))
        said << "segment " << seg.sequence << ", PID " << pid << ": " << cc << " after " << it->second
             << (first_here ? " (its first packet there)" : "") << "\n";
      last_cc[pid] = cc;
    }
  }
  return said.str();
}

class hls_across_cycles : public ::testing::Test {
 protected:
  // Pictures between two key pictures of stream 0, and the segment time.
  explicit hls_across_cycles(int gop = 15, int splitter_seconds = 1) : gop_(gop), splitter_(splitter_seconds) {}

  void SetUp() override {
    root_ = make_temp_dir("hls-cycles");
    http_ = free_tcp_port();
    std::filesystem::create_directories(root_ + "/box");
    // Segments of a second at key pictures half a second apart: whenever a
    // cycle ends, the segment it was collecting is shorter than a second and
    // kept for the next cycle.
    const std::string stream_ini =
        std::regex_replace(small_h264_stream0_ini, std::regex("venc_gop:\\d+"), "venc_gop:" + std::to_string(gop_));
    ASSERT_TRUE(write_whole_file(root_ + "/box/box.ini",
                                 "p_http_port:" + std::to_string(http_) + "\nhttp_port:" +
                                     std::to_string(free_tcp_port()) + "\nrtsp_port:" +
                                     std::to_string(free_tcp_port()) +
                                     "\nhttps_enable:0\nhtml_username:admin\nhtml_password:pw\n"
                                     "hls_splitter_time:" + std::to_string(splitter_) + "\nhls_buffer_number:8\n"
                                     "g0_s0_http_hls_enable:1\n" +
                                     stream_ini));
    ASSERT_TRUE(box_.start({ENCODERD_BINARY, "-t", "0", "-w", "0"},
                           {"ENCODERD_ROOT=" + root_, "ENCODERD_EMU_STAMP=1"}, root_ + ".out"));
    ASSERT_TRUE(box_.wait_for_output("bsb_mem = ", 60000)) << box_.output();
  }
  void TearDown() override {
    stop_reading();
    if (HasFailure()) ADD_FAILURE() << "encoderd said:\n" << box_.output_for_a_failure();
    box_.stop();
    if (!HasFailure()) remove_box_root(root_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_) + path; }

  std::string set(const std::string& query) {
    std::string out;
    run_and_capture({"curl", "-s", "--max-time", "20", "--digest", "-u", "admin:pw", url(query)}, out, 30);
    return out;
  }

  // Sets stream 0's HLS on or off and waits for the cycle that carries it.
  bool set_hls(int on) {
    const size_t cycles = box_cycles_begun(box_.output());
    set("/set_output?output=0&http_hls_enable=" + std::to_string(on));
    return box_.wait_for([&] { return box_cycles_begun(box_.output()) > cycles; }, 90);
  }

  // The segment names the playlist lists, in order.
  std::vector<std::string> listed() {
    std::string text;
    run_and_capture({"curl", "-s", "--max-time", "5", url("/0.m3u8")}, text, 10);
    std::vector<std::string> names;
    static const std::regex segment(R"(^(\S+\.ts)$)", std::regex::multiline);
    for (std::sregex_iterator it(text.begin(), text.end(), segment), end; it != end; ++it) names.push_back((*it)[1]);
    return names;
  }

  // The hand-off times of the pictures of a listed segment, as ffmpeg reads
  // them out of it.
  std::vector<uint64_t> picture_stamps(const std::string& name) {
    const std::string ts = root_ + "/segment.ts";
    const std::string video = root_ + "/segment.h264";
    std::string out;
    std::filesystem::remove(ts);
    std::filesystem::remove(video);
    run_and_capture({"curl", "-s", "--max-time", "10", "-o", ts, url("/" + name)}, out, 20);
    run_and_capture({"ffmpeg", "-v", "error", "-nostdin", "-i", ts, "-map", "0:v:0", "-c", "copy", "-f", "h264",
                     video},
                    out, 30);
    const std::string bytes = read_whole_file(video);
    std::vector<uint64_t> stamps;
    const std::string uuid(reinterpret_cast<const char*>(emu::stamp_uuid), sizeof emu::stamp_uuid);
    for (size_t at = bytes.find(uuid); at != std::string::npos; at = bytes.find(uuid, at + 1)) {
      uint64_t us = 0;
      if (at + uuid.size() + emu::stamp_bytes <= bytes.size() &&
          emu::read_stamp(reinterpret_cast<const uint8_t*>(bytes.data() + at + uuid.size()), us))
        stamps.push_back(us);
    }
    return stamps;
  }

  // The number of the newest segment the playlist lists (0 for none).
  uint64_t newest_listed() {
    uint64_t newest = 0;
    for (const std::string& name : listed()) newest = std::max<uint64_t>(newest, std::stoull(name.substr(2)));
    return newest;
  }

  // Fetches every segment the playlist lists, once, as a player polling it
  // twice a second would, and keeps them by their number, the target
  // durations the playlist announced, and each playlist that lists a
  // segment above the target it announces.
  void read_along() {
    reader_ = std::thread([this] {
      static const std::regex entry(R"((#EXT-X-DISCONTINUITY\n)?#EXTINF:(\d+)[^\n]*\n(\d+)_(\d+)\.ts)");
      static const std::regex target(R"(#EXT-X-TARGETDURATION:(\d+)\n)");
      const std::string file = root_ + "/segment.ts";
      while (!stop_) {
        std::string text;
        run_and_capture({"curl", "-s", "--max-time", "5", url("/0.m3u8")}, text, 10);
        std::smatch announced;
        if (std::regex_search(text, announced, target)) {
          std::lock_guard<std::mutex> lock(mutex_);
          targets_.insert(std::stoi(announced[1]));
          for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it)
            if (std::stoi((*it)[2]) > std::stoi(announced[1])) {
              over_target_ += text + "\n";
              break;
            }
        }
        for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
          const uint64_t sequence = std::stoull((*it)[4]);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            if (segments_.count(sequence)) continue;
          }
          std::string out;
          std::filesystem::remove(file);
          if (run_and_capture({"curl", "-s", "--fail", "--max-time", "10", "-o", file,
                               url("/" + (*it)[3].str() + "_" + (*it)[4].str() + ".ts")},
                              out, 20) != 0)
            continue;
          const int64_t span = picture_span(file);
          std::lock_guard<std::mutex> lock(mutex_);
          segments_[sequence] = {sequence, (*it)[1].matched, read_whole_file(file)};
          spans_[sequence] = span;
          listed_seconds_[sequence] = std::stoi((*it)[2]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  void stop_reading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  size_t segments_read() {
    std::lock_guard<std::mutex> lock(mutex_);
    return segments_.size();
  }

  // The segments read, one after another as a player reads them; fails
  // the test when the reader missed one, which would make a jump of its own.
  std::vector<listed_segment> read_in_order() {
    std::vector<listed_segment> in_order;
    for (const auto& [sequence, segment] : segments_) {
      if (!in_order.empty() && sequence != in_order.back().sequence + 1) {
        ADD_FAILURE() << "segment " << in_order.back().sequence + 1 << " was not read";
        return {};
      }
      in_order.push_back(segment);
    }
    return in_order;
  }

  const int gop_;
  const int splitter_;
  std::string root_;
  int http_ = 0;
  child_process box_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<uint64_t, listed_segment> segments_;
  std::map<uint64_t, int64_t> spans_;  // by number: picture_span of each segment read
  std::map<uint64_t, int> listed_seconds_;  // by number: the EXTINF it was listed with
  std::set<int> targets_;              // every EXT-X-TARGETDURATION announced
  std::string over_target_;            // playlists listing a segment above their target
};

TEST_F(hls_across_cycles, the_first_segment_after_hls_comes_back_holds_the_new_cycles_pictures_only) {
  ASSERT_TRUE(box_.wait_for([&] { return listed().size() >= 2; }, 90));
  ASSERT_TRUE(set_hls(0)) << "HLS off";
  const uint64_t back = now_us();
  ASSERT_TRUE(set_hls(1)) << "HLS on";

  // The first segment with a picture handed out after HLS came back.
  std::set<std::string> seen;
  std::vector<uint64_t> first;
  ASSERT_TRUE(box_.wait_for(
      [&] {
        for (const std::string& name : listed()) {
          if (!seen.insert(name).second) continue;
          std::vector<uint64_t> stamps = picture_stamps(name);
          for (uint64_t us : stamps)
            if (us > back) first = stamps;
          if (!first.empty()) return true;
        }
        return false;
      },
      90));
  size_t old = 0;
  for (uint64_t us : first) old += us < back;
  EXPECT_GT(first.size(), 15u);
  EXPECT_EQ(old, 0u) << "of " << first.size() << " pictures";
}

TEST_F(hls_across_cycles, no_counter_jumps_unmarked_through_restarts_and_changes_of_the_sound) {
  read_along();
  ASSERT_TRUE(box_.wait_for([&] { return segments_read() >= 3; }, 90));
  const char* changes[] = {
      "/set_output?output=0&venc_bitrate=900",
      "/set_output?output=0&aenc_samplerate=44100",
      "/set_output?output=0&aenc_samplerate=48000",
      "/set_output?output=0&aenc_codec=1&aenc_bitrate=48000",
      "/set_output?output=0&aenc_codec=6&aenc_bitrate=128000",
      "/set_output?output=0&aenc_codec=10&aenc_bitrate=64000",
      "/set_output?output=0&aenc_codec=0&aenc_bitrate=128000",
      "/set_output?output=0&venc_bitrate=700",
  };
  for (const char* query : changes) {
    SCOPED_TRACE(query);
    const size_t cycles = box_cycles_begun(box_.output());
    ASSERT_EQ(set(query), "succeed");
    ASSERT_TRUE(box_.wait_for([&] { return box_cycles_begun(box_.output()) > cycles; }, 90));
    // Three segments of the new cycle.
    const size_t had = segments_read();
    ASSERT_TRUE(box_.wait_for([&] { return segments_read() >= had + 3; }, 90));
  }
  stop_reading();

  const std::vector<listed_segment> in_order = read_in_order();
  EXPECT_GE(in_order.size(), 24u);
  EXPECT_EQ(unmarked_jumps(in_order), "");
}

// Key pictures every 2 s and a segment time of 1 s: each key picture ends a
// segment of 2 s, and a playlist announces a target of 2 s. A cycle's short
// tail joined to the next cycle's first segment would make one of about 3 s,
// which only a larger target allows: the tail is given back instead and the
// joint marked. A signal loss switches the encoder to key pictures a fifth
// of a second apart, whose cycle always ends with a short tail.
class hls_with_long_key_intervals : public hls_across_cycles {
 protected:
  hls_with_long_key_intervals() : hls_across_cycles(60) {}
};

TEST_F(hls_with_long_key_intervals, the_target_duration_stays_through_a_signal_loss_and_restarts) {
  read_along();
  ASSERT_TRUE(box_.wait_for([&] { return segments_read() >= 3; }, 90));
  // Each is asked of the emulated input, or of the web API.
  struct step {
    const char* what;
    const char* input;
    const char* query;
  };
  const step steps[] = {
      {"signal lost", "signal 0", nullptr},
      {"signal back", "signal 1", nullptr},
      {"bitrate set", nullptr, "/set_output?output=0&venc_bitrate=900"},
      {"signal lost again", "signal 0", nullptr},
      {"signal back again", "signal 1", nullptr},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    const size_t cycles = box_cycles_begun(box_.output());
    if (s.input) {
      ASSERT_EQ(emu_socket_request(root_, s.input).rfind("ok", 0), 0u);
    } else {
      ASSERT_EQ(set(s.query), "succeed");
    }
    ASSERT_TRUE(box_.wait_for([&] { return box_cycles_begun(box_.output()) > cycles; }, 90));
    const size_t had = segments_read();
    ASSERT_TRUE(box_.wait_for([&] { return segments_read() >= had + 3; }, 90));
  }
  stop_reading();

  EXPECT_EQ(targets_, std::set<int>{2});
  const int target = targets_.empty() ? 0 : *targets_.rbegin();
  // Each segment as ffprobe finds it, rounded to the nearest second, within
  // the target.
  for (const auto& [sequence, span] : spans_) EXPECT_LT(span, target * 90000 + 45000) << "segment " << sequence;
  // And none is listed as lasting no whole second, an entry players drop.
  for (const auto& [sequence, seconds] : listed_seconds_) EXPECT_GE(seconds, 1) << "segment " << sequence;
  const std::vector<listed_segment> in_order = read_in_order();
  EXPECT_GE(in_order.size(), 18u);
  EXPECT_EQ(unmarked_jumps(in_order), "");
}

// Key pictures every half second and a segment time of 4 s, changed to 3 s
// and back by the web API while ffmpeg plays the playlist: no new cycle
// begins, the segment being cut when the change comes ends as it may, and
// every later one lasts the new time.
class hls_segment_time_changes : public hls_across_cycles {
 protected:
  hls_segment_time_changes() : hls_across_cycles(15, 4) {}
};

TEST_F(hls_segment_time_changes, apply_from_the_next_cut_and_no_playlist_lists_a_segment_above_its_target) {
  if (const std::string why = stream_player::unavailable(player_kind::ffmpeg); !why.empty()) GTEST_SKIP() << why;
  read_along();
  ASSERT_TRUE(box_.wait_for([&] { return segments_read() >= 2; }, 90));
  stream_player player;
  ASSERT_TRUE(player.start(player_kind::ffmpeg, url("/0.m3u8"), root_ + "/player"));
  ASSERT_TRUE(player.shows(30)) << player.output().substr(0, 20000);
  player.mark();
  const size_t cycles = box_cycles_begun(box_.output());
  for (int seconds : {3, 4}) {
    SCOPED_TRACE(seconds);
    ASSERT_EQ(set("/set_adv?hls_splitter_time=" + std::to_string(seconds)), "succeed");
    // The segment being cut as the setting changed is listed next at the
    // latest: the ones after it are cut at the new time.
    const uint64_t from = newest_listed() + 2;
    ASSERT_TRUE(box_.wait_for(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return segments_.count(from + 1) > 0;
        },
        90));
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint64_t n = from; n <= from + 1; ++n) {
      EXPECT_EQ(listed_seconds_[n], seconds) << "segment " << n;
      EXPECT_NEAR(double(spans_[n]) / 90000, seconds, 0.25) << "segment " << n;
    }
  }
  const long pictures = player.pictures();
  ASSERT_TRUE(player.shows(pictures + 30)) << player.output().substr(0, 20000);
  stop_reading();
  EXPECT_EQ(box_cycles_begun(box_.output()), cycles);
  EXPECT_EQ(over_target_, "");
  EXPECT_EQ(player.complaints(), "");
  player.stop();
  player.remove_files();
}

}  // namespace
