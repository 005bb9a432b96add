// Tests that need addresses other than loopback, multicast or broadcast run
// inside a private network namespace: the outer test starts its program again
// there and judges what the inner run reports.
#pragma once
#include <string>

// Runs the one test filter names of this program again inside a new network
// namespace (unshare -rn, or unshare -n where user namespaces are refused),
// after the shell commands of setup and with the variable env set to 1: the
// test fails unless that run passes its one test and skips nothing. Skips,
// saying why, only where no namespace may be made.
void run_in_private_netns(const std::string& setup, const char* env, const std::string& filter, int timeout_s);
