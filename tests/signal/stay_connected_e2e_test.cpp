// Players that stay connected to the HTTP and RTSP outputs while the box
// starts new encoding cycles: a signal loss and its return, a setter that
// restarts the encoders, a codec change, and changes of the sound (its rate,
// its AAC mode, its codec). ffmpeg, GStreamer and VLC each watch every output
// kind as a viewer would, and every warning they print about the stream
// counts.
#include "tests/signal/whole_box.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"
#include "tests/support/stream_player.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

class stay_connected_e2e : public whole_box_suite, public ::testing::WithParamInterface<player_kind> {
 protected:
  static void SetUpTestSuite() {
    start_box("stay-connected", "640 360 30 p hdmi 1 48000",
              "html_username:admin\n"
              "html_password:pw\n" +
                  std::string(small_h264_stream0_ini) +
                  "g0_s0_venc_bitrate:600\n"
                  "g0_s0_http_ts_enable:1\n"
                  "g0_s0_http_flv_enable:1\n"
                  "g0_s0_http_fmp4_enable:1\n"
                  "g0_s0_http_hls_enable:1\n"
                  "hls_splitter_time:1\n"
                  "hls_buffer_number:8\n",
              rtsp_port_);
  }
  static void TearDownTestSuite() {
    // The players' files lie beside the box's root and go with it.
    const bool keep = ::testing::UnitTest::GetInstance()->Failed();
    for (const char* name : {".codec_change.ts", ".curl.out"})
      if (!keep) std::remove((root_ + name).c_str());
    stop_box();
  }
  void SetUp() override {
    whole_box_suite::SetUp();
    const std::string why = stream_player::unavailable(GetParam());
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    for (auto& [player, curl] : taps_) {
      curl->stop();
      if (!HasFailure()) {
        std::remove(tap_files_[player].c_str());
        std::remove((tap_files_[player] + ".curl.out").c_str());
      }
    }
    if (!HasFailure()) std::remove((root_ + ".hls_sent.ts").c_str());
    for (const auto& p : players_) {
      p->stop();
      if (!HasFailure()) p->remove_files();
    }
  }

  static std::string url(const std::string& path) {
    if (path.rfind("rtsp:", 0) == 0) return "rtsp://127.0.0.1:" + std::to_string(rtsp_port_) + "/0";
    return "http://127.0.0.1:" + std::to_string(http_) + path;
  }

  static std::string set(const std::string& query) {
    std::string out;
    run_and_capture({"curl", "-s", "--max-time", "10", "--digest", "-u", "admin:pw", url(query)}, out, 20);
    return out;
  }


  // A player reads a live playlist from a few segments before its end: true
  // once the HLS playlist holds three.
  static bool playlist_under_way() {
    return proc_->wait_for(
        [&] {
          std::string text;
          run_and_capture({"curl", "-s", "--max-time", "5", url("/0.m3u8")}, text, 10);
          size_t n = 0;
          for (size_t at = text.find("#EXTINF"); at != std::string::npos; at = text.find("#EXTINF", at + 1)) ++n;
          return n >= 3;
        },
        60);
  }

  // A player of this test's kind watching the output at path (an HTTP path,
  // or "rtsp:/0" for stream 0 over RTSP).
  stream_player& watch(const std::string& path) {
    players_.push_back(std::make_unique<stream_player>());
    stream_player& p = *players_.back();
    std::string name = path.substr(1);
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    const std::string work = root_ + "." + player_name(GetParam()) + "_" + name + "_" + std::to_string(players_.size());
    EXPECT_TRUE(p.start(GetParam(), url(path), work)) << path;
    return p;
  }

  // What the box sends a TS viewer, as a second viewer beside the player p
  // gets it from now on.
  void tap(const stream_player& p) {
    const std::string file = root_ + ".tap_" + std::to_string(++taps_made_) + ".ts";
    std::unique_ptr<child_process>& curl = taps_[&p];
    if (curl) {
      curl->stop();
      std::remove(tap_files_[&p].c_str());
      std::remove((tap_files_[&p] + ".curl.out").c_str());
    }
    curl = std::make_unique<child_process>();
    tap_files_[&p] = file;
    EXPECT_TRUE(curl->start({"curl", "-s", "-N", "-o", file, url("/0.ts")}, {}, file + ".curl.out"));
  }

  // A file of what the box sent of the stream p plays, up to now: from the
  // TS tap beside it, or the HLS segments its playlist lists now.
  std::string what_the_box_sent(const stream_player& p, const std::string& path) {
    if (path == "/0.ts") return tap_files_[&p];
    std::string playlist;
    run_and_capture({"curl", "-s", "--max-time", "5", url("/0.m3u8")}, playlist, 10);
    std::vector<std::string> segments;
    std::istringstream lines(playlist);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] != '#') segments.push_back(line);
    // A segment lasts a second: the last six hold the player's last three
    // seconds and the few it plays behind the live end.
    if (segments.size() > 6) segments.erase(segments.begin(), segments.end() - 6);
    const std::string file = root_ + ".hls_sent.ts";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const std::string& segment : segments) {
      std::string bytes;
      run_and_capture({"curl", "-s", "--max-time", "10", url("/" + segment)}, bytes, 20);
      out << bytes;
    }
    return file;
  }

  std::vector<std::unique_ptr<stream_player>> players_;
  std::map<const stream_player*, std::unique_ptr<child_process>> taps_;
  std::map<const stream_player*, std::string> tap_files_;
  int taps_made_ = 0;
  static int rtsp_port_;
};

int stay_connected_e2e::rtsp_port_ = free_tcp_port();

// The TS packets of a capture, with what a viewer checks of them.
struct ts_capture {
  struct table_version {
    size_t packet;  // where the table with this version first came
    int version;
  };
  std::vector<table_version> pmt_versions;  // each change of the program map's version
  std::map<int, size_t> first_marked;       // PID -> first packet with discontinuity_indicator
  int continuity_errors = 0;

  explicit ts_capture(const std::string& bytes) {
    int pmt_pid = -1;
    std::map<int, int> last_cc;
    for (size_t at = 0, n = 0; at + 188 <= bytes.size(); at += 188, ++n) {
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
      if (p[0] != 0x47) {
        ++continuity_errors;
        continue;
      }
      int pid = ((p[1] & 0x1f) << 8) | p[2];
      bool start = p[1] & 0x40;
      bool payload = p[3] & 0x10;
      bool adaptation = p[3] & 0x20;
      int cc = p[3] & 0x0f;
      size_t body = 4;
      if (adaptation) {
        if (p[4] > 0 && (p[5] & 0x80) && !first_marked.count(pid)) first_marked[pid] = n;
        body += 1 + p[4];
      }
      if (payload) {
        auto it = last_cc.find(pid);
        if (it != last_cc.end() && cc != ((it->second + 1) & 15)) ++continuity_errors;
        last_cc[pid] = cc;
      }
      if (!payload || !start || body >= 188) continue;
      const uint8_t* section = p + body + 1 + p[body];  // after the pointer field
      if (section + 8 > p + 188) continue;
      if (pid == 0 && section[0] == 0x00 && section + 12 <= p + 188)
        pmt_pid = ((section[10] & 0x1f) << 8) | section[11];
      if (pid == pmt_pid && section[0] == 0x02) {
        int version = (section[5] >> 1) & 0x1f;
        if (pmt_versions.empty() || pmt_versions.back().version != version) pmt_versions.push_back({n, version});
      }
    }
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A second's pictures of the input.
constexpr long a_second = 30;

TEST_P(stay_connected_e2e, viewers_of_every_output_see_one_stream_through_a_signal_loss_and_a_restart) {
  ASSERT_TRUE(playlist_under_way());
  const size_t box_said = proc_->output().size();
  const std::vector<std::string> paths = {"/0.ts", "/0.flv", "/0.mp4", "/0.m3u8"};
  for (const std::string& path : paths) watch(path);
  // What a player says while it joins a stream (pictures before the first
  // key picture, a late start, its first seconds) is not about the new
  // cycles.
  for (size_t i = 0; i < paths.size(); ++i) {
    ASSERT_TRUE(players_[i]->shows(5 * a_second)) << paths[i] << "\n" << players_[i]->output().substr(0, 20000);
    players_[i]->mark();
  }

  enum class loss { none, begins, ends };
  struct step {
    const char* what;
    std::string (*cause)(const std::string& root);
    loss signal;
  };
  const step steps[] = {
      {"signal lost", [](const std::string& root) { return emu_socket_request(root, "signal 0"); }, loss::begins},
      {"signal back", [](const std::string& root) { return emu_socket_request(root, "signal 1"); }, loss::ends},
      {"bitrate set", [](const std::string&) { return set("/set_output?output=0&venc_bitrate=800"); }, loss::none},
  };
  // The signal loss asked for is a jump in the stream this test caused: it
  // lasts from asking for it to the cycle after the signal's return, and
  // is told to each player with what the player said from asking for it to
  // asking for the next change. Its slack is a segment of the playlist (an
  // HLS player takes the pictures up at one's start).
  constexpr double loss_slack = 1.0;
  std::vector<size_t> said_at_loss;
  std::chrono::steady_clock::time_point loss_asked;
  double loss_lasted = -1;
  auto tell_the_loss = [&] {
    if (loss_lasted < 0) return;
    for (size_t i = 0; i < paths.size(); ++i)
      players_[i]->caused_a_jump(said_at_loss[i], players_[i]->said(), loss_lasted, loss_slack);
    loss_lasted = -1;
  };
  for (const step& s : steps) {
    tell_the_loss();
    std::vector<long> before;
    for (const auto& p : players_) before.push_back(p->pictures());
    const size_t cycles = cycles_begun();
    if (s.signal == loss::begins) {
      said_at_loss.clear();
      for (const auto& p : players_) said_at_loss.push_back(p->said());
      loss_asked = std::chrono::steady_clock::now();
    }
    s.cause(root_);
    ASSERT_TRUE(wait_for_new_cycle(cycles)) << s.what << "\n" << proc_->output_for_a_failure();
    if (s.signal == loss::ends)
      loss_lasted = std::chrono::duration<double>(std::chrono::steady_clock::now() - loss_asked).count();
    // Every player is still there and shows a second of the new cycle's pictures.
    for (size_t i = 0; i < paths.size(); ++i)
      EXPECT_TRUE(players_[i]->shows(before[i] + a_second)) << s.what << ": " << paths[i] << " stopped at "
                                                            << players_[i]->pictures() << " pictures\n"
                                                            << players_[i]->complaints();
  }
  tell_the_loss();
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_TRUE(players_[i]->running()) << paths[i] << "\n" << players_[i]->complaints();
    players_[i]->stop();
    EXPECT_EQ(players_[i]->complaints(), "") << paths[i];
  }
  // The HLS player asks for each segment once, as ffmpeg, GStreamer and VLC
  // each do while they read a live playlist in order (GStreamer losing its
  // place across the loss takes up at the live end, with segments it has not
  // asked for). A segment whose listed duration is far from how long it
  // lasts misleads a player that places the segments by those durations,
  // which asks for the same ones again and again.
  std::map<std::string, int> asked;
  const std::string said = proc_->output().substr(box_said);
  for (size_t at = said.find("get:/0_"); at != std::string::npos; at = said.find("get:/0_", at + 1)) {
    const size_t end = said.find(".ts", at);
    if (end != std::string::npos && end - at < 32) ++asked[said.substr(at + 4, end + 3 - (at + 4))];
  }
  EXPECT_GE(asked.size(), 10u) << "HLS segments asked for";
  for (const auto& [segment, times] : asked) EXPECT_LE(times, 1) << segment << " asked for";
}

TEST_P(stay_connected_e2e, a_codec_change_ends_flv_and_fmp4_viewers_and_is_marked_in_ts_and_hls) {
  stream_player& flv = watch("/0.flv");
  stream_player& mp4 = watch("/0.mp4");
  stream_player& ts = watch("/0.ts");
  for (stream_player* p : {&flv, &mp4, &ts}) ASSERT_TRUE(p->shows(10)) << p->output().substr(0, 20000);
  const std::string capture = root_ + ".codec_change.ts";
  // curl makes the file with the first bytes it is sent: until then the one
  // of the player before would be read, and the codec changed before this
  // capture began.
  std::remove(capture.c_str());
  child_process curl;
  curl.start({"curl", "-s", "-N", "-o", capture, url("/0.ts")}, {}, root_ + ".curl.out");
  ASSERT_TRUE(curl.wait_for([&] { return read_file(capture).size() > 200000; }, 60));

  size_t cycles = cycles_begun();
  set("/set_output?output=0&venc_codec=265");
  ASSERT_TRUE(wait_for_new_cycle(cycles)) << proc_->output_for_a_failure();
  const long ts_at_change = ts.pictures();
  // The HLS playlist marks the first segment of the new codec.
  EXPECT_TRUE(proc_->wait_for(
      [&] {
        std::string text;
        run_and_capture({"curl", "-s", "--max-time", "5", url("/0.m3u8")}, text, 10);
        return text.find("#EXT-X-DISCONTINUITY\n") != std::string::npos;
      },
      60));
  // The FLV output cannot carry H.265, the fMP4 one can but with another
  // sample description: either way the players are sent away to start over,
  // and one that comes back to fMP4 is shown the new codec's pictures.
  EXPECT_TRUE(flv.ends_within(60)) << flv.output().substr(0, 20000);
  EXPECT_TRUE(mp4.ends_within(60)) << mp4.output().substr(0, 20000);
  stream_player& back = watch("/0.mp4");
  EXPECT_TRUE(back.shows(a_second)) << back.output().substr(0, 20000);
  // A TS player follows the new program map and goes on. ffmpeg keeps the
  // decoder it opened at the start for the stream it picked then, so it
  // cannot; what it is sent is checked from the bytes below.
  if (GetParam() != player_kind::ffmpeg) {
    EXPECT_TRUE(ts.shows(ts_at_change + a_second)) << ts.output().substr(0, 20000);
  }
  // The TS stream gets a new program map version, and the first packet of
  // each stream after it is marked discontinuous; the counters never jump.
  const size_t had = read_file(capture).size();
  ASSERT_TRUE(curl.wait_for([&] { return read_file(capture).size() > had + 200000; }, 60));
  curl.stop();
  ts_capture got(read_file(capture));
  ASSERT_EQ(got.pmt_versions.size(), 2u);
  EXPECT_NE(got.pmt_versions[0].version, got.pmt_versions[1].version);
  EXPECT_FALSE(got.first_marked.empty());
  for (const auto& [pid, packet] : got.first_marked) EXPECT_GT(packet, got.pmt_versions[1].packet) << pid;
  EXPECT_EQ(got.continuity_errors, 0);

  cycles = cycles_begun();
  set("/set_output?output=0&venc_codec=96");
  EXPECT_TRUE(wait_for_new_cycle(cycles)) << proc_->output_for_a_failure();
}

// The sound a player decodes goes on, and its last three seconds, surely of
// the cycle it was made in, are frames decoded at the rate they were made
// at; and the sound the box sent over that time (in `sent`, a TS file) fills
// every three seconds of it. Which of the two lost sound is told apart: the
// box's own times show a frame it left out, whatever the machine's load,
// while a player on a loaded machine moves its frames by whole frames on its
// own timeline (see sound_rate_share).
void expect_the_sound_goes_on_at_its_rate(child_process& box, stream_player& p, const std::string& path,
                                          const std::string& sent) {
  // A player whose sound stopped would still hold the frames it had.
  const size_t frames = p.sound().size();
  EXPECT_TRUE(box.wait_for([&] { return p.sound().size() > frames + 20; }, 10))
      << path << ": the sound stopped after " << frames << " frames";
  // ffmpeg places the frames inside a TS packet by the rate it started
  // with: a window's ends may be a few frames' steps off.
  std::vector<stream_player::sound_frame> tail = p.sound();
  const double end = tail.empty() ? 0 : tail.back().start;
  tail.erase(tail.begin(), std::find_if(tail.begin(), tail.end(),
                                        [&](const stream_player::sound_frame& f) { return f.start >= end - 3; }));
  EXPECT_GT(tail.size(), 50u) << path << ": sound frames decoded in its last three seconds";
  const double filled = sound_rate_share(tail);
  EXPECT_GT(filled, 0.95) << path << ": the sound decoded fills that share of its time";
  EXPECT_LT(filled, 1.05) << path << ": the sound decoded fills that share of its time";
  // The player plays a few seconds behind what the box sends last.
  const std::vector<stream_player::sound_frame> box_sent = ts_sound_frames(sent);
  ASSERT_GT(box_sent.size(), 50u) << path << ": sound frames the box sent";
  const auto [least, most] = sound_coverage_range(box_sent, 3, box_sent.back().start - 6);
  EXPECT_GT(least, 0.95) << path << ": the sound the box sent fills no more than that share of some three seconds";
  EXPECT_LT(most, 1.05) << path << ": the sound the box sent fills as much as that share of some three seconds";
}

// The sound made otherwise: another rate, another AAC mode at the same
// rate, another codec. The FLV, fMP4 and RTSP players set their sound
// decoders up once, from a header or a description, so the box cannot carry
// them on: each is ended, before it is given a frame of the new sound. (FLV
// carries AAC alone: under MP2 or Opus it is sent the AAC the box makes
// beside them, and its players are kept while that follows on.) A player
// that is kept (TS and HLS, whose frames carry their setup) goes on without
// an error and decodes the new sound at the rate it was made at, but for a
// player that keeps the sound it set up for the codec before (see below):
// its pictures go on and its sound falls silent, as a viewer would find it,
// and one that connects again plays the new sound.
TEST_P(stay_connected_e2e,
       players_across_a_change_of_the_sound_decode_it_without_an_error_or_are_ended_or_get_a_new_codec_by_reconnecting) {
  if (GetParam() == player_kind::vlc) GTEST_SKIP() << "the sound is read from the frames ffmpeg and GStreamer decode";
  struct change {
    const char* what;
    const char* query;
    bool codec;  // another codec of the sound
  };
  // The last brings back the sound the other tests of the box expect.
  const change changes[] = {
      {"rate 48000 to 44100", "/set_output?output=0&aenc_samplerate=44100", false},
      {"rate 44100 to 48000", "/set_output?output=0&aenc_samplerate=48000", false},
      {"AAC mode 0 to 1 at 48000", "/set_output?output=0&aenc_codec=1&aenc_bitrate=48000", false},
      {"AAC mode 1 to MP2", "/set_output?output=0&aenc_codec=6&aenc_bitrate=128000", true},
      {"MP2 to Opus", "/set_output?output=0&aenc_codec=10&aenc_bitrate=64000", true},
      {"Opus to AAC mode 0", "/set_output?output=0&aenc_codec=0&aenc_bitrate=128000", true},
  };
  const char* const expected_sound = "/set_output?output=0&aenc_codec=0&aenc_samplerate=48000&aenc_bitrate=128000";
  const std::vector<std::string> paths = {"/0.flv", "/0.mp4", "/0.ts", "/0.m3u8", "rtsp:/0"};
  ASSERT_TRUE(playlist_under_way());
  bool expected_sound_set = false;
  size_t sources = 0;  // the RTP output's changes of the sound before the last set
  for (const change& c : changes) {
    SCOPED_TRACE(c.what);
    std::vector<stream_player*> watching;
    for (const std::string& path : paths) {
      // An RTSP player that describes the stream while the RTP outputs of a
      // cycle begun before still have to open is told what is being left,
      // and is ended when they open: it comes again, as a viewer would.
      stream_player* p = &watch(path);
      for (int again = 0; again < 3 && !p->shows(2 * a_second) && !p->running(); ++again) p = &watch(path);
      if (path == "/0.ts") tap(*p);
      ASSERT_TRUE(p->shows(2 * a_second)) << path << "\n" << p->output().substr(0, 20000);
      watching.push_back(p);
    }
    // Connected after the change before (at least seven seconds after it, so
    // an HLS player that starts a few segments back starts after it too),
    // a TS or HLS player plays the sound made since: after a change of the
    // codec, what a viewer whose player fell silent gets by reconnecting.
    for (size_t i = 0; i < paths.size(); ++i)
      if (paths[i] == "/0.ts" || paths[i] == "/0.m3u8")
        expect_the_sound_goes_on_at_its_rate(*proc_, *watching[i], paths[i],
                                             what_the_box_sent(*watching[i], paths[i]));
    for (stream_player* p : watching) p->mark();
    const size_t cycles = cycles_begun();
    sources = count_of(proc_->output(), "now sends another kind of audio");
    ASSERT_EQ(set(c.query), "succeed");
    expected_sound_set = &c == &changes[std::size(changes) - 1];
    ASSERT_TRUE(wait_for_new_cycle(cycles)) << proc_->output_for_a_failure();
    // The sound the box sends from the new cycle on, beside a TS player kept.
    for (stream_player* p : watching)
      if (taps_.count(p)) tap(*p);
    for (size_t i = 0; i < paths.size(); ++i) {
      stream_player& p = *watching[i];
      // Ended, or through the joint and seven seconds of pictures on.
      const long at_cycle = p.pictures();
      proc_->wait_for([&] { return !p.running() || p.pictures() > at_cycle + 7 * a_second; }, 90);
      const bool ended = !p.running();
      // A player kept on TS or HLS across a change of codec may keep the
      // sound it set up for the codec before, and then cannot decode the new
      // one. ffmpeg keeps its sound decoder (see
      // complaints_but_a_stale_sound_decoder): only what that decoder and its
      // parser say of it is left out of its complaints. GStreamer's TS
      // demuxer keeps the stream it made for the sound's PID when a new
      // program map gives that PID another type, and says so ("Stream already
      // present"): it says nothing else of it, and decodes no more sound.
      // Either way the pictures must go on, and every other complaint counts;
      // only the new sound is not checked.
      const bool kept_on = !ended && c.codec && (paths[i] == "/0.ts" || paths[i] == "/0.m3u8");
      const bool stale_sound_decoder = kept_on && GetParam() == player_kind::ffmpeg;
      const bool stale_sound_stream = kept_on && GetParam() == player_kind::gstreamer &&
                                      p.output().find("Stream already present", p.marked()) != std::string::npos;
      EXPECT_EQ(stale_sound_decoder ? p.complaints_but_a_stale_sound_decoder() : p.complaints(), "")
          << paths[i] << (ended ? " (ended)" : "");
      if (ended) continue;
      EXPECT_GT(p.pictures(), at_cycle + 7 * a_second) << paths[i] << " neither ended nor went on\n"
                                                       << p.output().substr(0, 20000);
      // The new sound of a player that keeps the old decoder is checked in
      // a player that connects again, at the next step or after the walk.
      if (stale_sound_decoder || stale_sound_stream) continue;
      expect_the_sound_goes_on_at_its_rate(*proc_, p, paths[i], what_the_box_sent(p, paths[i]));
    }
    for (stream_player* p : watching) {
      p->stop();
      if (taps_.count(p)) taps_[p]->stop();
    }
    if (HasFailure()) break;
  }
  // The last change's new codec, as a TS or HLS player that connects again
  // plays it.
  if (expected_sound_set && !HasFailure()) {
    for (const std::string path : {"/0.ts", "/0.m3u8"}) {
      stream_player& p = watch(path);
      if (path == std::string("/0.ts")) tap(p);
      ASSERT_TRUE(p.shows(2 * a_second)) << path << "\n" << p.output().substr(0, 20000);
      expect_the_sound_goes_on_at_its_rate(*proc_, p, path, what_the_box_sent(p, path));
      p.stop();
      if (taps_.count(&p)) taps_[&p]->stop();
    }
  }
  // The sound the other tests of the box expect, set again when the walk
  // stopped before its last change, once its RTP output sends it: a player
  // that describes the stream before would be ended.
  if (!expected_sound_set) {
    const size_t cycles = cycles_begun();
    sources = count_of(proc_->output(), "now sends another kind of audio");
    set(expected_sound);
    EXPECT_TRUE(wait_for_new_cycle(cycles)) << proc_->output_for_a_failure();
  }
  EXPECT_TRUE(proc_->wait_for([&] { return count_of(proc_->output(), "now sends another kind of audio") > sources; }, 60));
}

INSTANTIATE_TEST_SUITE_P(players, stay_connected_e2e,
                         ::testing::Values(player_kind::ffmpeg, player_kind::gstreamer, player_kind::vlc),
                         [](const ::testing::TestParamInfo<player_kind>& info) { return player_name(info.param); });

}  // namespace
