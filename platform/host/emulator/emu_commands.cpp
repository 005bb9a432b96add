// test_encode and the interrupt counter as the emulated board answers them.
#include "platform/command_runner.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/host/emulator/emu_host_limits.h"
#include "platform/paths.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace emu {
namespace {

// The pace of the firmware's raw picture feed (pictures a second).
constexpr int raw_feed_fps = 30;

// Splits at white space only; quotes have no meaning, so an argument cannot contain a space.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// test_encode runs in the firmware's working directory, which host mode
// keeps at the root.
std::string resolve(const std::string& path) {
  // An absolute path is mapped by box_path; "./config_t1.lua" and "config_t1.lua" both become
  // config_t1.lua directly under the root.
  if (!path.empty() && path[0] == '/') return platform::box_path(path);
  std::string rel = path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
  return platform::box_root() + "/" + rel;
}

bool read_text(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// Finds the number by pattern, without running the Lua. [^}]* keeps the search inside the table's
// braces and \b stops a field from matching the tail of a longer name. With "vin = { x = 0, fps =
// 60 }", table "vin" and field "fps" give 60; a missing or non-numeric field gives the fallback.
int lua_number(const std::string& text, const char* table, const char* field, int fallback) {
  std::regex re(std::string(table) + R"(\s*=\s*\{[^}]*\b)" + field + R"(\s*=\s*(-?\d+))");
  std::smatch m;
  if (std::regex_search(text, m, re)) return std::atoi(m[1].str().c_str());
  return fallback;
}

// Splits at the first separator and requires the digits to reach exactly up to it and then to the
// end: "1920x1080" with 'x' gives 1920 and 1080, "1920x1080p" is refused. An empty side reads as
// 0, so callers that need positive numbers check for that themselves. The outputs may already be
// changed when it returns false.
bool parse_pair(const std::string& text, char sep, long long& a, long long& b) {
  size_t pos = text.find(sep);
  if (pos == std::string::npos) return false;
  char* end = nullptr;
  a = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + pos) return false;
  b = std::strtoll(text.c_str() + pos + 1, &end, 10);
  return *end == '\0';
}

// Returns the exit status 1, so a caller can report and leave in one statement.
int fail(std::string& out, const std::string& why) {
  out += "test_encode: " + why + "\n";
  return 1;
}

// Reads the filled-in resource file and hands its vin table to the driver as the input layout.
// Nothing reaches the driver until the file has passed all checks.
int configure_input(const std::vector<std::string>& w, std::string& out) {
  input_layout layout;
  std::string file;
  // Stops one word before the end so that w[i + 1] exists; when an option is repeated, the last
  // one wins.
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    if (w[i] == "--resource-cfg") file = w[i + 1];
    if (w[i] == "--enc-raw-yuv") layout.raw_yuv = w[i + 1] == "1";
  }
  std::string text;
  if (!read_text(resolve(file), text)) return fail(out, "cannot read " + file);
  // Any placeholder left in the file refuses it, even one outside the vin table that is read
  // below.
  if (text.find("%%") != std::string::npos) return fail(out, file + " has unfilled placeholders");
  // The fallback 0 makes a missing rate or size fail the check below, while a missing source
  // simply means 1.
  layout.fps = lua_number(text, "vin", "fps", 0);
  layout.width = lua_number(text, "vin", "width", 0);
  layout.height = lua_number(text, "vin", "height", 0);
  layout.active_source = lua_number(text, "vin", "source", 1);
  if (layout.fps <= 0 || layout.width <= 0 || layout.height <= 0) return fail(out, file + " has no usable vin");
  driver::instance().configure_pipeline(layout);
  return 0;
}

// "lo~hi" of one --qp-limit-x option. The board takes a range given high end
// first; the encoder here takes what order_qp_range makes of it.
bool parse_qp_range(const std::string& text, int& lo, int& hi) {
  long long a = 0, b = 0;
  if (!parse_pair(text, '~', a, b) || a < 0 || a > 51 || b < 0 || b > 51) return false;
  lo = int(a);
  hi = int(b);
  order_qp_range(lo, hi);
  return true;
}

bool flag_value(const std::string& text) { return std::atoi(text.c_str()) != 0; }

// Builds a complete stream_format from one command line and gives it to the driver in a single
// call, so a line refused during parsing leaves the stream as it was.
int configure_stream(int id, const std::vector<std::string>& w, std::string& out) {
  driver& d = driver::instance();
  // Every configuration line carries the stream's whole set-up; only the
  // size, frame factor and GOP that a line leaves out stay as they were.
  stream_format old = d.stream_setup(id);
  // Codec, size, GOP and slice count are carried over from the old set-up; the other fields start
  // from stream_format's defaults unless an option sets them.
  stream_format f;
  f.codec = old.codec;
  f.width = old.width;
  f.height = old.height;
  f.gop = old.gop;
  f.slices = old.slices;
  input_layout in = d.layout();
  long long s = 0, v = 0, bitrate = 0, vbr_low = 0, num = 0, den = 0;
  bool sized = old.width > 0 && old.height > 0;
  // Starts inside out so that the first range replaces both ends; qp_given keeps these start
  // values from reaching the encoder.
  int qp_lo = 51, qp_hi = 0;
  bool qp_given = false;
  std::string reordered;  // the first qp range given high end first
  // Words 0 to 2 are the program, -S and the stream number. Each branch that uses a value steps i
  // over it, so the value is not taken for an option.
  for (size_t i = 3; i < w.size(); ++i) {
    const std::string& o = w[i];
    // An option that ends the line gets an empty value: the pair parsers refuse it, and atoi reads
    // it as 0.
    const std::string next = i + 1 < w.size() ? w[i + 1] : std::string();
    if (o == "-h" || o == "-H" || o == "-m") {
      f.codec = o == "-h" ? emu_codec::h264 : o == "-H" ? emu_codec::h265 : emu_codec::mjpeg;
      long long wd = 0, ht = 0;
      if (!parse_pair(next, 'x', wd, ht) || wd <= 0 || ht <= 0 || wd > 8192 || ht > 8192)
        return fail(out, "bad size " + next);
      f.width = int(wd);
      f.height = int(ht);
      sized = true;
      ++i;
    } else if (o == "--frame-factor") {
      // s may not exceed v, so the output rate never passes the source rate.
      if (!parse_pair(next, '/', s, v) || s <= 0 || v <= 0 || s > v) return fail(out, "bad frame factor " + next);
      ++i;
    } else if (o == "--slice-num") {
      f.slices = std::clamp(std::atoi(next.c_str()), 1, 255);
      ++i;
    } else if (o == "--bc") {
      if (next != "cbr" && next != "vbr") return fail(out, "bad rate control " + next);
      f.rc = next == "vbr" ? rate_mode::vbr : rate_mode::cbr;
      ++i;
    } else if (o == "--bitrate") {
      bitrate = std::strtoll(next.c_str(), nullptr, 10);
      ++i;
    } else if (o == "--vbr-bitrate") {
      // The upper end becomes the bit-rate and the lower end the floor. Both this option and
      // --bitrate set bitrate, so the later one on the line wins.
      if (!parse_pair(next, '~', vbr_low, bitrate) || vbr_low < 0 || bitrate < vbr_low)
        return fail(out, "bad vbr range " + next);
      ++i;
    } else if (o == "--cbr-stable-br-adjust") {
      f.cbr_stable = std::max(1, std::min(10, std::atoi(next.c_str())));
      ++i;
    } else if (o.compare(0, 11, "--qp-limit-") == 0 && o.size() == 12) {
      // The prefix is 11 characters long, so o[11] is the letter of the picture type.
      int lo = 0, hi = 0;
      if (!parse_qp_range(next, lo, hi)) return fail(out, "bad qp range " + next);
      // atoi reads the first number as it was given; a different lo means order_qp_range changed
      // it. Only the first such option is kept for the note.
      if (lo != std::atoi(next.c_str()) && reordered.empty()) reordered = o + " " + next;
      // I and P pictures bound the encoder (no B pictures are made).
      if (o[11] == 'i' || o[11] == 'p') {
        qp_lo = std::min(qp_lo, lo);
        qp_hi = std::max(qp_hi, hi);
        qp_given = true;
      }
      ++i;
    } else if (o == "--profile") {
      f.profile = std::atoi(next.c_str());
      ++i;
    } else if (o == "--quality") {
      f.quality = std::atoi(next.c_str());
      ++i;
    } else if (o == "--deblocking-enable") {
      f.deblock = flag_value(next);
      ++i;
    } else if (o == "--deblocking-alpha") {
      f.deblock_alpha = std::atoi(next.c_str());
      ++i;
    } else if (o == "--deblocking-beta") {
      f.deblock_beta = std::atoi(next.c_str());
      ++i;
    } else if (o == "--hflip") {
      f.hflip = flag_value(next);
      ++i;
    } else if (o == "--vflip") {
      f.vflip = flag_value(next);
      ++i;
    } else if (o == "--rotate") {
      f.rotate = flag_value(next);
      ++i;
    } else if (o == "--chrome") {
      f.monochrome = flag_value(next);
      ++i;
    } else if (o == "--sar") {
      long long a = 0, b = 0;
      if (!parse_pair(next, '/', a, b) || a <= 0 || b <= 0 || a > 65535 || b > 65535) return fail(out, "bad sar " + next);
      f.sar_num = int(a);
      f.sar_den = int(b);
      ++i;
    } else if (o == "-N") {
      f.gop = std::max(1, std::atoi(next.c_str()));
      ++i;
    } else if (o == "-b" || o == "-M") {
      ++i;
    } else if (o.size() > 2 && o[0] == '-' && o[1] == '-' && i + 1 < w.size()) {
      ++i;  // options of the video pipeline, not of the stream
    }
  }
  if (qp_given) {
    f.qp_min = qp_lo;
    f.qp_max = qp_hi;
  }
  if (!reordered.empty())
    note_once("stream " + std::to_string(id) + ": " + reordered + " and the like taken with their low end at their high end");
  // Checked after the loop because the size may come from this line or from an earlier
  // configuration of the stream.
  if (!sized) return fail(out, "stream " + std::to_string(id) + " has no size");
  // Output rate = source rate x s / v; the SoC's bit-rate is per input frame
  // rate, so the stream's own rate is B x s / v. A pipeline set up for raw
  // input encodes what the firmware's feeder hands in, 30 pictures a second,
  // whatever rate the layout still names for the absent input.
  const int source_fps = in.raw_yuv ? raw_feed_fps : in.fps > 0 ? in.fps : 30;
  // With a 60 fps source, factor 1/2 and bit-rate 4000000, this gives 60/2 pictures a second and
  // 2000000. Multiplying before dividing keeps the integer result from losing more than the final
  // remainder.
  if (s > 0 && v > 0) {
    num = int64_t(source_fps) * s;
    den = v;
    bitrate = bitrate * s / v;
    vbr_low = vbr_low * s / v;
  } else {
    num = source_fps;
    den = 1;
  }
  // Euclid's algorithm reduces the rate: 60/2 becomes 30/1, and 25 fps at 2/3 stays 50/3. num is
  // positive here, so g is at least 1 and the divisions below are defined.
  long long g = num, r = den;
  while (r) {
    long long t = g % r;
    g = r;
    r = t;
  }
  f.fps_num = int(num / g);
  f.fps_den = int(den / g);
  // A negative number would turn into a huge one in the unsigned field, so it becomes 0.
  f.bitrate = uint64_t(bitrate > 0 ? bitrate : 0);
  // Decided after the loop, so --bc and --vbr-bitrate may come in either order.
  f.vbr_floor = f.rc == rate_mode::vbr ? uint64_t(vbr_low) : 0;
  std::string err;
  if (!d.configure_stream(id, f, err)) return fail(out, err);
  return 0;
}

// A --resource-cfg anywhere on the line makes it an input set-up, even beside -S. Otherwise "-S
// <id>" needs a fourth word: -e starts the stream, -s stops it, and anything else is parsed as its
// configuration.
int test_encode(const std::string& command, std::string& out) {
  std::vector<std::string> w = split_words(command);
  for (const auto& word : w)
    if (word == "--resource-cfg") return configure_input(w, out);
  if (w.size() >= 4 && w[1] == "-S") {
    int id = std::atoi(w[2].c_str());
    if (id < 0 || id > 8) return fail(out, "bad stream " + w[2]);
    std::string err;
    if (w[3] == "-e") return driver::instance().start_stream(id, err) ? 0 : fail(out, err);
    if (w[3] == "-s") {
      driver::instance().stop_stream(id);
      return 0;
    }
    return configure_stream(id, w, out);
  }
  return fail(out, "unknown command line");
}

// Gives one row in the layout of /proc/interrupts, with the driver's current vcap count in the
// first CPU column.
int interrupts(const std::string&, std::string& out) {
  char line[96];
  std::snprintf(line, sizeof line, " 118: %10u          0     GICv2  vcap\n", driver::instance().vcap_irq_count());
  out += line;
  return 0;
}

}  // namespace

void install_command_rules() {
  platform::add_command_rule("test_encode", test_encode);
  platform::add_command_rule("cat /proc/interrupts", interrupts);
}

}  // namespace emu
