// Command-line parsing and the usage text.
#include "core/startup/command_line.h"

#include "core/config/config.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {
// Parsing stops at the first character that is no digit: "8080x" gives 8080 and "abc" gives 0,
// with no error reported.
unsigned to_number(const char* text) { return unsigned(std::strtoul(text ? text : "", nullptr, 10)); }
}  // namespace

void print_usage(const char* program) {
  std::printf("Build: %s", __DATE__ " " __TIME__);
  std::printf("Version: %s", ENCODERD_VERSION);
  std::printf("Usage:");
  std::printf("%s [-wps]", program ? program : "encoderd");
  std::printf("-s <https_port>\t\t\tdefault 443");
  std::printf("-w <wdt_enable>\t\t\tdefault 1");
  std::fflush(stdout);
}

command_line_values parse_command_line_values(int argc, char** argv) {
  unsigned t = 554, s = 0, w = 1;
  // opterr 0 silences getopt's own messages, since the default case prints the usage text instead.
  // optind 1 restarts the scan, so a second call in the same process parses from the first
  // argument again.
  opterr = 0;
  optind = 1;
  int c;
  while ((c = ::getopt(argc, argv, "p:w:s:t:")) != -1) {
    switch (c) {
      case 't': t = to_number(optarg); break;
      case 's': s = to_number(optarg); break;
      case 'w': w = to_number(optarg); break;
      case 'p': break;
      default: print_usage(argc > 0 ? argv[0] : nullptr); break;
    }
  }
  command_line_values v;
  v.p_rtsp_port = t;
  v.wdt_enable = w ? 1 : 0;
  // Both a missing -s and "-s 0" arrive here as 0 and become 443. The rtsp port has no such
  // fallback: "-t 0" stays 0.
  v.p_https_port = s ? s : 443;
  return v;
}

void parse_command_line(int argc, char** argv) {
  command_line_values v = parse_command_line_values(argc, argv);
  box_cfg().p_rtsp_port = v.p_rtsp_port;
  box_cfg().p_https_port = v.p_https_port;
  box_cfg().wdt_enable = v.wdt_enable;
}
