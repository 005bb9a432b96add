// The SRT listener and caller against srt-live-transmit: delivery with and
// without a pass phrase, refusals of a wrong or missing one (never a fall
// back to the clear), stream ids, and the life of the listener.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "core/config/config.h"
#include "core/file_util.h"
#include "outputs/publish/srt_muxer.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"
#include "tests/udp_srt/udp_test_util.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Runs an srt_muxer inside the test against a real srt-live-transmit process and compares what
// went in with what came out. Numbered chunks go through send(), over SRT to the peer, which
// relays them to rx_, where collect() gathers them to be compared with joined() of the same
// chunks. The listening side must be up before the other calls it, so the box's listener is opened
// before its peer starts, and the box's caller waits until the peer's port is bound. The
// configuration is shared state, which the fixture resets around each test.
const char secret[] = "correct horse battery";



// TS-shaped test chunks: seven packets each, numbered.
std::vector<bytes> chunks(int count) {
  std::vector<bytes> out;
  for (int c = 0; c < count; ++c) {
    // That makes 17 packets of 188 bytes, 3196 in all, with a last message shorter than the
    // maximum, so the sender's cutting is tested too.
    bytes chunk(srt_max_message * 2 + 188 * 3);  // cut into 1316, 1316 and 564 bytes
    // The fill tells packets apart: packet 5 of chunk 2 holds 2 * 31 + 5 = 67. A chunk uses 17
    // values in a row and the next starts 31 further on, so a packet lost or swapped between
    // neighbouring chunks breaks the comparison.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(c * 31 + int(i / 188));
    // Has to follow the fill, which would overwrite the sync byte at the start of each packet.
    for (size_t p = 0; p < chunk.size(); p += 188) chunk[p] = 0x47;
    out.push_back(chunk);
  }
  return out;
}

class srt_peers : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    box_cfg() = box_config{};
    group_cfg() = group_config{};
    box_cfg().udp_ttl = 8;
    group_cfg().streams[0].venc_srt_latency = 120;
  }
  void TearDown() override {
    // A test may set a pass phrase in the configuration; left there, it would apply to the
    // listeners and callers of later tests.
    box_cfg() = box_config{};
    group_cfg() = group_config{};
    host_fixture::TearDown();
  }

  // srt-live-transmit relaying what it receives over SRT to our UDP port.
  bool start_peer(child_process& peer, const std::string& srt_uri, const std::string& tag) {
    // With -a:no the peer does not reconnect by itself, so a refused or broken connection stays
    // that way.
    return peer.start({"srt-live-transmit", "-a:no", "-t:20", srt_uri, "udp://127.0.0.1:" + std::to_string(rx_.port)},
                      {}, root_ + "/" + tag + ".txt");
  }

  // What reaches the UDP port until `enough` bytes came or quiet_ms pass
  // without a datagram.
  bytes collect(int quiet_ms, size_t enough = SIZE_MAX) {
    bytes got;
    while (got.size() < enough) {
      // The quiet time starts again with each datagram, so it limits the gap between two of them
      // and not the whole wait.
      bytes d = rx_.receive(quiet_ms);
      if (d.empty()) break;
      got.insert(got.end(), d.begin(), d.end());
    }
    return got;
  }

  static bytes joined(const std::vector<bytes>& parts) {
    bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  udp_receiver rx_;
};

struct listener_case {
  const char* name;
  std::string box_query;   // on the box's listener
  std::string peer_query;  // on srt-live-transmit, the caller
  // When false, the peer must get no bytes at all, while the box's send() still returns 0.
  bool delivered;
};

TEST_F(srt_peers, box_listener_serves_callers_that_present_the_right_secret_and_stream_id) {
  const std::string pass = std::string("passphrase=") + secret;
  const listener_case cases[] = {
      {"clear", "", "", true},
      {"pass phrase", pass, pass, true},
      {"pass phrase, 32-byte key", pass + "&pbkeylen=32", pass + "&pbkeylen=32", true},
      {"wrong pass phrase", pass, "passphrase=not the right one", false},
      {"caller without pass phrase", pass, "", false},
      {"matching stream id", "streamid=cam1", "streamid=cam1", true},
      {"other stream id", "streamid=cam1", "streamid=cam2", false},
  };
  for (const listener_case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = free_udp_port();
    srt_muxer box;
    std::string uri = "srt://:" + std::to_string(port) + "?" + c.box_query;
    ASSERT_EQ(box.open(true, 0, uri.c_str(), 9000), 0);
    EXPECT_TRUE(box.listening());
    EXPECT_EQ(box.send(chunks(1)[0].data(), chunks(1)[0].size()), 0);  // no receiver yet: fine

    child_process peer;
    ASSERT_TRUE(start_peer(peer, "srt://127.0.0.1:" + std::to_string(port) + "?" + c.peer_query, "caller"));
    bool joined_in = false;
    // A refusal gives nothing to wait for, so those cases allow the peer 20 * 50 ms = 1 s to get
    // in by mistake; the others have up to 5 s and go on as soon as it has joined.
    for (int i = 0; i < (c.delivered ? 100 : 20) && !joined_in; ++i) {
      std::this_thread::sleep_for(50ms);
      joined_in = box.client_count() == 1;
    }
    auto data = chunks(20);
    for (const auto& chunk : data) {
      EXPECT_EQ(box.send(chunk.data(), chunk.size()), 0);
      std::this_thread::sleep_for(5ms);
    }
    // 20 chunks are 63920 bytes. Knowing the total lets a delivery end at the last byte; a refused
    // case always sits out its 500 ms of silence.
    bytes got = collect(c.delivered ? 3000 : 500, joined(data).size());
    if (c.delivered) {
      EXPECT_TRUE(joined_in) << peer.output();
      EXPECT_EQ(got, joined(data)) << got.size() << " bytes\n" << peer.output();
    } else {
      EXPECT_TRUE(got.empty()) << got.size() << " bytes\n" << peer.output();
    }
    box.close();
    EXPECT_FALSE(box.listening());
    EXPECT_EQ(box.send(data[0].data(), data[0].size()), -2);  // closed: nothing to send to
    box.close();  // twice is harmless
  }
}

struct caller_case {
  const char* name;
  std::string box_query;   // on the box's caller
  std::string peer_query;  // on srt-live-transmit, the listener
  bool connects;
};

TEST_F(srt_peers, box_caller_pushes_only_with_a_matching_secret) {
  const std::string pass = std::string("passphrase=") + secret;
  const caller_case cases[] = {
      {"clear", "", "", true},
      {"pass phrase", pass, pass, true},
      {"wrong pass phrase", "passphrase=not the right one", pass, false},
      {"peer without pass phrase", pass, "", false},
      {"box without pass phrase", "", pass, false},
      // libsrt refuses a pass phrase under 10 characters: the caller must not
      // then connect in the clear to a peer that asks for none.
      {"unusable pass phrase", "passphrase=short", "", false},
  };
  for (const caller_case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = free_udp_port();
    child_process peer;
    ASSERT_TRUE(start_peer(peer, "srt://:" + std::to_string(port) + "?mode=listener&" + c.peer_query, "listener"));
    // The box calls once, inside open(), so a peer that has not bound its port yet would look like
    // a refusal.
    for (int i = 0; i < 100 && !udp_port_bound(port); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(udp_port_bound(port)) << peer.output();

    srt_muxer box;
    EXPECT_EQ(box.send(chunks(1)[0].data(), chunks(1)[0].size()), -2);  // never opened
    EXPECT_EQ(box.status(), -1);
    std::string uri = "srt://127.0.0.1:" + std::to_string(port) + "?" + c.box_query;
    // The handshake is finished when this returns: a secret that does not match shows up here as
    // -1, not at the first send.
    int opened = box.open(false, 0, uri.c_str(), 9000);
    auto data = chunks(20);
    if (!c.connects) {
      EXPECT_EQ(opened, -1);
      EXPECT_EQ(box.status(), -1);
      EXPECT_EQ(box.send(data[0].data(), data[0].size()), -2);
      // Nothing may have reached the peer in the clear either.
      EXPECT_TRUE(collect(300).empty());
      continue;
    }
    ASSERT_EQ(opened, 0) << peer.output();
    EXPECT_EQ(box.status(), 0);
    for (const auto& chunk : data) {
      EXPECT_EQ(box.send(chunk.data(), chunk.size()), 0);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(collect(3000, joined(data).size()), joined(data)) << peer.output();
    box.close();
    EXPECT_EQ(box.status(), -1);
  }
}

TEST_F(srt_peers, caller_refuses_addresses_it_cannot_call) {
  srt_muxer box;
  // In turn: no host, no port, another scheme, nothing at all. The 9000 passed to open() does not
  // stand in for the missing port of a caller, as it does for a listener.
  for (const char* uri : {"srt://:9000", "srt://127.0.0.1", "rtmp://127.0.0.1:9000", "srt://"}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(box.open(false, 0, uri, 9000), -1);
    EXPECT_EQ(box.status(), -1);
  }
  EXPECT_EQ(box.open(false, 0, nullptr, 9000), -1);
}

TEST_F(srt_peers, listener_takes_the_default_port_and_refuses_none) {
  int port = free_udp_port();
  srt_muxer box;
  ASSERT_EQ(box.open(true, 0, "srt://192.168.1.2", port), 0);  // the host is not used
  EXPECT_TRUE(udp_port_bound(port));
  // A second open on the same object closes the first listener first.
  ASSERT_EQ(box.open(true, 0, "srt://192.168.1.2", port), 0);
  box.close();
  // Neither the address nor the default gives a port.
  EXPECT_EQ(box.open(true, 0, "srt://127.0.0.1", 0), -1);
  EXPECT_FALSE(box.listening());

  // A port another listener holds cannot be bound.
  srt_muxer first;
  ASSERT_EQ(first.open(true, 0, ("srt://:" + std::to_string(port)).c_str(), 9000), 0);
  EXPECT_EQ(box.open(true, 0, ("srt://:" + std::to_string(port)).c_str(), 9000), -1);
  EXPECT_FALSE(box.listening());
}

TEST_F(srt_peers, a_configured_secret_is_used_but_never_logged) {
  stream_config& s = group_cfg().streams[0];
  s.srt_key_enable = 1;
  s.srt_key = secret;
  int port = free_udp_port();
  child_process peer;

  std::string log_path = root_ + "/log.txt";
  // Text already buffered must go to the real output before descriptor 1 is switched, or it would
  // end up in the captured log.
  fflush(stdout);
  int saved = dup(1);
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  ::close(fd);
  srt_muxer box;
  int opened = box.open(true, 0, ("srt://:" + std::to_string(port)).c_str(), 9000);
  srt_muxer refused;
  // Nine characters, one under libsrt's minimum. The phrase in the address is the one tried,
  // although the configuration holds a usable one.
  int short_open = refused.open(true, 0, "srt://:1?passphrase=tooShort9", 9000);
  // Pushes the muxers' last lines into the file while descriptor 1 still points there.
  fflush(stdout);
  dup2(saved, 1);
  ::close(saved);

  // The checks wait until standard output is back, since a failed ASSERT returns at once and would
  // leave it redirected.
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(short_open, -1);
  std::string log = read_whole_file(log_path);
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(log.find("tooShort9"), std::string::npos) << log;
  // Shows that the log was really captured; with an empty file the two searches above would pass
  // without proving anything.
  EXPECT_NE(log.find("Warning: Failed to set SRTO_PASSPHRASE"), std::string::npos) << log;

  // The secret from the configuration is what a caller must present.
  ASSERT_TRUE(start_peer(peer, "srt://127.0.0.1:" + std::to_string(port) + "?passphrase=" + secret, "caller"));
  for (int i = 0; i < 100 && box.client_count() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(box.client_count(), 1u) << peer.output();
}

TEST_F(srt_peers, a_receiver_that_left_is_dropped_at_the_next_send) {
  int port = free_udp_port();
  srt_muxer box;
  ASSERT_EQ(box.open(true, 0, ("srt://:" + std::to_string(port)).c_str(), 9000), 0);
  {
    child_process peer;
    ASSERT_TRUE(start_peer(peer, "srt://127.0.0.1:" + std::to_string(port), "caller"));
    for (int i = 0; i < 100 && box.client_count() == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(box.client_count(), 1u) << peer.output();
    peer.stop();
  }
  auto data = chunks(1);
  int result = 0;
  // The peer's shutdown reaches the box within a few sends.
  for (int i = 0; i < 100 && box.client_count() > 0; ++i) {
    // The box notices the departure while sending, so each pass sends once and then looks at the
    // count again.
    result = box.send(data[0].data(), data[0].size());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(box.client_count(), 0u);
  // The send that finds the receiver gone may report either; -2 would mean that the listener
  // itself was closed.
  EXPECT_TRUE(result == 0 || result == -1);
}

}  // namespace
