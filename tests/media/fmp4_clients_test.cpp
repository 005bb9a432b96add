// fMP4 clients of the HTTP body, against a recording socket service and real
// fragments: where each client starts and the timeline it is given.
#include "outputs/fmp4_fragment.h"
#include "outputs/follow_on.h"
#include "servers/web/http_service.h"
#include "servers/web/http_stream.h"
#include "tests/media/recording_service.h"
#include "tests/publish/fmp4_clip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

class fmp4_clients_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    units_ = make_fmp4_units(error);
    ASSERT_GT(units_.size(), 5u) << error;
    init_ = read_fmp4_init(units_[0].data(), units_[0].size());
  }
  // A unit of a container that follows on from the last (or its first).
  void push(size_t unit, follow_on verdict = follow_on::same) {
    stream_.push_fmp4(1, units_[unit].data(), units_[unit].size(), unit == 0 ? 3 : 1, verdict);
  }
  bool key(size_t unit) const {
    return read_fmp4_fragment(units_[unit].data(), units_[unit].size(), init_).starts_with_key(init_);
  }
  // What a connection got after its reply head: the init segment, then
  // fragments as (sequence number, earliest decode time in seconds).
  struct received {
    std::string init;
    std::vector<std::pair<uint32_t, double>> fragments;
  };
  received of(conn_id id) {
    received r;
    const auto& messages = service_.sent[id];
    EXPECT_GE(messages.size(), 2u);
    if (messages.size() < 2) return r;
    EXPECT_EQ(messages[0], http_stream_headers[1]);
    r.init = messages[1];
    for (size_t i = 2; i < messages.size(); ++i) {
      const auto* p = reinterpret_cast<const uint8_t*>(messages[i].data());
      fmp4_fragment f = read_fmp4_fragment(p, messages[i].size(), init_);
      EXPECT_TRUE(f.ok && f.sequence_at != 0);
      double earliest = 1e9;
      for (const auto& t : f.trafs)
        earliest = std::min(earliest, double(t.decode_time) / init_.track(t.track_id)->timescale);
      const uint8_t* n = p + f.sequence_at;
      r.fragments.push_back({(uint32_t(n[0]) << 24) | (uint32_t(n[1]) << 16) | (uint32_t(n[2]) << 8) | n[3], earliest});
    }
    return r;
  }

  recording_service service_;
  http_service routes_;
  http_stream stream_{&routes_, &service_};
  std::vector<bytes> units_;
  fmp4_init init_;
};

// A client that asks mid-picture-group starts at the next fragment that
// begins with a key picture, with the init segment, on a timeline of its own;
// the client before it goes on undisturbed.
TEST_F(fmp4_clients_test, each_client_starts_at_a_key_fragment_on_its_own_timeline) {
  ASSERT_TRUE(key(1));
  ASSERT_FALSE(key(2)) << "the clip's second fragment starts inside a picture group";
  const std::string init(units_[0].begin(), units_[0].end());
  push(0);
  stream_.request_fmp4(1, 10);
  push(1);
  stream_.request_fmp4(1, 11);
  size_t next_key = 2;
  while (next_key < units_.size() && !key(next_key)) ++next_key;
  ASSERT_LT(next_key, units_.size());
  for (size_t u = 2; u < units_.size(); ++u) push(u);

  received early = of(10), late = of(11);
  EXPECT_EQ(early.init, init);
  EXPECT_EQ(late.init, init);
  ASSERT_EQ(early.fragments.size(), units_.size() - 1);
  ASSERT_EQ(late.fragments.size(), units_.size() - next_key);
  // The late client's clock starts at its first fragment's earliest track.
  double late_start = early.fragments[next_key - 1].second;
  for (size_t i = 0; i < late.fragments.size(); ++i) {
    EXPECT_EQ(late.fragments[i].first, i + 1);
    // The same media as the early client's, late_start seconds earlier on its clock.
    const auto& same = early.fragments[i + next_key - 1];
    EXPECT_NEAR(late.fragments[i].second, same.second - late_start, 0.001) << i;
  }
  EXPECT_EQ(late.fragments[0].second, 0.0);
  for (size_t i = 0; i < early.fragments.size(); ++i) EXPECT_EQ(early.fragments[i].first, i + 1);

  // The next encoding cycle's muxer, with the same tracks: its init segment
  // is kept for late clients, and the clients receiving go on without it,
  // their numbers running on and their times following on from the last
  // fragment, though the new muxer's times start over.
  double longest = 0;
  for (size_t i = 1; i < early.fragments.size(); ++i)
    longest = std::max(longest, early.fragments[i].second - early.fragments[i - 1].second);
  size_t before = service_.sent[10].size();
  push(0);
  push(next_key);
  const auto& messages = service_.sent[10];
  ASSERT_EQ(messages.size(), before + 1);
  service_.sent[12] = {http_stream_headers[1], init, messages[before]};
  ASSERT_EQ(of(12).fragments.size(), 1u);
  const auto carried = of(12).fragments[0];
  EXPECT_EQ(carried.first, early.fragments.size() + 1);
  EXPECT_GT(carried.second, early.fragments.back().second);
  EXPECT_LT(carried.second, early.fragments.back().second + longest * 1.5);
  EXPECT_TRUE(service_.closed.empty());
}

// An init segment whose container does not follow on from the last, as the
// output judged it when it opened: the clients receiving are ended so that
// their players start over; a client still waiting stays and starts with
// the new one.
TEST_F(fmp4_clients_test, an_init_segment_that_does_not_follow_on_ends_the_clients_receiving) {
  push(0);
  stream_.request_fmp4(1, 10);
  push(1);
  stream_.request_fmp4(1, 11);
  push(0, follow_on::starts_over);
  EXPECT_EQ(service_.closed, std::vector<conn_id>{10});
}

// Viewers who started at different fragments each get a moof of their own,
// with their own sequence number and decode times, and one copy of the media
// behind it between them: the same block for everyone, the fragment's own bytes.
TEST_F(fmp4_clients_test, timelines_get_their_own_moof_and_share_the_media_behind_it) {
  size_t next_key = 2;
  while (next_key < units_.size() && !key(next_key)) ++next_key;
  ASSERT_LT(next_key + 1, units_.size());
  fmp4_clients clients;
  auto feed = [&](size_t unit) { return clients.fragment(units_[unit].data(), units_[unit].size()); };
  clients.init_segment(units_[0].data(), units_[0].size(), follow_on::starts_over);
  clients.join(conn_handle{10, nullptr});
  for (size_t u = 1; u < next_key; ++u) feed(u);
  clients.join(conn_handle{11, nullptr});
  feed(next_key);

  const size_t u = next_key + 1;
  const bytes& whole = units_[u];
  const size_t moof = (size_t(whole[0]) << 24) | (size_t(whole[1]) << 16) | (size_t(whole[2]) << 8) | whole[3];
  ASSERT_EQ(std::string(whole.begin() + 4, whole.begin() + 8), "moof");
  const fmp4_fragment f = read_fmp4_fragment(whole.data(), whole.size(), init_);
  ASSERT_TRUE(f.ok);
  auto sent = feed(u);
  ASSERT_EQ(sent.size(), 2u);
  struct row {
    conn_id client;
    uint32_t sequence;
  };
  const row rows[] = {{10, uint32_t(u)}, {11, 2}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(rows[i].client);
    const auto& d = sent[i];
    ASSERT_EQ(d.targets->size(), 1u);
    EXPECT_EQ((*d.targets)[0].id, rows[i].client);
    ASSERT_TRUE(d.has_rest);
    EXPECT_EQ(d.rest.payload, sent[0].rest.payload);
    EXPECT_EQ(bytes(d.rest.data(), d.rest.data() + d.rest.size()), bytes(whole.begin() + moof, whole.end()));
    ASSERT_EQ(d.message.size(), moof);
    const uint8_t* n = d.message.data() + f.sequence_at;
    EXPECT_EQ((uint32_t(n[0]) << 24) | (uint32_t(n[1]) << 16) | (uint32_t(n[2]) << 8) | n[3], rows[i].sequence);
  }
  // The later timeline starts later: its decode times are smaller.
  fmp4_fragment early = read_fmp4_fragment(sent[0].message.data(), sent[0].message.size(), init_);
  fmp4_fragment late = read_fmp4_fragment(sent[1].message.data(), sent[1].message.size(), init_);
  ASSERT_EQ(early.trafs.size(), f.trafs.size());
  ASSERT_EQ(late.trafs.size(), f.trafs.size());
  for (size_t t = 0; t < f.trafs.size(); ++t) {
    if (f.trafs[t].decode_time_at == 0) continue;
    EXPECT_GT(early.trafs[t].decode_time, late.trafs[t].decode_time) << t;
  }
}

// What ffprobe reads of an fMP4 body: its packets in the order of the file,
// with their stream (0 the pictures, 1 the sound), presentation time and
// duration in seconds and the CRC of their bytes; empty when ffprobe could
// not read it.
struct probed_packet {
  int stream;
  double pts;
  double duration;
  std::string crc;
};
std::vector<probed_packet> probe_packets(const bytes& body, std::string& error) {
  std::string dir = make_temp_dir("fmp4-joint");
  const std::string file = dir + "/body.mp4";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body.data()), long(body.size()));
  std::string out;
  const int rc = run_and_capture({"ffprobe", "-v", "error", "-show_entries",
                                  "packet=stream_index,pts_time,duration_time,data_hash", "-show_data_hash", "crc32",
                                  "-of", "csv=p=0", file},
                                 out, 60);
  remove_tree(dir);
  std::vector<probed_packet> packets;
  if (rc != 0) {
    error = "ffprobe (from the ffmpeg package) could not read the body: " + out;
    return packets;
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // A packet without a duration of its own (the sound's first, whose
    // samples the edit list leaves out) reads "N/A".
    probed_packet p{};
    if (std::sscanf(line.c_str(), "%d,%lf,%lf", &p.stream, &p.pts, &p.duration) < 2) continue;
    p.crc = line.substr(line.rfind(',') + 1);
    packets.push_back(p);
  }
  return packets;
}

std::vector<probed_packet> of_stream(const std::vector<probed_packet>& all, int stream) {
  std::vector<probed_packet> out;
  for (const probed_packet& p : all)
    if (p.stream == stream) out.push_back(p);
  return out;
}

bytes joined(const std::vector<bytes>& units) {
  bytes all;
  for (const bytes& u : units) all.insert(all.end(), u.begin(), u.end());
  return all;
}

// A client staying across a new container whose sound starts before its
// first picture, as the muxer writes it (each track from decode time 0, the
// sound's lead told in the edit lists, which the client never gets), by
// more than the last container's sound runs past its last picture or not
// at all: ffprobe reads the new pictures on the rate of the last ones, the
// new sound as far from the new pictures as the container has it, no track
// whose times go back, and of that sound only what would start before the
// sound already sent ends left out. Placing the new container by its
// earliest track at the latest end sent put its first picture as much later
// than the rate as the last container's sound led its pictures, and its
// sound that far from where it belongs.
TEST(fmp4_joint, a_client_staying_across_a_container_whose_sound_leads_plays_it_on_the_rate) {
  struct joint {
    const char* what;
    double lead_s;  // how long before the new container's first picture its sound starts
  };
  const joint joints[] = {
      {"sound further before its first picture than the last container's", 0.3},
      {"sound before its first picture longer than its first fragment lasts", 1.5},
      {"sound as far before as the last container's", 0.15},
      {"sound with the first picture", 0.0},
      {"pictures first", -0.1},
  };
  std::string error;
  const std::vector<bytes> last = make_fmp4_container(error, 3, 0.15);
  ASSERT_GT(last.size(), 2u) << error;
  const auto last_alone = probe_packets(joined(last), error);
  ASSERT_FALSE(last_alone.empty()) << error;
  const size_t last_pictures = of_stream(last_alone, 0).size(), last_sounds = of_stream(last_alone, 1).size();
  for (const joint& j : joints) {
    SCOPED_TRACE(j.what);
    const std::vector<bytes> next = make_fmp4_container(error, 3, j.lead_s);
    ASSERT_GT(next.size(), 2u) << error;
    const auto next_alone = probe_packets(joined(next), error);
    ASSERT_FALSE(next_alone.empty()) << error;

    fmp4_clients clients;
    bytes body;
    auto feed = [&](const bytes& unit) {
      for (const auto& d : clients.fragment(unit.data(), unit.size())) {
        body.insert(body.end(), d.message.data(), d.message.data() + d.message.size());
        if (d.has_rest) body.insert(body.end(), d.rest.data(), d.rest.data() + d.rest.size());
      }
    };
    ASSERT_TRUE(clients.init_segment(last[0].data(), last[0].size(), follow_on::starts_over).empty());
    clients.join(conn_handle{10, nullptr});
    for (size_t u = 1; u < last.size(); ++u) feed(last[u]);
    ASSERT_TRUE(clients.init_segment(next[0].data(), next[0].size(), follow_on::same).empty());
    for (size_t u = 1; u < next.size(); ++u) feed(next[u]);

    const auto read = probe_packets(body, error);
    ASSERT_FALSE(read.empty()) << error;
    for (int stream : {0, 1}) {
      const auto packets = of_stream(read, stream);
      for (size_t i = 1; i < packets.size(); ++i)
        ASSERT_GT(packets[i].pts, packets[i - 1].pts) << "stream " << stream << " packet " << i;
    }
    const auto pictures = of_stream(read, 0), sounds = of_stream(read, 1);
    const auto next_pictures = of_stream(next_alone, 0), next_sounds = of_stream(next_alone, 1);
    ASSERT_EQ(pictures.size(), last_pictures + next_pictures.size());
    for (size_t k = 0; k < next_pictures.size(); ++k)
      ASSERT_EQ(pictures[last_pictures + k].crc, next_pictures[k].crc) << "picture " << k;
    // The first new picture one picture after the last one.
    const double joint_at = pictures[last_pictures].pts;
    EXPECT_NEAR(joint_at - pictures[last_pictures - 1].pts, 0.04, 0.001);
    // The new sound that went, as far from the new pictures as in its own
    // container: the last ones of it, their own bytes.
    ASSERT_GE(sounds.size(), last_sounds);
    const size_t kept = sounds.size() - last_sounds;
    ASSERT_LE(kept, next_sounds.size());
    ASSERT_GT(kept, 0u);
    const size_t first_kept = next_sounds.size() - kept;
    for (size_t k = 0; k < kept; ++k) {
      const double own = next_sounds[first_kept + k].pts - next_pictures[0].pts;
      ASSERT_NEAR(sounds[last_sounds + k].pts - joint_at, own, 0.001) << "sound " << k;
      ASSERT_EQ(sounds[last_sounds + k].crc, next_sounds[first_kept + k].crc) << "sound " << k;
    }
    // Left out: what would start before the last sound sent ends, no more.
    const probed_packet& last_sound = sounds[last_sounds - 1];
    const double sound_end = last_sound.pts + last_sound.duration;
    auto placed = [&](size_t i) { return next_sounds[i].pts - next_pictures[0].pts + joint_at; };
    EXPECT_GE(placed(first_kept), sound_end - 0.001);
    if (first_kept > 0) {
      EXPECT_LT(placed(first_kept - 1), sound_end - 0.001);
    }
  }
}

}  // namespace
