// Leaving sound out of a client's copy of a moof: the fragment that is left
// is whole by its own numbers, and ffprobe and GStreamer read from it just
// the samples that stay, with their own bytes.
#include "outputs/fmp4_moof_cut.h"
#include "core/big_endian.h"
#include "core/file_util.h"
#include "tests/publish/fmp4_clip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// One sample as a reader finds it by the moof's numbers.
struct sample {
  bytes media;
  uint32_t duration = 0;
  uint32_t flags = 0;
  bool operator==(const sample& o) const { return media == o.media && duration == o.duration && flags == o.flags; }
};
struct walked_traf {
  uint32_t track = 0;
  uint64_t decode_time = 0;
  std::vector<sample> samples;
};

// Walks one fragment (a moof and its mdat, nothing else) as a strict reader
// would: every box size adds up to its parent's, each traf has a tfhd, a
// tfdt and one trun whose size fits its sample count, and each trun's data
// offset, counted from the moof, points into the mdat with all its
// samples' media. The trafs in order, or the first fault found.
std::vector<walked_traf> walk_fragment(const bytes& f, const fmp4_init& init, std::string& fault) {
  std::vector<walked_traf> trafs;
  auto fail = [&](const std::string& why) {
    fault = why;
    return std::vector<walked_traf>{};
  };
  auto type_at = [&](size_t at) { return std::string(f.begin() + long(at) + 4, f.begin() + long(at) + 8); };
  if (f.size() < 16 || type_at(0) != "moof") return fail("no moof first");
  const size_t moof_end = be32(f.data());
  if (moof_end < 16 || moof_end + 8 > f.size() || type_at(moof_end) != "mdat") return fail("no mdat after the moof");
  const size_t mdat_body = moof_end + 8, mdat_end = moof_end + be32(f.data() + moof_end);
  if (mdat_end != f.size()) return fail("the mdat's size is not what follows the moof");
  // The boxes of [begin, end), which must fill it.
  auto children = [&](size_t begin, size_t end, std::vector<std::pair<std::string, size_t>>& out) {
    for (size_t at = begin; at < end;) {
      if (end - at < 8 || be32(f.data() + at) < 8 || be32(f.data() + at) > end - at) return false;
      out.push_back({type_at(at), at});
      at += be32(f.data() + at);
    }
    return true;
  };
  std::vector<std::pair<std::string, size_t>> in_moof;
  if (!children(8, moof_end, in_moof)) return fail("the moof's boxes do not add up to its size");
  if (in_moof.empty() || in_moof[0].first != "mfhd") return fail("no mfhd first in the moof");
  for (const auto& t : in_moof) {
    if (t.first != "traf") continue;
    std::vector<std::pair<std::string, size_t>> in_traf;
    if (!children(t.second + 8, t.second + be32(f.data() + t.second), in_traf))
      return fail("a traf's boxes do not add up to its size");
    walked_traf w;
    uint32_t tfhd_flags = 0, default_duration = 0, default_size = 0, default_flags = 0;
    int tfhds = 0, tfdts = 0, truns = 0;
    for (const auto& b : in_traf) {
      const uint8_t* p = f.data() + b.second;
      const uint32_t flags = be32(p + 8) & 0xffffff;
      if (b.first == "tfhd") {
        ++tfhds;
        tfhd_flags = flags;
        w.track = be32(p + 12);
        const fmp4_track* track = init.track(w.track);
        if (!track) return fail("a traf of a track the init segment does not have");
        default_duration = track->default_sample_duration;
        default_size = track->default_sample_size;
        default_flags = track->default_sample_flags;
        size_t at = 16 + ((flags & 0x1) ? 8 : 0) + ((flags & 0x2) ? 4 : 0);
        for (auto field : {std::make_pair(0x8u, &default_duration), std::make_pair(0x10u, &default_size),
                           std::make_pair(0x20u, &default_flags)}) {
          if (!(flags & field.first)) continue;
          *field.second = be32(p + at);
          at += 4;
        }
      } else if (b.first == "tfdt") {
        ++tfdts;
        w.decode_time = p[8] == 1 ? be64(p + 12) : be32(p + 12);
      } else if (b.first == "trun") {
        ++truns;
        if (tfhds != 1 || !(tfhd_flags & 0x20000) || (tfhd_flags & 0x1))
          return fail("a trun whose data does not count from the moof");
        if (!(flags & 0x1)) return fail("a trun without a data offset");
        const uint32_t count = be32(p + 12);
        const size_t fields = ((flags & 0x100) ? 1 : 0) + ((flags & 0x200) ? 1 : 0) + ((flags & 0x400) ? 1 : 0) +
                              ((flags & 0x800) ? 1 : 0);
        size_t at = 20 + ((flags & 0x4) ? 4 : 0);
        if (be32(p) != at + size_t(count) * 4 * fields) return fail("a trun's size is not that of its samples");
        size_t data = be32(p + 16);
        if (data < mdat_body || data >= mdat_end) return fail("a trun's data offset points outside the mdat");
        for (uint32_t i = 0; i < count; ++i, at += 4 * fields) {
          sample s;
          size_t field = at;
          s.duration = (flags & 0x100) ? be32(p + field) : default_duration;
          field += (flags & 0x100) ? 4 : 0;
          const uint32_t size = (flags & 0x200) ? be32(p + field) : default_size;
          field += (flags & 0x200) ? 4 : 0;
          s.flags = (flags & 0x400) ? be32(p + field) : default_flags;
          if (i == 0 && (flags & 0x4)) s.flags = be32(p + 20);
          if (size > mdat_end - data) return fail("a sample's media runs past the mdat");
          s.media.assign(f.begin() + long(data), f.begin() + long(data + size));
          data += size;
          w.samples.push_back(s);
        }
      }
    }
    if (tfhds != 1 || tfdts != 1 || truns != 1) return fail("a traf without its tfhd, tfdt and one trun");
    trafs.push_back(w);
  }
  if (trafs.empty()) return fail("a moof without a traf");
  return trafs;
}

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

std::vector<bytes> media_of(const std::vector<sample>& samples) {
  std::vector<bytes> out;
  for (const sample& s : samples) out.push_back(s.media);
  return out;
}

constexpr uint32_t every_sample = ~0u;

// Leaves the first left_out sound samples (or every_sample) out of a
// fragment from the middle of units (an init segment and its fragments)
// and checks the fragment and what the peers read of it, with files in dir.
void check_sound_left_out(const std::vector<bytes>& units, uint32_t left_out, const std::string& dir) {
  const fmp4_init init = read_fmp4_init(units[0].data(), units[0].size());
  ASSERT_TRUE(init.ok);
  const bool pictures = init.tracks.size() > 1;
  const uint32_t sound = init.tracks.back().id;
  ASSERT_FALSE(init.tracks.back().video);
  // A fragment from the middle of the container, away from its edit lists.
  const bytes& original = units[2];
  bytes copy = original;
  std::string fault;
  const std::vector<walked_traf> before = walk_fragment(original, init, fault);
  ASSERT_FALSE(before.empty()) << fault;
  const size_t sound_traf = traf_of(original, init, sound);
  ASSERT_NE(sound_traf, 0u);
  const uint32_t count = uint32_t(before.back().samples.size());
  const uint32_t n = left_out == every_sample ? count : left_out;
  ASSERT_LE(n, count);

  size_t length = copy.size();
  ASSERT_TRUE(leave_out_samples(copy.data(), length, sound_traf, n, init));
  copy.resize(length);

  const std::vector<walked_traf> after = walk_fragment(copy, init, fault);
  ASSERT_EQ(after.size(), before.size()) << fault;
  for (size_t t = 0; t < before.size(); ++t) {
    SCOPED_TRACE(before[t].track);
    EXPECT_EQ(after[t].track, before[t].track);
    EXPECT_EQ(after[t].decode_time, before[t].decode_time);
    const size_t from = before[t].track == sound ? n : 0;
    EXPECT_TRUE(after[t].samples == std::vector<sample>(before[t].samples.begin() + long(from),
                                                         before[t].samples.end()));
  }

  // What the peers read of the init segment, the fragment and the next.
  const std::string edited = saved(dir, "edited.mp4", concat({units[0], copy, units[3]}));
  const std::string whole = saved(dir, "whole.mp4", concat({units[0], original, units[3]}));
  const probed read = probe(edited), expected = probe(whole);
  EXPECT_EQ(read.faults, "");
  ASSERT_EQ(expected.faults, "");
  const int sound_index = pictures ? 1 : 0;
  if (pictures) {
    EXPECT_EQ(read.packets.at(0), expected.packets.at(0));
  }
  // The sound's bytes, from the from-th packet on.
  auto sound_crcs = [&](const probed& p, size_t from) {
    std::vector<std::string> crcs;
    auto packets = p.packets.find(sound_index);
    for (size_t i = from; packets != p.packets.end() && i < packets->second.size(); ++i)
      crcs.push_back(packets->second[i].second);
    return crcs;
  };
  const std::vector<std::string> sound_read = sound_crcs(read, 0), sound_expected = sound_crcs(expected, n);
  ASSERT_FALSE(sound_expected.empty());
  EXPECT_EQ(sound_read, sound_expected);

  std::string gst_faults;
  const std::vector<std::string> pads =
      pictures ? std::vector<std::string>{"video_0", "audio_0"} : std::vector<std::string>{"audio_0"};
  auto buffers = demuxed(edited, pads, gst_faults);
  EXPECT_EQ(gst_faults, "");
  std::string next_fault;
  const std::vector<walked_traf> next = walk_fragment(units[3], init, next_fault);
  ASSERT_EQ(next.size(), before.size()) << next_fault;
  for (size_t t = 0; t < before.size(); ++t) {
    std::vector<bytes> want = media_of(after[t].samples), then = media_of(next[t].samples);
    want.insert(want.end(), then.begin(), then.end());
    EXPECT_TRUE(buffers[pads[t]] == want) << pads[t] << ": " << buffers[pads[t]].size() << " buffers, "
                                          << want.size() << " samples";
  }
}

// The first sound samples of a fragment of a real container are left out,
// some or all of them, with pictures in the fragment or not: the fragment
// keeps a traf of each track with the samples that stay and their own
// media, and a file of the init segment, that fragment and the next one
// plays in ffprobe and GStreamer with the pictures untouched and the sound
// less just those samples.
TEST(fmp4_moof_cut, sound_left_out_leaves_a_fragment_that_players_read) {
  struct row {
    const char* what;
    bool pictures;
    uint32_t left_out;
  };
  const row rows[] = {
      {"some of the sound beside pictures", true, 10},
      {"all the sound beside pictures", true, every_sample},
      {"all the sound of a stream of sound alone", false, every_sample},
  };
  std::string error;
  const std::vector<bytes> with_pictures = make_fmp4_container(error, 4, 0);
  ASSERT_GT(with_pictures.size(), 3u) << error;
  const std::vector<bytes> sound_alone = make_fmp4_sound_only(error, 4);
  ASSERT_GT(sound_alone.size(), 3u) << error;
  const std::string dir = make_temp_dir("fmp4-cut");
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    check_sound_left_out(r.pictures ? with_pictures : sound_alone, r.left_out, dir);
  }
  remove_tree(dir);
}

}  // namespace
