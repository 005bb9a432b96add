// Leaving samples out of a client's copy of a moof: the fragment that is
// left is whole by its own numbers, and ffprobe and GStreamer read from it
// just the samples that stay, with their own bytes.
#include "outputs/fmp4_moof_cut.h"
#include "core/big_endian.h"
#include "core/file_util.h"
#include "tests/publish/fmp4_clip.h"
#include "tests/publish/fmp4_walk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// The traf of track in the fragment's bytes.
size_t traf_of(const bytes& f, const fmp4_init& init, uint32_t track) {
  for (const fmp4_fragment::traf& t : read_fmp4_fragment(f.data(), f.size(), init).trafs)
    if (t.track_id == track) return t.at;
  return 0;
}

std::string saved(const std::string& dir, const std::string& name, const bytes& b) {
  const std::string file = dir + "/" + name;
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), long(b.size()));
  return file;
}

// The packets ffprobe reads of a file, per stream index: presentation time
// and the CRC of their bytes. Whatever else it prints is a fault it found.
struct probed {
  std::map<int, std::vector<std::pair<std::string, std::string>>> packets;
  std::string faults;
};
probed probe(const std::string& file) {
  std::string out;
  probed p;
  if (run_and_capture({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts,data_hash",
                       "-show_data_hash", "crc32", "-of", "csv=p=0", file},
                      out, 60) != 0)
    p.faults = "ffprobe failed: ";
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string stream, pts, crc;
    if (std::getline(fields, stream, ',') && std::getline(fields, pts, ',') && std::getline(fields, crc) &&
        crc.rfind("CRC32:", 0) == 0) {
      p.packets[std::stoi(stream)].push_back({pts, crc});
    } else {
      p.faults += line + "\n";
    }
  }
  return p;
}

// The buffers GStreamer's MP4 demuxer gives on each of pads, from a file.
// Whatever it warns of is a fault it found.
std::map<std::string, std::vector<bytes>> demuxed(const std::string& file, const std::vector<std::string>& pads,
                                                  std::string& faults) {
  const std::string dir = make_temp_dir("fmp4-cut-gst");
  std::vector<std::string> argv = {"gst-launch-1.0", "filesrc", "location=" + file, "!", "qtdemux", "name=d"};
  for (const std::string& pad : pads)
    for (const std::string& a : {"d." + pad, std::string("!"), std::string("queue"), std::string("!"),
                                 std::string("multifilesink"), "location=" + dir + "/" + pad + "_%05d",
                                 std::string("async=false")})
      argv.push_back(a);
  std::string out;
  if (run_and_capture(argv, out, 60) != 0) faults = "gst-launch-1.0 failed: " + out;
  if (out.find("WARNING") != std::string::npos || out.find("ERROR") != std::string::npos) faults = out;
  std::map<std::string, std::vector<bytes>> buffers;
  for (const std::string& pad : pads) {
    for (int i = 0;; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "_%05d", i);
      const std::string content = read_whole_file(dir + "/" + pad + name);
      if (content.empty()) break;
      buffers[pad].push_back(bytes(content.begin(), content.end()));
    }
  }
  remove_tree(dir);
  return buffers;
}

std::vector<bytes> media_of(const std::vector<walked_sample>& samples) {
  std::vector<bytes> out;
  for (const walked_sample& s : samples) out.push_back(s.media);
  return out;
}

constexpr uint32_t every_sample = ~0u;

// Leaves the first left_out samples (or every_sample) of track number
// track (0 the first the init segment names) out of fragment at of units
// (an init segment and its fragments) and checks the fragment and what the
// peers read of it and the fragment after it, with files in dir.
void check_left_out(const std::vector<bytes>& units, size_t at, size_t track, uint32_t left_out,
                    const std::string& dir) {
  const fmp4_init init = read_fmp4_init(units[0].data(), units[0].size());
  ASSERT_TRUE(init.ok);
  ASSERT_LT(track, init.tracks.size());
  ASSERT_LT(at + 1, units.size());
  const bytes& original = units[at];
  bytes copy = original;
  std::string fault;
  const std::vector<walked_traf> before = walk_fragment(original, init, fault);
  ASSERT_EQ(before.size(), init.tracks.size()) << fault;
  const size_t traf = traf_of(original, init, init.tracks[track].id);
  ASSERT_NE(traf, 0u);
  const uint32_t count = uint32_t(before[track].samples.size());
  const uint32_t n = left_out == every_sample ? count : left_out;
  ASSERT_LE(n, count);

  size_t length = copy.size();
  ASSERT_TRUE(leave_out_samples(copy.data(), length, traf, n, init));
  copy.resize(length);

  const std::vector<walked_traf> after = walk_fragment(copy, init, fault);
  ASSERT_EQ(after.size(), before.size()) << fault;
  for (size_t t = 0; t < before.size(); ++t) {
    SCOPED_TRACE(before[t].track);
    EXPECT_EQ(after[t].track, before[t].track);
    EXPECT_EQ(after[t].decode_time, before[t].decode_time);
    const size_t from = t == track ? n : 0;
    const std::vector<walked_sample> kept(before[t].samples.begin() + long(from), before[t].samples.end());
    EXPECT_TRUE(after[t].samples == kept);
  }

  // What the peers read of the init segment, the fragment and the next: of
  // the track cut, the same bytes less the samples left out; of the others,
  // the same packets at the same times.
  const std::string edited = saved(dir, "edited.mp4", concat({units[0], copy, units[at + 1]}));
  const std::string whole = saved(dir, "whole.mp4", concat({units[0], original, units[at + 1]}));
  const probed read = probe(edited), expected = probe(whole);
  EXPECT_EQ(read.faults, "");
  ASSERT_EQ(expected.faults, "");
  auto crcs = [&](const probed& p, int stream, size_t from) {
    std::vector<std::string> out;
    auto packets = p.packets.find(stream);
    for (size_t i = from; packets != p.packets.end() && i < packets->second.size(); ++i)
      out.push_back(packets->second[i].second);
    return out;
  };
  for (size_t t = 0; t < init.tracks.size(); ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(expected.packets.count(int(t)));
    if (t == track) {
      EXPECT_EQ(crcs(read, int(t), 0), crcs(expected, int(t), n));
    } else {
      EXPECT_EQ(read.packets.at(int(t)), expected.packets.at(int(t)));
    }
  }

  std::string gst_faults;
  std::vector<std::string> pads;
  for (const fmp4_track& t : init.tracks) pads.push_back(t.video ? "video_0" : "audio_0");
  auto buffers = demuxed(edited, pads, gst_faults);
  EXPECT_EQ(gst_faults, "");
  std::string next_fault;
  const std::vector<walked_traf> next = walk_fragment(units[at + 1], init, next_fault);
  ASSERT_EQ(next.size(), before.size()) << next_fault;
  for (size_t t = 0; t < before.size(); ++t) {
    std::vector<bytes> want = media_of(after[t].samples), then = media_of(next[t].samples);
    want.insert(want.end(), then.begin(), then.end());
    EXPECT_TRUE(buffers[pads[t]] == want) << pads[t] << ": " << buffers[pads[t]].size() << " buffers, "
                                          << want.size() << " samples";
  }
}

// The first samples of a track are left out of a fragment of a real
// container: some or all of the sound, with pictures in the fragment or
// not, and the first pictures of a fragment that begins with a key picture,
// whose trun gives the first sample flags of its own. The fragment keeps a
// traf of each track with the samples that stay, their own media and
// flags, and a file of the init segment, that fragment and the next one
// plays in ffprobe and GStreamer with the other track untouched and the
// one cut less just those samples.
TEST(fmp4_moof_cut, samples_left_out_leave_a_fragment_that_players_read) {
  std::string error;
  const std::vector<bytes> with_pictures = make_fmp4_container(error, 4, 0);
  ASSERT_GT(with_pictures.size(), 3u) << error;
  const std::vector<bytes> sound_alone = make_fmp4_sound_only(error, 4);
  ASSERT_GT(sound_alone.size(), 3u) << error;
  const fmp4_init init = read_fmp4_init(with_pictures[0].data(), with_pictures[0].size());
  // A fragment from the middle of the container, away from its edit
  // lists, that starts with a key picture.
  size_t key = 2;
  while (key + 1 < with_pictures.size() &&
         !read_fmp4_fragment(with_pictures[key].data(), with_pictures[key].size(), init).starts_with_key(init))
    ++key;
  ASSERT_LT(key + 1, with_pictures.size());
  struct row {
    const char* what;
    const std::vector<bytes>* units;
    size_t at;
    size_t track;
    uint32_t left_out;
  };
  const row rows[] = {
      {"some of the sound beside pictures", &with_pictures, key, 1, 10},
      {"all the sound beside pictures", &with_pictures, key, 1, every_sample},
      {"all the sound of a stream of sound alone", &sound_alone, 2, 0, every_sample},
      {"the first pictures, the key picture among them", &with_pictures, key, 0, 5},
  };
  const std::string dir = make_temp_dir("fmp4-cut");
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    check_left_out(*r.units, r.at, r.track, r.left_out, dir);
  }
  remove_tree(dir);
}

}  // namespace
