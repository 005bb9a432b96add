// fMP4 clients of the HTTP body, against a recording socket service and real
// fragments: where each client starts and the timeline it is given.
#include "outputs/fmp4_fragment.h"
#include "servers/web/http_service.h"
#include "servers/web/http_stream.h"
#include "tests/media/recording_service.h"
#include "tests/publish/fmp4_clip.h"

#include <gtest/gtest.h>

namespace {

class fmp4_clients_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    units_ = make_fmp4_units(error);
    ASSERT_GT(units_.size(), 5u) << error;
    init_ = read_fmp4_init(units_[0].data(), units_[0].size());
  }
  void push(size_t unit) { stream_.push_fmp4(1, units_[unit].data(), units_[unit].size(), unit == 0 ? 3 : 1); }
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

  // A new init segment (the next encoding cycle's muxer): everyone starts
  // again with it at the next key fragment, numbered from 1.
  size_t before = service_.sent[10].size();
  push(0);
  push(next_key);
  const auto& messages = service_.sent[10];
  ASSERT_EQ(messages.size(), before + 2);
  EXPECT_EQ(messages[before], init);
  service_.sent[12] = {http_stream_headers[1], init, messages[before + 1]};
  ASSERT_EQ(of(12).fragments.size(), 1u);
  EXPECT_EQ(of(12).fragments[0], std::make_pair(1u, 0.0));
}

}  // namespace
