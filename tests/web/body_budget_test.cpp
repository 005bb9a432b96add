// Which clients share one part of the budget for bodies without a login:
// counted as the connection table counts them.
#include "servers/net/body_budget.h"

#include <gtest/gtest.h>

TEST(body_budget, each_host_of_the_box_link_holds_its_own_part_and_a_network_elsewhere_one) {
  struct share_case {
    const char* what;
    const char* first;
    const char* second;
    const char* box;  // the address both reached the box on
    // True when the two addresses count against different parts, so a full first part leaves the
    // second untouched.
    bool second_fits;
  };
  const share_case cases[] = {
      {"two hosts of the box's own IPv6 link", "2001:db8:0:1::5", "2001:db8:0:1::6", "2001:db8:0:1::1", true},
      {"two link-local hosts", "fe80::5", "fe80::6", "fe80::1", true},
      {"two addresses of one /64 elsewhere", "2001:db8:9::5", "2001:db8:9::6", "2001:db8:0:1::1", false},
      {"a host elsewhere and one of the box's link", "2001:db8:9::5", "2001:db8:0:1::5", "2001:db8:0:1::1", true},
      {"an IPv4 host and its mapped form", "192.0.2.7", "::ffff:192.0.2.7", "::ffff:192.0.2.1", false},
      {"two IPv4 hosts", "192.0.2.7", "192.0.2.8", "192.0.2.1", true},
  };
  for (const share_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both shares are locals of the loop body, so what the previous case held must be gone by now;
    // a leftover would distort this case.
    ASSERT_EQ(unproven_body_held(), 0u);
    unproven_body_share first;
    // Fills the first client's part to its limit, so a single further byte shows whether the
    // second client draws on the same part.
    ASSERT_TRUE(first.hold(c.first, c.box, max_unproven_body_per_address));
    EXPECT_EQ(unproven_body_held(c.second, c.box), c.second_fits ? 0u : max_unproven_body_per_address);
    unproven_body_share second;
    // Asked before the hold below, since both must give the same answer for that one byte.
    EXPECT_EQ(second.would_fit(c.second, c.box, 1), c.second_fits);
    EXPECT_EQ(second.hold(c.second, c.box, 1), c.second_fits);
  }
}
