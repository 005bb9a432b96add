// Host back end of the command seam: journal and emulated answers, no shell.
#include "platform/command_runner.h"
#include "platform/host/file_commands.h"
#include "platform/paths.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace platform {
namespace {

// One mutex guards every field. dispatch copies the callbacks it needs out of here under the lock
// and calls them after releasing it.
struct runner_state {
  std::mutex mutex;
  std::map<std::string, command_handler> rules;
  std::set<std::string> journal_only;
  std::vector<std::string> journal;
  bool strict = false;
  std::function<void(const std::string&)> on_unmatched;
};

// Commands that need no answer in host mode (a program name, or a command
// text prefix like a rule key): what they do on a box is outside
// this process and must never happen to the machine it runs on, and nothing
// reads back what they print. Host mode records them and reports success,
// also in strict mode. Every other program has to be served by a rule (the
// emulated platform's), or strict mode fails it.
struct journal_only_entry {
  const char* program;
  const char* why;
};
// A rule for the same command wins over an entry here. Entries with a space or slash, such as the
// two starting with ps, match as text prefixes, not as program names.
const journal_only_entry default_journal_only[] = {
    {"reboot", "restarts the box; the process never sees the result"},
    {"date", "sets the system clock, which the PC keeps"},
    {"hwclock", "moves the clock to or from the RTC, which the PC keeps"},
    {"sync", "flushes file systems; the files are already written"},
    {"ifconfig", "addresses an interface of the box"},
    {"route", "changes the box's routing table"},
    {"ip", "addresses, links and routes of the box"},
    {"hostname", "names the box"},
    {"ntpd", "a clock daemon; the PC keeps its clock"},
    {"telnetd", "a daemon of the box, checked by nobody here"},
    {"udhcpd", "the access point's DHCP server"},
    {"hostapd", "the Wi-Fi access point daemon"},
    {"wpa_supplicant", "the Wi-Fi station daemon; its state is read with wpa_cli, which is served"},
    {"dbus-daemon", "the message bus under avahi"},
    {"avahi-daemon", "mDNS announcements of the box's name"},
    {"frpc", "the reverse-proxy client, journaled and never started"},
    {"remserial", "the serial-to-TCP bridge, journaled and never started"},
    {"ps | grep 'frpc'", "nothing is started, so the list is empty: not running"},
    {"ps | grep 'remserial'", "nothing is started, so the list is empty: not running"},
    {"echo 1 > /proc/sys/vm/drop_caches", "a kernel tunable; host mode leaves the PC's kernel alone"},
};

// Built once on first use and never freed, so commands issued while static objects are being
// destroyed still find it.
runner_state& state() {
  static runner_state* s = [] {
    auto* st = new runner_state;
    for (const auto& e : default_journal_only) st->journal_only.insert(e.program);
    // File work the firmware hands to the shell is done in-process here.
    st->rules["rm"] = remove_command;
    st->rules["cp"] = copy_command;
    return st;
  }();
  return *s;
}

// "/sbin/ifconfig eth0 up" gives "ifconfig"; a blank command gives an empty string. Only spaces
// and tabs separate words.
std::string program_base_name(const std::string& command) {
  size_t start = command.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  size_t end = command.find_first_of(" \t", start);
  std::string prog = command.substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto slash = prog.rfind('/');
  return slash == std::string::npos ? prog : prog.substr(slash + 1);
}

// Decides how a key is matched: "rm" must equal the program's base name, while a key with a space
// or slash must begin the command text exactly, leading blanks included.
bool key_is_program(const std::string& key) {
  return key.find_first_of(" /") == std::string::npos;
}

// dispatch calls this with the lock held, so lines land in the same order as the in-memory
// journal. A log that can't be opened is skipped and the command goes on.
void append_journal_file(const std::string& line) {
  std::string path = box_root() + "/commands.log";
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

int dispatch(const std::string& command, std::string& out) {
  auto& s = state();
  command_handler handler;
  bool known = false;
  std::function<void(const std::string&)> unmatched;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Recorded before any matching, so commands that strict mode refuses show up in the journal
    // too.
    s.journal.push_back(command);
    append_journal_file(command);
    std::string prog = program_base_name(command);
    size_t best = 0;
    for (const auto& [key, h] : s.rules) {
      bool hit = key_is_program(key) ? key == prog : command.compare(0, key.size(), key) == 0;
      // The longest matching key wins: with rules "ip" and "ip addr", the command "ip addr show"
      // goes to the second. On equal length the later key in map order wins.
      if (hit && key.size() >= best) {
        best = key.size();
        handler = h;
      }
    }
    // A rule holding an empty handler doesn't count as an answer; the command falls through to the
    // journal-only check.
    known = handler != nullptr;
    for (const auto& key : s.journal_only) {
      if (known) break;
      known = key_is_program(key) ? key == prog : command.compare(0, key.size(), key) == 0;
    }
    if (!known && s.strict) unmatched = s.on_unmatched;
    // Outside strict mode an unmatched command succeeds with 0 and leaves out untouched.
    if (!known && !s.strict) known = true;
  }
  // The lock is released by now, so a handler may itself run commands or change rules; the mutex
  // isn't recursive and would deadlock otherwise.
  if (handler) return handler(command, out);
  if (known) return 0;
  if (unmatched) unmatched(command);
  std::fprintf(stderr, "host mode: no rule for command: %s\n", command.c_str());
  return -1;
}

}  // namespace

int run_command(const std::string& command) {
  std::string ignored;
  return dispatch(command, ignored);
}

int run_command_output(const std::string& command, std::string& out) {
  return dispatch(command, out);
}

// An empty argv fails without a journal entry. The arguments are joined into one text first, so
// the same rules serve this and run_command.
int run_program(const std::vector<std::string>& argv, std::string* out) {
  if (argv.empty()) return -1;
  std::string ignored;
  return dispatch(join_argv(argv), out ? *out : ignored);
}

void add_command_rule(const std::string& key, command_handler handler) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.rules[key] = std::move(handler);
}

// Removing a key that replaced a built-in rule, such as "rm", doesn't bring the built-in back.
void remove_command_rule(const std::string& key) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.rules.erase(key);
}

void add_journal_only_program(const std::string& program) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.journal_only.insert(program);
}

void set_command_strict(bool strict, std::function<void(const std::string&)> on_unmatched) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.strict = strict;
  s.on_unmatched = std::move(on_unmatched);
}

std::vector<std::string> command_journal() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.journal;
}

// Empties only the in-memory list; commands.log keeps its lines.
void clear_command_journal() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.journal.clear();
}

}  // namespace platform
