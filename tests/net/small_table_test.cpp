// The kernel's view of what a box has not read, that the table tests wait
// on: it names the box's sockets it found, so a wait that matches none (a
// wrong address or port) is seen for what it is.
#include "tests/net/encoderd_run.h"
#include "tests/net/net_test_util.h"
#include "tests/net/small_table.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

TEST(unread_by_box, names_the_boxs_sockets_from_one_address_and_what_waits_in_them) {
  // The box: a listener on 127.0.0.1 whose connections read nothing yet.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  const int port = ntohs(at.sin_port);

  std::vector<int> clients, accepted;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(loopback_connect_from("127.0.0.2", port));
    ASSERT_GE(clients.back(), 0);
    accepted.push_back(::accept(listener, nullptr, nullptr));
    ASSERT_GE(accepted.back(), 0);
    write_all(clients.back(), std::string(100, 'x'));
  }
  box_unread unread = unread_by_box(port, "127.0.0.2");
  for (int waited = 0; waited < 5000 && unread.bytes != 300; waited += 10) {
    usleep(10 * 1000);
    unread = unread_by_box(port, "127.0.0.2");
  }
  EXPECT_EQ(unread.sockets, 3);
  EXPECT_EQ(unread.bytes, 300);

  // What the box reads is no longer counted; its sockets still are.
  EXPECT_EQ(read_bytes(accepted[0], 100, 2000).size(), 100u);
  unread = unread_by_box(port, "127.0.0.2");
  EXPECT_EQ(unread.sockets, 3);
  EXPECT_EQ(unread.bytes, 200);

  // Another address, or another port, matches none: said as none found,
  // not as nothing unread on what was looked at.
  for (const auto& [other_port, address] :
       {std::pair<int, const char*>{port, "127.0.0.3"}, std::pair<int, const char*>{free_port(), "127.0.0.2"}}) {
    SCOPED_TRACE(address);
    unread = unread_by_box(other_port, address);
    EXPECT_EQ(unread.sockets, 0);
  }
  EXPECT_EQ(unread_by_box(port, "::1").bytes, -1);
  for (int fd : clients) ::close(fd);
  for (int fd : accepted) ::close(fd);
  ::close(listener);
}
