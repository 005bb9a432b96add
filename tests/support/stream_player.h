// A media player watching one of the box's HTTP or RTSP outputs as a viewer
// would: ffmpeg, GStreamer (playbin3) or VLC (headless). It counts the
// pictures it decodes and keeps every line it prints, so a test can count
// what it complains about from a chosen moment on. ffmpeg and GStreamer
// decode the sound too, and tell where each sound frame they decoded lies.
#pragma once
#include "tests/support/process.h"

#include <string>
#include <utility>
#include <vector>

enum class player_kind { ffmpeg, gstreamer, vlc };

const char* player_name(player_kind kind);

class stream_player {
 public:
  // Why the player cannot run on this machine ("" when it can): a program or
  // a GStreamer element missing, or, for VLC (which refuses to run as root),
  // no other user to run it as.
  static std::string unavailable(player_kind kind);

  // Starts watching url; work is a path prefix for the player's own files
  // (its output, its progress or pictures), removed by remove_files().
  bool start(player_kind kind, const std::string& url, const std::string& work);
  // Pictures decoded and shown so far. VLC writes every tenth picture it
  // shows to a file, so its count moves in tens.
  long pictures() const;
  // Waits (up to seconds) until more than `more_than` pictures were shown.
  bool shows(long more_than, int seconds = 90) const;
  // From here on complaints() counts what the player says, and sound() what
  // it decodes.
  void mark();
  // Where in output() the mark lies.
  size_t marked() const { return mark_; }
  // The lines printed since mark() that say the stream's times, packets or
  // tables do not follow on, or that a decoder could not decode what it was
  // given.
  std::string complaints() const;
  // complaints(), but for what ffmpeg says of the sound when the decoder it
  // opened for the sound at the start is of another codec than the sound it
  // is sent now (TS and HLS, after the sound's codec changed). ffmpeg sets up
  // a stream's decoder and parser once, from the first program map, and keeps
  // them when a later map gives the stream another codec: that decoder then
  // says it cannot decode the frames, and the old codec's parser, which cuts
  // the new frames by headers they do not have, gives their copy times that
  // do not follow on. Only those lines are left out: the sound decoder's own,
  // ffmpeg's "Error while decoding" of the sound stream, and the copy's times
  // of the sound stream. Corrupt packets of either stream, and all that is
  // said of the pictures, still count.
  std::string complaints_but_a_stale_sound_decoder() const;
  // How much the player has said so far: a place in its output.
  size_t said() const { return proc_.output().size(); }
  // The test caused a jump in the stream while the player said what lies
  // between the places from and to (as said() gave them): a signal loss it
  // asked for, that lasted `seconds` as it measured them, give or take
  // `slack`. GStreamer's HLS demuxer that loses its place in the live
  // playlist there, once, and takes the pictures up again no further on than
  // that, does not complain of the stream (see complaints()).
  void caused_a_jump(size_t from, size_t to, double seconds, double slack);
  // A sound frame as the player decoded it: where it starts and how long its
  // samples last at the rate the decoder took, in seconds.
  struct sound_frame {
    double start;
    double length;
  };
  // The sound frames decoded since mark() (ffmpeg and GStreamer).
  std::vector<sound_frame> sound() const;
  bool running() const { return proc_.running(); }
  // Waits (up to seconds) for the player to end by itself.
  bool ends_within(int seconds) const;
  std::string output() const { return proc_.output(); }
  void stop() { proc_.stop(); }
  void remove_files() const;
  player_kind kind() const { return kind_; }

 private:
  std::string complained(bool stale_sound_decoder) const;

  player_kind kind_ = player_kind::ffmpeg;
  std::string work_;
  child_process proc_;
  size_t mark_ = 0;
  size_t sound_mark_ = 0;  // ffmpeg: the sound frames its file held at mark()
  struct caused_jump {
    size_t from, to;
    double seconds, slack;
  };
  std::vector<caused_jump> jumps_;
};

// How much of the time a run of sound frames spans (from the first frame's
// start to the last one's end) their decoded samples fill: 1 for sound
// decoded at the rate it was made at; less when a decoder set up for a
// higher rate makes each frame shorter than the time it stands for (the
// sound plays fast, with gaps), more when it makes them longer. 0 for no
// frames.
double sound_coverage(const std::vector<stream_player::sound_frame>& frames);

// sound_coverage, for the rate a player decoded its sound at, apart from the
// steps of whole frames its own timeline makes. GStreamer places the frames
// of a TS or HLS stream by the times its demuxer gives them, which follow
// how the bytes arrived: on a loaded machine its frames come to overlap one
// another by a frame now and then, and the decoder then takes up the
// stream's own times again with a jump of as many frames; a player that
// drops frames leaves gaps of whole frames too. Between two frames a gap or
// an overlap within a couple of milliseconds of a whole number of the
// frame's length is left out of the time spanned; any other (a decoder set
// up for another rate leaves a fraction of a frame between each two) counts.
// Whether the box's own stream carried every frame is told by its times
// (ts_sound_frames), not by the player.
double sound_rate_share(const std::vector<stream_player::sound_frame>& frames);

// The least and the most sound_coverage of the runs of frames that span
// `seconds` (each frame starts one), among those that begin no earlier than
// `from`; {1, 1} when the frames span less.
std::pair<double, double> sound_coverage_range(const std::vector<stream_player::sound_frame>& frames, double seconds,
                                               double from);

// The frames of the first sound track of the MPEG-TS file at path, as
// ffprobe reads them: their times as the box stamped them, and how long
// each frame's samples last by its own header.
std::vector<stream_player::sound_frame> ts_sound_frames(const std::string& path);
