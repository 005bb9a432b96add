// Players of the box's HTTP outputs, started and read as a viewer would.
#include "tests/support/stream_player.h"

#include "tests/support/gst_lines.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What each player says when a stream's times, packets or tables do not
// follow on, or when its decoders cannot decode what they are given. Warnings a busy machine alone brings about are not among them:
// a picture late by milliseconds or (VLC, "computer too slow?") by seconds,
// a decoder skipping work to catch up, a gap in the clock where an encoder
// short of time left pictures out. A player that froze is seen in the
// pictures it no longer shows.
const std::vector<std::string>& complaint_words(player_kind kind) {
  static const std::vector<std::string> ffmpeg = {"out of order", "monoton", "MOOV", "corrupt", "Continuity",
                                                  "Invalid", "Error while decoding", "exceeds limit"};
  static const std::vector<std::string> gstreamer = {"decreasing timestamp", "discontinuity", "dts gap",
                                                     "out of order", "Lost synchronization", "Could not decode",
                                                     "decoding error", "Failed to decode", "not-negotiated"};
  static const std::vector<std::string> vlc = {"discontinuity", "Timestamp conversion failed",
                                               "Could not convert timestamp", "early picture skipped"};
  switch (kind) {
    case player_kind::gstreamer: return gstreamer;
    case player_kind::vlc: return vlc;
    default: return ffmpeg;
  }
}

// VLC writes one picture in this many to its picture directory.
constexpr long vlc_picture_ratio = 10;
// The user VLC runs as when the tests run as root (it refuses root).
constexpr const char* unprivileged_id = "65534";



// What ffmpeg says of the sound stream that a sound decoder set up for
// another codec brings about (see complaints_but_a_stale_sound_decoder).
// ffmpeg numbers the streams of the box's TS as its program map lists them,
// the pictures first: the sound is input stream #0:1, and stream 1 of the
// output that copies every stream.
bool from_a_stale_sound_decoder(const std::string& line) {
  for (const char* decoder : {"[aac @", "[mp2 @", "[mp2float @", "[mp3 @", "[mp3float @", "[opus @", "[libopus @",
                              "[ac3 @"})
    if (line.rfind(decoder, 0) == 0) return true;
  return line.rfind("Error while decoding stream #0:1:", 0) == 0 ||
         (line.rfind("[null @", 0) == 0 &&
          line.find("non monotonically increasing dts to muxer in stream 1:") != std::string::npos);
}

bool found(const std::string& program) {
  std::string out;
  return run_and_capture({"sh", "-c", "command -v " + program}, out, 10) == 0;
}

}  // namespace

const char* player_name(player_kind kind) {
  switch (kind) {
    case player_kind::gstreamer: return "gstreamer";
    case player_kind::vlc: return "vlc";
    default: return "ffmpeg";
  }
}

std::string stream_player::unavailable(player_kind kind) {
  std::string out;
  switch (kind) {
    case player_kind::ffmpeg:
      return found("ffmpeg") ? "" : "ffmpeg is not installed";
    case player_kind::gstreamer:
      if (!found("gst-launch-1.0") || !found("gst-inspect-1.0")) return "GStreamer's tools are not installed";
      for (const char* element : {"playbin3", "souphttpsrc", "flvdemux", "qtdemux", "tsdemux", "hlsdemux2",
                                  "rtspsrc", "avdec_h264", "avdec_h265", "fakesink"})
        if (run_and_capture({"gst-inspect-1.0", "--exists", element}, out, 20) != 0)
          return std::string("GStreamer has no ") + element;
      return "";
    case player_kind::vlc:
      if (!found("cvlc")) return "cvlc is not installed";
      if (::geteuid() == 0 &&
          run_and_capture({"setpriv", "--reuid=" + std::string(unprivileged_id), "--regid=" + std::string(unprivileged_id),
                           "--clear-groups", "--", "true"},
                          out, 10) != 0)
        return "no user but root to run VLC as";
      return "";
  }
  return "";
}

bool stream_player::start(player_kind kind, const std::string& url, const std::string& work) {
  kind_ = kind;
  work_ = work;
  mark_ = 0;
  sound_mark_ = 0;
  jumps_.clear();
  const std::string output = work + ".out";
  switch (kind) {
    case player_kind::ffmpeg: {
      const std::string progress = work + ".progress";
      std::remove(progress.c_str());
      const std::string sound = work + ".sound";
      std::remove(progress.c_str());
      std::remove(sound.c_str());
      // Decodes the pictures (counted in its progress file) and the sound
      // (a line per frame in its sound file), and copies every stream as it
      // comes, so that it checks the packets of each.
      return proc_.start({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-v", "warning", "-progress", progress,
                          "-i", url, "-map", "0:v", "-f", "null", "-", "-map", "0:a?", "-flush_packets", "1", "-f", "framecrc", sound,
                          "-map", "0", "-c", "copy", "-f", "null", "-"},
                         {}, output);
    }
    case player_kind::gstreamer:
      // The sinks play each picture and sound frame at its time and report
      // it; warnings of every element are printed.
      return proc_.start({"gst-launch-1.0", "-v", "playbin3", "uri=" + url,
                          "video-sink=fakesink name=pictures sync=true silent=false",
                          "audio-sink=fakesink name=sounds sync=true silent=false"},
                         {"GST_DEBUG=*:2", "GST_DEBUG_NO_COLOR=1"}, output);
    case player_kind::vlc: {
      // A home and a picture directory of its own that its user can write.
      const std::string home = work + ".vlc";
      const std::string scenes = home + "/pictures";
      remove_tree(home);
      ::mkdir(home.c_str(), 0777);
      ::mkdir(scenes.c_str(), 0777);
      ::chmod(home.c_str(), 0777);  // the umask takes bits away
      ::chmod(scenes.c_str(), 0777);
      std::vector<std::string> argv;
      if (::geteuid() == 0)
        argv = {"setpriv", "--reuid=" + std::string(unprivileged_id), "--regid=" + std::string(unprivileged_id),
                "--clear-groups", "--"};
      argv.insert(argv.end(), {"env", "HOME=" + home, "cvlc", "-I", "dummy", "-vv", "--aout=dummy", "--vout=dummy",
                               "--video-filter=scene", "--scene-path=" + scenes, "--scene-prefix=pic",
                               "--scene-format=png", "--scene-ratio=" + std::to_string(vlc_picture_ratio),
                               "--play-and-exit", url});
      return proc_.start(argv, {}, output);
    }
  }
  return false;
}

long stream_player::pictures() const {
  switch (kind_) {
    case player_kind::ffmpeg: {
      std::ifstream in(work_ + ".progress");
      long frames = 0;
      for (std::string line; std::getline(in, line);)
        if (line.rfind("frame=", 0) == 0) frames = std::atol(line.c_str() + 6);
      return frames;
    }
    case player_kind::gstreamer:
      return long(count_of(proc_.output(), "pictures: last-message = chain"));
    case player_kind::vlc: {
      long files = 0;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(work_ + ".vlc/pictures", ec))
        files += e.path().extension() == ".png";
      return files * vlc_picture_ratio;
    }
  }
  return 0;
}

bool stream_player::shows(long more_than, int seconds) const {
  return proc_.wait_for([&] { return pictures() > more_than; }, seconds);
}

void stream_player::mark() {
  mark_ = proc_.output().size();
  sound_mark_ = 0;
  if (kind_ == player_kind::ffmpeg) {
    const auto frames = sound();  // every frame, as the mark is 0
    sound_mark_ = frames.size();
  }
}

std::string stream_player::complaints() const { return complained(false); }

std::string stream_player::complaints_but_a_stale_sound_decoder() const { return complained(true); }

std::string stream_player::complained(bool stale_sound_decoder) const {
  // Read from the start, so that the pictures before the mark are known;
  // only what was said after it counts.
  const std::string text = proc_.output();
  std::istringstream lines(text);
  size_t at_line = 0;
  std::string complained;
  // VLC meets the pause while the box starts a new cycle by resetting its
  // clock once the stream's comes late, and buffers again; until it is done
  // it has no clock to convert a picture's time with, and says so for the
  // pictures already on their way. That is the player catching up with a
  // pause, not a time that does not follow on.
  bool rebuffering = false;
  // GStreamer's HLS demuxer that loses its place in the live playlist says
  // so ("Lost synchronization") and takes the pictures up again at the live
  // end. That is excused only across a jump the test caused (a signal loss
  // it asked for): what is said from there to the next picture is left out
  // when it was said between the places the test gave, and that picture lies
  // no further past the last one than the loss lasted and its slack. Any
  // other lost place counts: a playlist that lost segments makes the same
  // jump, and so does a demuxer that fell behind on a busy machine, which
  // the player's own words do not tell apart.
  bool lost = false;
  const caused_jump* across = nullptr;  // the jump a lost place was said in
  std::vector<bool> excused(jumps_.size(), false);
  std::string since_lost;
  double last_picture = -1;
  lip_sync_steps lip_sync;
  for (std::string line; std::getline(lines, line);) {
    const size_t line_at = at_line;
    const bool counts = line_at >= mark_;
    at_line += line.size() + 1;
    if (kind_ == player_kind::gstreamer) {
      lip_sync.read(line);
      if (lip_sync.explains(line)) continue;
    }
    if (kind_ == player_kind::gstreamer && line.find("pictures: last-message = chain") != std::string::npos) {
      const double at = gst_time(line, "pts: ");
      if (lost && at >= 0) {
        const double jump = at - last_picture;
        if (across && last_picture >= 0 && jump > 0 && jump <= across->seconds + across->slack)
          excused[size_t(across - jumps_.data())] = true;
        else
          complained += since_lost;
        lost = false;
        across = nullptr;
        since_lost.clear();
      }
      if (at >= 0) {
        last_picture = at;
        lip_sync.shown(at);
      }
      continue;
    }
    if (kind_ == player_kind::gstreamer && !lost && line.find("Lost synchronization") != std::string::npos) {
      lost = true;
      for (const caused_jump& j : jumps_)
        if (line_at >= j.from && line_at < j.to && !excused[size_t(&j - jumps_.data())]) across = &j;
    }
    if (!counts) continue;
    if (kind_ == player_kind::vlc) {
      if (line.find("ES_OUT_RESET_PCR called") != std::string::npos) rebuffering = true;
      if (line.find("Stream buffering done") != std::string::npos) rebuffering = false;
      if (rebuffering && (line.find("Timestamp conversion failed") != std::string::npos ||
                          line.find("Could not convert timestamp") != std::string::npos))
        continue;
    }
    if (stale_sound_decoder && kind_ == player_kind::ffmpeg && from_a_stale_sound_decoder(line)) continue;
    for (const std::string& word : complaint_words(kind_))
      if (line.find(word) != std::string::npos) {
        (lost ? since_lost : complained) += line.substr(0, 400) + "\n";
        break;
      }
  }
  return complained + since_lost;
}

void stream_player::caused_a_jump(size_t from, size_t to, double seconds, double slack) {
  jumps_.push_back({from, to, seconds, slack});
}

std::vector<stream_player::sound_frame> stream_player::sound() const {
  std::vector<sound_frame> frames;
  if (kind_ == player_kind::gstreamer) {
    const std::string text = proc_.output();
    std::istringstream lines(text.substr(std::min(mark_, text.size())));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("sounds: last-message = chain") == std::string::npos) continue;
      const double start = gst_time(line, "pts: ");
      const double length = gst_time(line, "duration: ");
      if (start >= 0 && length > 0) frames.push_back({start, length});
    }
    return frames;
  }
  if (kind_ != player_kind::ffmpeg) return frames;
  // framecrc: "#tb 0: 1/48000", then "0, pts, dts, duration, size, crc" per frame.
  std::ifstream in(work_ + ".sound");
  double tick = 0;
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned num = 0, den = 0;
    if (std::sscanf(line.c_str(), "#tb 0: %u/%u", &num, &den) == 2 && den != 0) tick = double(num) / den;
    long long stream = 0, pts = 0, dts = 0, duration = 0;
    if (line.empty() || line[0] == '#' ||
        std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld", &stream, &pts, &dts, &duration) != 4)
      continue;
    if (n++ >= sound_mark_ && tick > 0) frames.push_back({double(pts) * tick, double(duration) * tick});
  }
  return frames;
}

double sound_coverage(const std::vector<stream_player::sound_frame>& frames) {
  if (frames.empty()) return 0;
  double filled = 0;
  for (const auto& f : frames) filled += f.length;
  const double span = frames.back().start + frames.back().length - frames.front().start;
  return span > 0 ? filled / span : 0;
}

double sound_rate_share(const std::vector<stream_player::sound_frame>& frames) {
  if (frames.empty()) return 0;
  // The printed times' rounding, and a decoder's own of a frame's length.
  constexpr double slack = 0.002;
  double filled = 0, span = frames.back().length;
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    const auto& f = frames[i];
    filled += f.length;
    const double step = frames[i + 1].start - f.start;
    const double gap = step - f.length;
    const double whole = f.length > 0 ? std::round(gap / f.length) : 0;
    span += whole != 0 && std::abs(gap - whole * f.length) <= slack ? f.length : step;
  }
  filled += frames.back().length;
  return span > 0 ? filled / span : 0;
}

std::pair<double, double> sound_coverage_range(const std::vector<stream_player::sound_frame>& frames, double seconds,
                                               double from) {
  std::pair<double, double> range{1, 1};
  bool any = false;
  for (size_t i = 0, j = 0; i < frames.size(); ++i) {
    if (frames[i].start < from) continue;
    j = std::max(j, i);
    while (j < frames.size() && frames[j].start + frames[j].length - frames[i].start < seconds) ++j;
    if (j == frames.size()) break;
    const double c =
        sound_coverage(std::vector<stream_player::sound_frame>(frames.begin() + long(i), frames.begin() + long(j) + 1));
    range = any ? std::make_pair(std::min(range.first, c), std::max(range.second, c)) : std::make_pair(c, c);
    any = true;
  }
  return range;
}

std::vector<stream_player::sound_frame> ts_sound_frames(const std::string& path) {
  std::string out;
  run_and_capture({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts_time,duration_time",
                   "-of", "csv=p=0", path},
                  out, 60);
  std::vector<stream_player::sound_frame> frames;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    double start = 0, length = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &start, &length) == 2 && length > 0) frames.push_back({start, length});
  }
  return frames;
}

bool stream_player::ends_within(int seconds) const {
  for (int i = 0; i < seconds * 10 && proc_.running(); ++i) ::usleep(100000);
  return !proc_.running();
}

void stream_player::remove_files() const {
  for (const char* ext : {".out", ".progress", ".sound"}) std::remove((work_ + ext).c_str());
  remove_tree(work_ + ".vlc");
}
