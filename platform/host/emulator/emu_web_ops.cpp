// Programs the web API's uploads and diagnostics run, as the emulated board
// answers them: the logo converter, the archive tool and the update script,
// the listing commands (ping is the internet emulation's). Nothing here runs a program of the machine.
#include "platform/command_runner.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/paths.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace emu {
namespace {

std::vector<std::string> words_of(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) {
    // The journal quotes arguments that need it; these rules take plain ones.
    if (w.size() >= 2 && w.front() == '\'' && w.back() == '\'') w = w.substr(1, w.size() - 2);
    words.push_back(w);
  }
  return words;
}

std::string read_file(const std::string& real) {
  std::ifstream in(real, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uint32_t be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}

void put_le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// "/tmp/png2bmp in.png out.osd 3": a PNG becomes an overlay picture of its
// size (header, 256-entry colour table, one index byte per pixel, rows padded
// to 4) with a grey ramp; the real converter prints "success".
int logo_converter(const std::string& command, std::string& out) {
  std::vector<std::string> w = words_of(command);
  if (w.size() != 4 || w[3] != "3") return 1;
  std::string png = read_file(platform::box_path(w[1]));
  static const char signature[] = "\x89PNG\r\n\x1a\n";
  if (png.size() < 24 || png.compare(0, 8, signature, 8) != 0 || png.compare(12, 4, "IHDR") != 0) {
    out += "png2bmp: not a PNG picture\n";
    return 1;
  }
  uint32_t width = be32(png, 16), height = be32(png, 20);
  if (width == 0 || height == 0 || width > 4096 || height > 4096) {
    out += "png2bmp: bad size\n";
    return 1;
  }
  std::string osd;
  put_le32(osd, width);
  put_le32(osd, height);
  for (uint32_t i = 0; i < 256; ++i) put_le32(osd, 0xff000000u | i * 0x010101u);
  uint32_t row = (width + 3) & ~3u;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < row; ++x) osd.push_back(char((x + y) & 0xff));
  std::ofstream f(platform::box_path(w[2]), std::ios::binary);
  f.write(osd.data(), std::streamsize(osd.size()));
  if (!f) return 1;
  out += "png2bmp: success\n";
  return 0;
}

// "unrar x -o+ archive dir/": the emulated archive is a text file that begins
// "Rar!" and holds the update script after its first line; it unpacks as
// dir/uk.txt. Anything else is no archive.
int unrar(const std::string& command, std::string& out) {
  std::vector<std::string> w = words_of(command);
  if (w.size() != 5 || w[1] != "x" || w[2] != "-o+") return 7;
  std::string archive = read_file(platform::box_path(w[3]));
  if (archive.compare(0, 4, "Rar!") != 0) {
    out += w[3] + " is not RAR archive\n";
    return 10;
  }
  size_t eol = archive.find('\n');
  std::string script = eol == std::string::npos ? std::string() : archive.substr(eol + 1);
  std::ofstream f(platform::box_path(w[4] + "uk.txt"), std::ios::binary);
  f << script;
  out += "Extracting  " + w[4] + "uk.txt  OK\nAll OK\n";
  return f ? 0 : 2;
}

// "sh /tmp/uk/uk.txt": the update script is journaled, never run.
int update_script(const std::string& command, std::string&) {
  std::vector<std::string> w = words_of(command);
  if (w.size() != 2) return 2;
  return ::access(platform::box_path(w[1]).c_str(), R_OK) == 0 ? 0 : 127;
}

int lsusb(const std::string&, std::string& out) {
  out += "Bus 001 Device 001: ID 1d6b:0002\n";
  return 0;
}

// The process list holds init and encoderd only (nothing else is ever
// started); "| grep 'x'" and "| grep -v 'x'" stages filter it as they would.
int ps(const std::string& command, std::string& out) {
  std::vector<std::string> lines = {"  PID USER       VSZ STAT COMMAND", "    1 root      1580 S    init",
                                    "  " + std::to_string(::getpid()) + " root     98304 S    /usr/local/bin/encoderd"};
  size_t bar = command.find('|');
  while (bar != std::string::npos) {
    size_t next = command.find('|', bar + 1);
    std::string stage = command.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
    std::vector<std::string> w = words_of(stage);
    bool invert = w.size() == 3 && w[0] == "grep" && w[1] == "-v";
    if (w.size() >= 2 && w[0] == "grep") {
      std::string pattern = w.back();
      if (pattern.size() >= 2 && pattern.front() == '\'' && pattern.back() == '\'') pattern = pattern.substr(1, pattern.size() - 2);
      std::vector<std::string> kept;
      for (const std::string& line : lines)
        if ((line.find(pattern) != std::string::npos) != invert) kept.push_back(line);
      lines.swap(kept);
    }
    bar = next;
  }
  for (const std::string& line : lines) out += line + "\n";
  return 0;
}

int netstat(const std::string&, std::string& out) {
  out += "Active Internet connections (servers and established)\n"
         "Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program name\n";
  return 0;
}

}  // namespace

void install_web_ops_rules() {
  platform::add_command_rule("/tmp/png2bmp", logo_converter);
  platform::add_command_rule("unrar", unrar);
  platform::add_command_rule("sh /tmp/uk/", update_script);
  platform::add_command_rule("lsusb", lsusb);
  platform::add_command_rule("ps", ps);
  platform::add_command_rule("netstat", netstat);
}

}  // namespace emu
