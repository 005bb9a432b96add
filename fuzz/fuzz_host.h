// What every fuzz target shares: a host-mode root of its own with the default
// settings, the process log kept off the terminal, commands journaled.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Once per process: a fresh temporary root with the defaults loaded. The log
// is still formatted in full (its printf paths run) but goes to /dev/null.
void fuzz_host_setup();

// The real path of a box path under the fuzz root.
std::string fuzz_real_path(const std::string& box_path);

// A fault the sanitizers cannot see (a broken contract of a parser): the
// input is kept by libFuzzer as a crash.
[[noreturn]] void fuzz_fault(const char* what);
