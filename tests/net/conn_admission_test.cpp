// Which connection a full table gives up for a newcomer, and the keys that
// peers are counted under.
#include "servers/net/conn_admission.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace {

class fake_conn : public admitted_conn {
 public:
  explicit fake_conn(int64_t quiet) : quiet_(quiet) {}
  int64_t quiet_for_ms(int64_t) const override { return quiet_; }
  void end_for_newcomer() override { ended = true; }
  bool ended = false;

 private:
  int64_t quiet_;
};

constexpr int64_t busy = -1;  // working or streaming

struct held {
  const char* key;
  int64_t quiet;
};

struct admission_case {
  const char* what;
  connection_caps caps;
  std::vector<held> table;
  const char* newcomer;
  bool admitted;
  int ended;  // index into table, -1: none
};

}  // namespace

TEST(conn_admission, a_full_table_gives_up_a_quiet_connection_of_the_address_holding_the_most) {
  const admission_case cases[] = {
      {"below the total one address holds more than its share",
       {8, 2}, {{"10.0.0.1", busy}, {"10.0.0.1", busy}, {"10.0.0.1", busy}, {"10.0.0.1", busy}}, "10.0.0.1",
       true, -1},
      {"the address holding the most gives up its longest quiet connection",
       {6, 3},
       {{"10.0.0.1", 5000}, {"10.0.0.1", 8000}, {"10.0.0.1", busy}, {"10.0.0.2", 9000}, {"10.0.0.2", 9500},
        {"10.0.0.3", 20000}},
       "10.0.0.9", true, 1},
      {"of addresses holding as many, the longest quiet connection goes first",
       {4, 2}, {{"10.0.0.1", 3000}, {"10.0.0.1", busy}, {"10.0.0.2", 4000}, {"10.0.0.2", busy}}, "10.0.0.9", true,
       2},
      {"working and streaming connections stay, however many one address holds",
       {4, 2}, {{"10.0.0.1", busy}, {"10.0.0.1", busy}, {"10.0.0.1", busy}, {"10.0.0.2", busy}}, "10.0.0.9",
       false, -1},
      {"a connection quiet for a moment only stays",
       {4, 2},
       {{"10.0.0.1", quiet_before_displaced_ms - 1}, {"10.0.0.1", 10}, {"10.0.0.1", 0}, {"10.0.0.2", busy}},
       "10.0.0.9", false, -1},
      {"a newcomer whose address holds its share is refused",
       {6, 2},
       {{"10.0.0.1", 9000}, {"10.0.0.1", 9000}, {"10.0.0.1", 9000}, {"10.0.0.1", 9000}, {"10.0.0.2", 9000},
        {"10.0.0.2", 9000}},
       "10.0.0.2", false, -1},
      {"an address holding one more than the newcomer's keeps its places",
       {6, 3},
       {{"10.0.0.1", 9000}, {"10.0.0.1", 9000}, {"10.0.0.2", 9000}, {"10.0.0.2", 9000}, {"10.0.0.3", 9000},
        {"10.0.0.4", 9000}},
       "10.0.0.4", false, -1},
  };
  for (const admission_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(admitted_connections(), 0);
    std::vector<std::shared_ptr<fake_conn>> conns;
    std::vector<conn_slot> slots;
    for (const held& h : c.table) {
      slots.push_back(admit_connection(h.key, c.caps));
      ASSERT_TRUE(slots.back());
      conns.push_back(std::make_shared<fake_conn>(h.quiet));
      slots.back().watch(conns.back());
    }
    int before = admitted_connections();
    int newcomer_before = admitted_connections(c.newcomer);
    conn_slot newcomer = admit_connection(c.newcomer, c.caps);
    EXPECT_EQ(bool(newcomer), c.admitted);
    for (size_t i = 0; i < conns.size(); ++i) EXPECT_EQ(conns[i]->ended, int(i) == c.ended) << i;
    EXPECT_EQ(admitted_connections(c.newcomer), newcomer_before + (c.admitted ? 1 : 0));
    if (c.ended >= 0) {
      // The place went to the newcomer at once; the ended connection's own
      // slot, given back when its thread ends, counts nothing again.
      const char* from = c.table[size_t(c.ended)].key;
      int from_before = admitted_connections(from);
      EXPECT_EQ(admitted_connections(), before);
      slots[size_t(c.ended)].release();
      EXPECT_EQ(admitted_connections(), before);
      EXPECT_EQ(admitted_connections(from), from_before);
    } else {
      EXPECT_EQ(admitted_connections(), before + (c.admitted ? 1 : 0));
    }
    newcomer.release();
    slots.clear();
    EXPECT_EQ(admitted_connections(), 0);
  }
}

TEST(conn_admission, peers_count_by_ipv4_address_and_ipv6_64_prefix) {
  struct key_case {
    int family;
    const char* address;
    const char* key;
  };
  const key_case cases[] = {
      {AF_INET, "192.0.2.7", "192.0.2.7"},
      {AF_INET6, "::ffff:192.0.2.7", "192.0.2.7"},
      {AF_INET6, "2001:db8:1:2::5", "2001:db8:1:2::/64"},
      {AF_INET6, "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {AF_INET6, "2001:db8:1:3::5", "2001:db8:1:3::/64"},
      {AF_INET6, "fe80::1", "fe80::/64"},
  };
  for (const key_case& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage peer{};
    peer.ss_family = sa_family_t(c.family);
    void* at = c.family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr)
                                   : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr);
    ASSERT_EQ(::inet_pton(c.family, c.address, at), 1);
    EXPECT_EQ(peer_key(peer), c.key);
  }
}
