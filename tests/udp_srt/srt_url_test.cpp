// srt:// addresses: what is accepted, which options survive their range rules,
// what the configuration fills in, and that a pass phrase never reaches the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/config/config.h"
#include "core/file_util.h"
#include "core/url_secrets.h"
#include "outputs/publish/srt_url.h"
#include "tests/support/host_fixture.h"

namespace {

// Checks on plain strings, with no SRT connection, how an address becomes srt_url_options and how
// it is printed. parse_srt_url() first resets the options, then fills in what the address gives;
// -1 or an empty string marks what is unset. apply_srt_defaults() then fills those gaps from the
// stream and the box, so it has to run after the parse. The printing tests look for secrets in the
// masked text or in captured standard output.
struct url_case {
  const char* uri;
  int result;
  const char* host;
  int port;
};

TEST(srt_url, accepts_srt_addresses_and_reads_host_and_port) {
  // A bad port does not refuse the address: 0, 70000 and "abc" leave it at -1 with result 0. The
  // number is read from the front, so a leading space or plus sign and trailing text are accepted.
  // In listener mode the host is dropped, while an empty mode keeps it.
  const url_case cases[] = {
      {"", -1, "", -1},
      {"srt://", -1, "", -1},
      {"udp://1.2.3.4:9000", -1, "", -1},
      {"SRT://1.2.3.4:9000", -1, "", -1},
      {"srt://x", 0, "x", -1},
      {"srt://:9000", 0, "", 9000},
      {"srt://192.168.1.2", 0, "192.168.1.2", -1},
      {"srt://host:0", 0, "host", -1},
      {"srt://host:70000", 0, "host", -1},
      {"srt://host:abc", 0, "host", -1},
      {"srt://host:9000x", 0, "host", 9000},
      {"srt://host:99999999999", 0, "host", -1},
      {"srt://host: 1234", 0, "host", 1234},
      {"srt://host:+80?latency=100", 0, "host", 80},
      {"srt://10.0.0.1:9000?mode=listener", 0, "", 9000},
      {"srt://10.0.0.1:9000?mode=", 0, "10.0.0.1", 9000},
  };
  for (const url_case& c : cases) {
    SCOPED_TRACE(c.uri);
    srt_url_options o;
    // Leftovers from an earlier use, to show that the parse clears them.
    o.host = "stale";
    o.latency = 5;
    EXPECT_EQ(parse_srt_url(c.uri, o), c.result);
    EXPECT_EQ(o.host, c.host);
    EXPECT_EQ(o.port, c.port);
    if (c.result != 0) {
      EXPECT_EQ(o.latency, -1);  // reset even when refused
    }
  }
}

TEST(srt_url, query_items_follow_their_range_rules) {
  struct query_case {
    const char* query;
    int pbkeylen, latency;
    int64_t maxbw;
    int rcvbuf, sndbuf, ipttl, conntimeo;
  };
  // Latency counts from 20 to 8000, both included. The last item of a name wins even when it is
  // unusable, so "latency=200&latency=" ends at -1. Spaces around a name or value are ignored, but
  // case matters, and empty items between ampersands are skipped.
  const query_case cases[] = {
      {"latency=10", -1, -1, -1, -1, -1, -1, -1},
      {"latency=20", -1, 20, -1, -1, -1, -1, -1},
      {"latency=8000", -1, 8000, -1, -1, -1, -1, -1},
      {"latency=8001", -1, -1, -1, -1, -1, -1, -1},
      {"latency = 200", -1, 200, -1, -1, -1, -1, -1},
      {"LATENCY=200", -1, -1, -1, -1, -1, -1, -1},
      {"latency=200&latency=300", -1, 300, -1, -1, -1, -1, -1},
      {"latency=200&latency=", -1, -1, -1, -1, -1, -1, -1},
      {"pbkeylen=20", -1, -1, -1, -1, -1, -1, -1},
      {"pbkeylen=24", 24, -1, -1, -1, -1, -1, -1},
      {"pbkeylen=32&&&maxbw=2000000", 32, -1, 2000000, -1, -1, -1, -1},
      {"rcvbuf=1000000&sndbuf=2000000&ipttl=4&conntimeo=3000", -1, -1, -1, 1000000, 2000000, 4, 3000},
      {"ipttl=x&unknown=5", -1, -1, -1, -1, -1, -1, -1},
  };
  for (const query_case& c : cases) {
    SCOPED_TRACE(c.query);
    srt_url_options o;
    // An item out of range or unknown is dropped without refusing the address.
    ASSERT_EQ(parse_srt_url(std::string("srt://h:1?") + c.query, o), 0);
    EXPECT_EQ(o.pbkeylen, c.pbkeylen);
    EXPECT_EQ(o.latency, c.latency);
    EXPECT_EQ(o.maxbw, c.maxbw);
    EXPECT_EQ(o.rcvbuf, c.rcvbuf);
    EXPECT_EQ(o.sndbuf, c.sndbuf);
    EXPECT_EQ(o.ipttl, c.ipttl);
    EXPECT_EQ(o.conntimeo, c.conntimeo);
  }
}

TEST(srt_url, text_items_and_mode) {
  srt_url_options o;
  ASSERT_EQ(parse_srt_url("srt://h:1?streamid=cam1&passphrase= secret phrase \t&mode=listener", o), 0);
  EXPECT_EQ(o.streamid, "cam1");
  // Only the outer blanks go; the space inside the phrase is part of it.
  EXPECT_EQ(o.passphrase, "secret phrase");
  EXPECT_EQ(o.mode, "listener");
  EXPECT_EQ(o.host, "");

  // An item without "=" sets an empty stream id: every receiver is accepted.
  ASSERT_EQ(parse_srt_url("srt://h:1?streamid=a&streamid", o), 0);
  EXPECT_EQ(o.streamid, "");
  // Nothing is carried over from the first parse into the same object.
  EXPECT_EQ(o.mode, "caller");
}

TEST(srt_url, logged_form_hides_every_passphrase_value) {
  EXPECT_EQ(mask_url_secrets("srt://h:1"), "srt://h:1");
  // Eleven characters here and one below both become three stars, so the mask does not give away
  // the length.
  EXPECT_EQ(mask_url_secrets("srt://h:1?passphrase=abcdefghijk&latency=20"), "srt://h:1?passphrase=***&latency=20");
  EXPECT_EQ(mask_url_secrets("srt://h:1?latency=20& passphrase =x&passphrase=y"),
            "srt://h:1?latency=20& passphrase =***&passphrase=***");
}

class srt_defaults : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    box_cfg() = box_config{};
    group_cfg() = group_config{};
  }
  void TearDown() override {
    box_cfg() = box_config{};
    group_cfg() = group_config{};
    host_fixture::TearDown();
  }
};

TEST_F(srt_defaults, unset_options_come_from_the_stream_and_the_box) {
  // Settings go on stream 2 only, so the index given to apply_srt_defaults() must pick the right
  // stream.
  stream_config& s = group_cfg().streams[2];
  s.srt_key_enable = 1;
  s.srt_key = "from-the-config";
  s.venc_srt_latency = 250;
  s.venc_srt_max_bandwidth = 1048576;
  box_cfg().udp_ttl = 16;

  srt_url_options o;
  parse_srt_url("srt://h:1", o);
  apply_srt_defaults(2, o);
  EXPECT_EQ(o.passphrase, "from-the-config");
  EXPECT_EQ(o.latency, 250);
  EXPECT_EQ(o.maxbw, -1);  // 1 MiB/s or less keeps the library's limit
  EXPECT_EQ(o.ipttl, 16);

  // One above the 1048576 that was ignored before.
  s.venc_srt_max_bandwidth = 1048577;
  parse_srt_url("srt://h:1?passphrase=from-the-address&latency=10&ipttl=3", o);
  apply_srt_defaults(2, o);
  EXPECT_EQ(o.passphrase, "from-the-address");
  EXPECT_EQ(o.latency, 250);  // 10 is out of range, so the stream's value applies
  EXPECT_EQ(o.maxbw, 1048577);
  EXPECT_EQ(o.ipttl, 3);

  // The key text is still configured; the switch alone keeps it from being used.
  s.srt_key_enable = 0;
  parse_srt_url("srt://h:1", o);
  apply_srt_defaults(2, o);
  EXPECT_EQ(o.passphrase, "");
}

// Runs f with standard output going to a file; returns what was printed.
template <typename F>
std::string stdout_of(const std::string& path, F f) {
  fflush(stdout);
  int saved = dup(1);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  ::close(fd);
  // f has to return normally: an exception would skip the lines that restore descriptor 1.
  f();
  fflush(stdout);
  dup2(saved, 1);
  ::close(saved);
  return read_whole_file(path);
}

TEST_F(srt_defaults, printing_an_address_never_shows_the_pass_phrase_or_the_stream_id_token) {
  // The stream id holds "=" and "," itself, so an item must be split at its first "=" only. Of its
  // parts, r stays readable and t is masked.
  const std::string uri = "srt://h:9000?passphrase=VerySecret123&streamid=#!::r=cam,t=IdToken45";
  srt_url_options o;
  parse_srt_url(uri, o);
  std::string out = stdout_of(root_ + "/log.txt", [&] { print_srt_url(uri.c_str(), o); });
  EXPECT_EQ(out.find("VerySecret123"), std::string::npos) << out;
  EXPECT_EQ(out.find("IdToken45"), std::string::npos) << out;
  EXPECT_NE(out.find("url: \"srt://h:9000?passphrase=***&streamid=#!::r=cam,t=***\""), std::string::npos) << out;
  // The phrase appears both in the address line and in the list of options, and each is masked.
  EXPECT_NE(out.find("  passphrase: \"***\""), std::string::npos) << out;
  EXPECT_NE(out.find("  streamid: \"#!::r=cam,t=***\""), std::string::npos) << out;
  EXPECT_NE(out.find("  port: 9000"), std::string::npos) << out;
}

}  // namespace
