// ping in host mode: never leaves the machine. The target decides which part
// of the emulated network it is in: a private IPv4 address is the local
// network, any other address is out on the internet, and a name needs the
// resolver as well.
#include "platform/host/emulator/emu_ping.h"

#include "platform/command_runner.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board.h"

#include <arpa/inet.h>
#include <map>
#include <mutex>
#include <sstream>

namespace emu {
namespace {

// Decides whether an emulated ping gets an answer and prints the matching output. The command rule
// passes its target to answers(), which looks for an override first and then weighs the kind of
// target against the reach knob. The control command changes both settings through the public
// setters. One mutex guards the knob and the overrides; it is not recursive, so code holding it
// must not call those setters or get_internet_reach().
std::mutex ping_mutex;
internet_reach reach_now = internet_reach::reachable;
std::map<std::string, bool>& overrides() {
  static auto* m = new std::map<std::string, bool>;
  return *m;
}

// Takes the address in host byte order, first octet on top. The 12-bit test covers 172.16 to
// 172.31: second octets 0x10 to 0x1f all leave 0xac1 after the shift.
bool is_private(uint32_t a) {
  return (a >> 24) == 10 || (a >> 24) == 127 || (a >> 20) == 0xac1 || (a >> 16) == 0xc0a8 || (a >> 16) == 0xa9fe;
}

bool answers(const std::string& target) {
  std::lock_guard<std::mutex> lock(ping_mutex);
  // Overrides match the target's exact text, so one set for a name does not cover the address
  // behind it.
  auto it = overrides().find(target);
  if (it != overrides().end()) return it->second;
  in_addr a;
  if (::inet_pton(AF_INET, target.c_str(), &a) == 1) {
    uint32_t h = ntohl(a.s_addr);
    // A private address still answers under lan_only and dns_failed; only down silences it.
    if (is_private(h)) return reach_now != internet_reach::down;
    return reach_now == internet_reach::reachable || reach_now == internet_reach::dns_failed;
  }
  // What does not parse as dotted IPv4 counts as a name and needs the full reach, as dns_failed
  // already stops it.
  return reach_now == internet_reach::reachable;
}

// "ping <target> [options]" as busybox prints it, two echo requests.
int ping(const std::string& command, std::string& out) {
  std::istringstream in(command);
  std::string prog, target;
  in >> prog >> target;
  // The target must come straight after the program name; options in front of it end in the usage
  // text.
  if (target.empty() || target[0] == '-') {
    out += "ping: usage: ping <host> -4 -c 2 -W 2\n";
    return 1;
  }
  bool numeric = false;
  {
    in_addr a;
    numeric = ::inet_pton(AF_INET, target.c_str(), &a) == 1;
  }
  bool ok = answers(target);
  note("ping " + target + (ok ? " answered" : " no answer"));
  // A silent name fails to resolve when the knob is below reachable. With the knob at reachable,
  // only an override can have silenced it, so it resolves and loses both packets instead.
  if (!ok && !numeric && get_internet_reach() != internet_reach::reachable) {
    out += "ping: bad address '" + target + "'\n";
    return 1;
  }
  out += "PING " + target + " (" + (numeric ? target : std::string("203.0.113.10")) + "): 56 data bytes\n";
  out += "\n--- " + target + " ping statistics ---\n";
  out += ok ? "2 packets transmitted, 2 packets received, 0% packet loss\n"
            : "2 packets transmitted, 0 packets received, 100% packet loss\n";
  return ok ? 0 : 1;
}

// These words are both printed and accepted as input by internet_command(), so changing one
// changes the command's syntax.
const char* reach_name(internet_reach r) {
  switch (r) {
    case internet_reach::reachable: return "reachable";
    case internet_reach::dns_failed: return "dns-failed";
    case internet_reach::lan_only: return "lan-only";
    case internet_reach::down: return "down";
  }
  return "?";
}

// "internet" reports; "internet reachable|dns-failed|lan-only|down" sets the
// knob; "internet answer <target> 0|1|auto" overrides one target.
std::string internet_command(const std::string& args, bool& ok) {
  std::istringstream in(args);
  std::string word;
  // Without a word, nothing is set and control drops to the report at the end.
  if (in >> word) {
    if (word == "answer") {
      std::string target, value;
      in >> target >> value;
      if (target.empty() || (value != "0" && value != "1" && value != "auto")) {
        ok = false;
        return "usage: internet answer <target> 0|1|auto";
      }
      // "auto" becomes -1, which removes the override; "0" and "1" become 0 and 1.
      set_ping_answer(target, value == "auto" ? -1 : value == "1");
      return "ping " + target + " " + (value == "auto" ? "follows the knob" : value == "1" ? "answers" : "silent");
    }
    bool known = false;
    // A new reach value has to be listed here as well as in reach_name(), or the command will
    // refuse it.
    for (auto r : {internet_reach::reachable, internet_reach::dns_failed, internet_reach::lan_only,
                   internet_reach::down}) {
      if (word == reach_name(r)) {
        set_internet_reach(r);
        known = true;
      }
    }
    if (!known) {
      ok = false;
      return "usage: internet [reachable|dns-failed|lan-only|down] | internet answer <target> 0|1|auto";
    }
  }
  // Reads the knob back, so setting it and asking for it give the same form of reply.
  return std::string("internet ") + reach_name(get_internet_reach());
}

}  // namespace

void set_internet_reach(internet_reach reach) {
  std::lock_guard<std::mutex> lock(ping_mutex);
  reach_now = reach;
}

internet_reach get_internet_reach() {
  std::lock_guard<std::mutex> lock(ping_mutex);
  return reach_now;
}

void set_ping_answer(const std::string& target, int answers) {
  std::lock_guard<std::mutex> lock(ping_mutex);
  // Removing an override that was never set does nothing.
  if (answers < 0) overrides().erase(target);
  else overrides()[target] = answers != 0;
}

void ping_reset() {
  std::lock_guard<std::mutex> lock(ping_mutex);
  reach_now = internet_reach::reachable;
  overrides().clear();
}

void install_ping() {
  platform::add_command_rule("ping", ping);
  add_control_command("internet", internet_command);
}

}  // namespace emu
