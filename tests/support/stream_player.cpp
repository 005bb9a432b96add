// Players of the box's HTTP outputs, started and read as a viewer would.
#include "tests/support/stream_player.h"

#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What each player says when a stream's times, packets or tables do not
// follow on. Warnings a busy machine alone brings about are not among them:
// a picture late by milliseconds or (VLC, "computer too slow?") by seconds,
// a decoder skipping work to catch up, a gap in the clock where an encoder
// short of time left pictures out. A player that froze is seen in the
// pictures it no longer shows.
const std::vector<std::string>& complaint_words(player_kind kind) {
  static const std::vector<std::string> ffmpeg = {"out of order", "monoton", "MOOV", "corrupt", "Continuity",
                                                  "Invalid"};
  static const std::vector<std::string> gstreamer = {"decreasing timestamp", "discontinuity", "dts gap",
                                                     "out of order"};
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
                                  "avdec_h264", "avdec_h265", "fakesink"})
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
  const std::string output = work + ".out";
  switch (kind) {
    case player_kind::ffmpeg: {
      const std::string progress = work + ".progress";
      std::remove(progress.c_str());
      // Decodes the pictures (counted in its progress file) and copies every
      // stream as it comes, so that it checks the packets of each.
      return proc_.start({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-v", "warning", "-progress", progress,
                          "-i", url, "-map", "0:v", "-f", "null", "-", "-map", "0", "-c", "copy", "-f", "null", "-"},
                         {}, output);
    }
    case player_kind::gstreamer:
      // The sink shows each picture at its time and reports it; warnings of
      // every element are printed.
      return proc_.start({"gst-launch-1.0", "-v", "playbin3", "uri=" + url,
                          "video-sink=fakesink name=pictures sync=true silent=false",
                          "audio-sink=fakesink sync=true"},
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

void stream_player::mark() { mark_ = proc_.output().size(); }

std::string stream_player::complaints() const {
  std::string said = proc_.output();
  std::istringstream lines(said.substr(std::min(mark_, said.size())));
  std::string complained;
  // VLC meets the pause while the box starts a new cycle by resetting its
  // clock once the stream's comes late, and buffers again; until it is done
  // it has no clock to convert a picture's time with, and says so for the
  // pictures already on their way. That is the player catching up with a
  // pause, not a time that does not follow on.
  bool rebuffering = false;
  for (std::string line; std::getline(lines, line);) {
    // GStreamer's HLS demuxer that fell behind the live playlist (on a busy
    // machine) jumps to its live end: from there on it reads a stream that
    // does not follow on by its own doing.
    if (kind_ == player_kind::gstreamer && line.find("Lost synchronization") != std::string::npos) break;
    if (kind_ == player_kind::vlc) {
      if (line.find("ES_OUT_RESET_PCR called") != std::string::npos) rebuffering = true;
      if (line.find("Stream buffering done") != std::string::npos) rebuffering = false;
      if (rebuffering && (line.find("Timestamp conversion failed") != std::string::npos ||
                          line.find("Could not convert timestamp") != std::string::npos))
        continue;
    }
    for (const std::string& word : complaint_words(kind_))
      if (line.find(word) != std::string::npos) {
        complained += line.substr(0, 400) + "\n";
        break;
      }
  }
  return complained;
}

bool stream_player::ends_within(int seconds) const {
  for (int i = 0; i < seconds * 10 && proc_.running(); ++i) ::usleep(100000);
  return !proc_.running();
}

void stream_player::remove_files() const {
  for (const char* ext : {".out", ".progress"}) std::remove((work_ + ext).c_str());
  remove_tree(work_ + ".vlc");
}
