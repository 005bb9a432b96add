// Running a peer program (curl, xmllint, openssl) from a test whose process has
// server threads: posix_spawn, so the child never allocates after a fork.
#pragma once
#include <string>
#include <vector>

// Runs argv (looked up on PATH) with standard input from /dev/null; standard
// output and error go to out. Returns the exit status, -1 when it could not
// run; a program still running after limit_s seconds is killed.
int run_peer(const std::vector<std::string>& argv, std::string& out, int limit_s = 30);
