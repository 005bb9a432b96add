// Operations routes: restart, factory reset, start page, clock and recording
// controls, Wi-Fi scan list, recordings, threads, diagnostics, upload progress.
#include "core/client_text.h"
#include "core/config/config.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/log_dump.h"
#include "core/reboot.h"
#include "core/thread_registry.h"
#include "core/time_util.h"
#include "core/validate.h"
#include "outputs/record/record_status.h"
#include "outputs/record/recorder.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "servers/device_queries.h"
#include "servers/web/debug_file.h"
#include "servers/web/setter_rules.h"
#include "servers/web/static_files.h"
#include "servers/web/upload_progress.h"
#include "servers/web/web_manager.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Answers the requests that operate the box rather than configure it. Each handler takes what it
// needs from the query, calls the module that does the work and fills the reply's body and type,
// as plain text, XML or raw command output. The handlers keep no state between requests; set_misc
// and index take the configuration lock for the short stretch where they touch shared data. Both
// reboot and reset fill their reply before they ask for the delayed restart.
constexpr const char* xml_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Overwrites body and type, so the last call wins; set_misc relies on this when it first answers
// "succeed" and later replaces it.
void text_reply(http_reply& reply, const char* body) {
  reply.type = "text/html";
  reply.body = body;
}

// Plain names in a box directory, in no particular order.
std::vector<std::string> directory_names(const std::string& box_dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list. Names are gathered before the caller
  // acts on them, so reset does not delete entries while the directory is still being read.
  if (DIR* d = ::opendir(platform::box_path(box_dir).c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// Strips both ends only: " a b\r\n" becomes "a b", and a text of nothing but blanks becomes empty.
std::string trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

// The fixed diagnostic commands, each as its own argument vector.
struct debug_command {
  // Compared with the whole request text, so "ps" matches but "ps aux" does not, and no request
  // text reaches argv.
  const char* cmd;
  std::vector<std::string> argv;
};
const debug_command debug_commands[] = {
    {"dmesg", {"dmesg"}},
    {"lsusb", {"lsusb"}},
    {"ifconfig", {"ifconfig"}},
    {"route", {"route"}},
    {"ps", {"ps"}},
    {"ip -6 route", {"ip", "-6", "route"}},
    {"ip -4 route", {"ip", "-4", "route"}},
    {"netstat", {"netstat", "-a", "-p"}},
};

}  // namespace

bool web_manager::reboot(const std::string&, http_params, http_reply& reply, const std::string&, const std::string&,
                         uint64_t, int, const std::string&) {
  text_reply(reply, "succeed");
  reboot_system_delayed();
  return true;
}

bool web_manager::reset(const std::string&, http_params, http_reply& reply, const std::string&, const std::string&,
                        uint64_t, int, const std::string&) {
  // The factory copy replaces the settings; the uploaded logos go.
  std::string box_ini = platform::box_path("/box/box.ini");
  ::unlink(box_ini.c_str());
  std::string factory = platform::box_path("/tmp/box.ini");
  if (file_exists(factory)) {
    // Mode 0600 keeps the settings readable by the owner only. A failed copy is logged and the
    // reset goes on, the old settings being gone already.
    if (!write_file_atomic(box_ini, read_whole_file(factory), 0600)) log_error("factory settings not copied");
  } else {
    log_error("no factory settings at /tmp/box.ini: the next start runs on defaults");
  }
  for (const std::string& name : directory_names("/box/")) {
    // Takes names that start with "logo" and have a dot at position 4 or later: "logo.png" and
    // "logo1.png" go, "logos" and "mylogo.png" stay.
    if (name.compare(0, 4, "logo") == 0 && name.find('.', 4) != std::string::npos)
      ::unlink(platform::box_path("/box/" + name).c_str());
  }
  text_reply(reply, "succeed");
  reboot_system_delayed();
  return true;
}

bool web_manager::index(const std::string&, http_params, http_reply& reply, const std::string&, const std::string&,
                        uint64_t, int, const std::string&) {
  bool english;
  {
    // A setter may be changing the language string, so it is compared under the lock; the page is
    // read after the lock is released.
    config_lock guard(config_mutex());
    english = box_cfg().language == "english";
  }
  std::string path = web_directory() + (english ? "/indexE.html" : "/index.html");
  if (!file_exists(path)) return false;
  reply.body = read_whole_file(path);
  reply.type = "text/html";
  return true;
}

bool web_manager::set_misc(const std::string&, http_params params, http_reply& reply, const std::string&,
                           const std::string&, uint64_t, int, const std::string&) {
  // Every number is read first: one that is not a number of its form answers
  // "failed" and nothing of the request is done.
  struct number_param {
    const char* name;
    param_form form;
    // Tells an absent parameter from a 0: file_record=0 requests a stop, while no file_record
    // leaves recording alone.
    bool given = false;
    int64_t value = 0;
  };
  number_param sync_time{"sync_time", param_form::u32}, file_record{"file_record", param_form::u32},
      file_record_pause{"file_record_pause", param_form::u32}, mount_disk{"mount_disk", param_form::u32},
      rm_record_file{"rm_record_file", param_form::u32}, clear_ssl{"clear_ssl_certificate", param_form::i32},
      index{"index", param_form::u32}, tty_cmd{"tty_cmd", param_form::u32};
  // The list holds pointers so that the loop fills the variables above. A parameter declared there
  // but left out here would stay not given.
  for (number_param* p :
       {&sync_time, &file_record, &file_record_pause, &mount_disk, &rm_record_file, &clear_ssl, &index, &tty_cmd}) {
    number_read read = read_number_param(params, p->name, p->form, p->value);
    if (read == number_read::refused) {
      text_reply(reply, "failed");
      return true;
    }
    p->given = read == number_read::number;
  }
  text_reply(reply, "succeed");
  // Smaller values are passed over without an error: 1200000000 leaves the clock alone and the
  // reply at "succeed", while 1200000001 goes on to the check below.
  if (sync_time.given && sync_time.value > 1200000000) {
    // A time the clock cannot sensibly take is refused whole: neither the
    // clock nor the hardware clock is touched.
    if (settable_system_time(uint32_t(sync_time.value))) set_system_time(uint32_t(sync_time.value));
    else text_reply(reply, "failed");
  }
  if (file_record.given) request_recording(file_record.value != 0 ? 1 : 0);
  {
    // The order of the two writes matters: file_record=0 together with file_record_pause=1 ends
    // with the pause at 0, so a stopped recording is not left paused.
    config_lock guard(config_mutex());
    if (file_record_pause.given) record_state().record_pause = uint32_t(file_record_pause.value);
    if (file_record.given && file_record.value == 0) record_state().record_pause = 0;
  }
  if (mount_disk.given) request_mount(mount_disk.value != 0 ? 1 : 0);
  if (rm_record_file.given && rm_record_file.value != 0) delete_all_records();
  std::string name;
  // A file that could not be deleted shows in the log only; the reply does not change.
  if (query_param(params, "rm_one_record_file", name) && !name.empty() && !delete_record_file(name))
    log_error("record file not deleted");
  // Only exactly 1 clears the files, unlike the switches above, where any value but 0 counts as
  // on.
  if (clear_ssl.given && clear_ssl.value == 1) {
    // The listeners keep the pair they loaded until the next start.
    for (const char* file : {"/box/public.crt", "/box/private.key", "/box/public.crt.new", "/box/private.key.new"})
      ::unlink(platform::box_path(file).c_str());
  }
  // A slot beyond 20 falls back to 0 and is not clamped: 20 stays 20, 21 becomes 0. An absent
  // index gives 0 too.
  uint32_t slot = index.given && index.value <= 20 ? uint32_t(index.value) : 0;
  if (tty_cmd.given) {
    int r = device_query::tty_cmd_learning(uint32_t(tty_cmd.value), slot);
    // Only command 2 reports its result: -1 answers "failed", 0 answers "is studying", and another
    // result keeps the text set before.
    if (tty_cmd.value == 2 && r == -1) text_reply(reply, "failed");
    if (tty_cmd.value == 2 && r == 0) text_reply(reply, "is studying");
  }
  return true;
}

bool web_manager::get_wifi(const std::string&, http_params, http_reply& reply, const std::string&,
                           const std::string&, uint64_t, int, const std::string&) {
  reply.body = xml_declaration + device_query::get_wifi_scan_xml();
  device_query::route_check_reset();
  reply.type = "text/xml";
  return true;
}

bool web_manager::get_record_files(const std::string&, http_params, http_reply& reply, const std::string&,
                                   const std::string&, uint64_t, int, const std::string&) {
  reply.body = xml_declaration + get_record_files_xml();
  reply.type = "text/xml";
  return true;
}

bool web_manager::threads(const std::string&, http_params, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, const std::string&) {
  reply.body = xml_declaration + thread_list_xml();
  reply.type = "text/xml";
  return true;
}

bool web_manager::debug(const std::string&, http_params params, http_reply& reply, const std::string&,
                        const std::string&, uint64_t, int, const std::string&) {
  std::string cmd, file;
  query_param(params, "cmd", cmd);
  query_param(params, "file", file);
  reply.type = "text/txt";
  // The ping branch below tests for an empty body, so nothing may be left in it from before.
  reply.body.clear();
  if (cmd == "cat") {
    reply.body = read_debug_file(file);
    return true;
  }
  for (const debug_command& c : debug_commands) {
    if (cmd == c.cmd) {
      platform::run_program(c.argv, &reply.body);
      return true;
    }
  }
  if (cmd == "log") {
    reply.body = log_files_dump();
    return true;
  }
  // Only the first four characters are compared, and the host is read from the sixth on: "ping
  // host1" gives "host1". A bare "ping" has no host and ends in the error text.
  if (cmd.compare(0, 4, "ping") == 0) {
    // Only the host after "ping " is taken, and only a valid address or name.
    std::string host = trim(cmd.size() > 5 ? cmd.substr(5) : std::string());
    // A leading '-' would make ping read the host as an option. One packet and one-second limits
    // keep the request short.
    if (!host.empty() && is_valid_host(host) && host[0] != '-')
      platform::run_program({"ping", host, "-w", "1", "-W", "1", "-c", "1"}, &reply.body);
    // Covers both a host that was not accepted and a ping that printed nothing.
    if (reply.body.empty()) reply.body = "ping: error";
  }
  return true;
}

bool web_manager::up_progress(const std::string&, http_params params, http_reply& reply, const std::string&,
                              const std::string&, uint64_t, int, const std::string&) {
  std::string id;
  query_param(params, "id", id);
  int value = progress_get(id);
  // The id is text from the request, so it passes through client_text_for_log before it is logged.
  log_debug("session id (%s) = %d", client_text_for_log(id).c_str(), value);
  reply.body = progress_text(value);
  reply.type = "text/html";
  return true;
}
