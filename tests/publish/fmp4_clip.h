// Real fragmented MP4 from libavformat's mp4 muxer with the fmp4 output's
// options, cut into its units by the fmp4 splitter: 8 s of 25 pictures a
// second with a key picture every 2 s (the fragments, cut at key pictures
// and after 1.2 s, start with one every other time) and 48 kHz AAC.
#pragma once
#include "core/file_util.h"
#include "outputs/fmp4_splitter.h"
#include "tests/publish/unit_recorder.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <string>
#include <vector>

constexpr int fmp4_clip_fps = 25;
constexpr int fmp4_clip_gop = 50;

namespace fmp4_clip_detail {
// Runs ffmpeg with args, writing an mp4 with the fmp4 output's options, and
// cuts what it wrote into units with the fmp4 splitter.
inline std::vector<bytes> units_of(std::vector<std::string> args, std::string& error) {
  std::string dir = make_temp_dir("fmp4-clip");
  std::string file = dir + "/clip.mp4";
  for (const char* a : {"-movflags", "frag_keyframe+dash+delay_moov+skip_sidx+skip_trailer", "-frag_size", "10485760",
                        "-frag_duration", "1200000", "-f", "mp4"})
    args.push_back(a);
  args.push_back(file);
  int rc = run_and_capture(args, error);
  std::string content = read_whole_file(file);
  remove_tree(dir);
  std::vector<bytes> units;
  if (rc != 0 || content.empty()) return units;
  error.clear();
  unit_recorder rec;
  fmp4_splitter s(rec.sink());
  bytes stream(content.begin(), content.end());
  feed_in_pieces(stream, 8192, [&](const uint8_t* p, size_t n) { s.write(0, p, n); });
  for (const auto& u : rec.units) units.push_back(u.data);
  return units;
}
}  // namespace fmp4_clip_detail

// The init segment first, then the fragments; empty with the reason in error.
inline std::vector<bytes> make_fmp4_units(std::string& error) {
  return fmp4_clip_detail::units_of(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f",
       "lavfi", "-i", "sine=frequency=500:sample_rate=48000", "-t", "8", "-c:v", "libx264", "-g", "50", "-keyint_min",
       "50", "-sc_threshold", "0", "-c:a", "aac"},
      error);
}

// One container as the box's encoder and fmp4 output make it (no B
// pictures, 25 a second, a key picture every 2 s; 48 kHz AAC) of seconds,
// its sound starting lead_s before its first picture (after it when less
// than 0), which the muxer tells in the edit lists: the init segment first,
// then the fragments; empty with the reason in error.
inline std::vector<bytes> make_fmp4_container(std::string& error, double seconds, double lead_s) {
  const std::string video_later = std::to_string(lead_s > 0 ? lead_s : 0.0);
  const std::string sound_later = std::to_string(lead_s < 0 ? -lead_s : 0.0);
  return fmp4_clip_detail::units_of(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f",
       "lavfi", "-i", "sine=frequency=500:sample_rate=48000", "-t", std::to_string(seconds), "-vf",
       "setpts=PTS+" + video_later + "/TB", "-af", "asetpts=PTS+" + sound_later + "/TB", "-c:v", "libx264", "-bf",
       "0", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-c:a", "aac"},
      error);
}

// A container of sound alone (48 kHz AAC) of seconds, as the fmp4 output of
// a sound-only stream makes it: the init segment first, then the fragments;
// empty with the reason in error.
inline std::vector<bytes> make_fmp4_sound_only(std::string& error, double seconds) {
  return fmp4_clip_detail::units_of({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "sine=frequency=500:sample_rate=48000", "-t", std::to_string(seconds), "-c:a",
                                     "aac"},
                                    error);
}
