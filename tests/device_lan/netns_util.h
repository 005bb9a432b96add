// Tests that need broadcast or multicast run inside a private network
// namespace: the outer test starts this program again there, with only the
// tests of one suite, and judges its result.
#pragma once
#include <string>

constexpr const char* inside_netns_env = "ENCODERD_LAN_INSIDE_NETNS";
inline bool inside_private_netns() { return getenv(inside_netns_env) != nullptr; }

// Runs this test program inside a new network namespace (unshare -rn, or
// unshare -n where user namespaces are refused) whose loopback carries
// multicast and the IPv4 broadcast address, with --gtest_filter=filter.
// Returns false with why set when neither form of unshare is permitted here.
bool run_self_in_private_netns(const std::string& filter, int& status, std::string& out, std::string& why);
