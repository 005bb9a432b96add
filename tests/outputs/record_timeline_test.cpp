// MP4 record files cut from the stream-0 fragmented-MP4 output start their
// timelines at their first sample: with the output's own init segment and
// fragments from the middle of a stream, ffprobe finds the file starting at
// 0, no edit list, and the audio as far from the video as in the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "outputs/cycle_steps.h"
#include "outputs/muxer_routing.h"
#include "outputs/output_types.h"
#include "outputs/record/mp4_file_timeline.h"
#include "tests/outputs/outputs_fixture.h"
#include "tests/outputs/test_frames.h"
#include "tests/support/process.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes init_segment;
std::vector<bytes> fragments;

void collect(int stream, const uint8_t* data, size_t length, int kind, follow_on) {
  if (stream != 0) return;
  if (kind == 3) init_segment.assign(data, data + length);
  else fragments.emplace_back(data, data + length);
}

// Presentation times (s) of a file's packets, per stream type, in order.
std::vector<double> packet_times(const std::string& path, const char* select) {
  std::string out;
  run_and_capture({"ffprobe", "-v", "error", "-select_streams", select, "-show_entries", "packet=pts_time", "-of",
                   "csv=p=0", path},
                  out, 30);
  std::vector<double> times;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  std::sort(times.begin(), times.end());
  return times;
}

class record_timeline : public outputs_fixture {
 protected:
  void SetUp() override {
    outputs_fixture::SetUp();
    stream_config& s = small_h264_stream0();
    s.http_fmp4_enable = 1;
    s.http_fmp4_uri = "/live/b.mp4";
    http_sinks web;
    web.push_fmp4 = collect;
    install_http_sinks(web);
    init_segment.clear();
    fragments.clear();
  }
  std::string save(const std::string& name, const bytes& head, size_t from) {
    std::string path = root_ + "/" + name;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(head.data()), long(head.size()));
    for (size_t i = from; i < fragments.size(); ++i)
      f.write(reinterpret_cast<const char*>(fragments[i].data()), long(fragments[i].size()));
    return path;
  }
};

TEST_F(record_timeline, a_file_cut_mid_stream_starts_at_zero_with_the_audio_offset_kept) {
  // Four seconds of pictures, a key picture every half second,
  // and audio that begins a quarter of a second after them.
  const uint64_t first = 900000;
  reset_fmp4_splitters();
  muxer_start();
  auto video = make_h264_frames(320, 240, 30, 15, 120, first);
  auto audio = make_aac_frames(180, first + 22500);
  size_t a = 0;
  for (const auto& f : video) {
    for (; a < audio.size() && audio[a].pts < f.pts; ++a)
      muxer_write_aac(0, audio[a].data.data(), audio[a].data.size(), audio[a].pts);
    muxer_write_video(0, codec_id_h264, f.data.data(), f.data.size(), f.kind, f.pts);
  }
  muxer_stop();
  ASSERT_FALSE(init_segment.empty());
  ASSERT_GE(fragments.size(), 6u);

  const size_t cut = 4;  // the file begins with the fifth fragment
  std::string whole = save("whole.mp4", init_segment, 0);
  mp4_file_timeline timeline;
  bytes head;
  timeline.begin(init_segment.data(), init_segment.size(), head);
  // The first fragment on its own, the others as one item of the record
  // queue, which may hold several.
  timeline.fragment(fragments[cut].data(), fragments[cut].size());
  bytes item;
  for (size_t i = cut + 1; i < fragments.size(); ++i) item.insert(item.end(), fragments[i].begin(), fragments[i].end());
  timeline.fragment(item.data(), item.size());
  for (size_t i = cut + 1, at = 0; i < fragments.size(); at += fragments[i++].size())
    std::copy(item.begin() + long(at), item.begin() + long(at + fragments[i].size()), fragments[i].begin());
  std::string file = save("file.mp4", head, cut);

  auto whole_video = packet_times(whole, "v:0"), whole_audio = packet_times(whole, "a:0");
  auto file_video = packet_times(file, "v:0"), file_audio = packet_times(file, "a:0");
  ASSERT_FALSE(file_video.empty());
  ASSERT_FALSE(file_audio.empty());
  ASSERT_LE(file_video.size(), whole_video.size());
  ASSERT_LE(file_audio.size(), whole_audio.size());
  // The same packets: the file holds the stream's last ones.
  double stream_video = whole_video[whole_video.size() - file_video.size()];
  double stream_audio = whole_audio[whole_audio.size() - file_audio.size()];
  EXPECT_GT(std::min(stream_video, stream_audio), 1.5);
  EXPECT_NEAR(std::min(file_video[0], file_audio[0]), 0.0, 0.001);
  EXPECT_NEAR(file_audio[0] - file_video[0], stream_audio - stream_video, 0.001);
  // Every packet lies as far after the file's first as it did in the stream.
  for (auto [file_times, stream_times] : {std::pair(&file_video, &whole_video), std::pair(&file_audio, &whole_audio)}) {
    size_t skipped = stream_times->size() - file_times->size();
    for (size_t i = 0; i < file_times->size(); ++i)
      ASSERT_NEAR((*file_times)[i] - (*file_times)[0], (*stream_times)[skipped + i] - (*stream_times)[skipped], 0.001)
          << "packet " << i;
  }
  std::string out;
  run_and_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file}, out, 30);
  EXPECT_NEAR(std::atof(out.c_str()), file_video.back() - file_video.front() + 1.0 / 30, 0.05) << out;
  std::string text(head.begin(), head.end());
  EXPECT_EQ(text.find("edts"), std::string::npos);
  EXPECT_NE(std::string(init_segment.begin(), init_segment.end()).find("edts"), std::string::npos)
      << "the stream's own init segment has no edit list to leave out";
}

}  // namespace
