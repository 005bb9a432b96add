// The operations routes driven with curl: what each answers, what it
// changes, and the exact commands it leaves in the journal.
#include "core/file_util.h"
#include "outputs/record/record_status.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "servers/device_queries.h"
#include "tests/support/process.h"
#include "tests/web_ops/ops_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class ops_routes : public ops_fixture {
 protected:
  void SetUp() override {
    ops_fixture::SetUp();
    start();
  }
  bool journal_mentions(const std::string& text) const {
    for (const std::string& line : journal())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ops_routes, every_route_needs_the_login) {
  for (const char* path : {"/reboot", "/reset", "/set_misc?sync_time=1700000000", "/set_time", "/get_wifi",
                           "/get_record_files", "/threads", "/debug?cmd=ps", "/get_status", "/up_progress?id=1"}) {
    EXPECT_EQ(curl({}, path).status, 401) << path;
    EXPECT_EQ(curl({"-u", "admin:nope"}, path).status, 401) << path;
  }
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(box_file_exists("/box")) ;
}

TEST_F(ops_routes, state_changing_and_secret_reading_routes_need_the_login_and_the_boxs_page_whatever_the_switch) {
  put_file("/box/box.ini", "html_password:pw\n");
  put_file("/box/private.key", "-----BEGIN PRIVATE KEY-----\n");
  put_file("/box/public.crt", "crt\n");
  put_file("/tmp/box.ini", "html_username:factory\n");
  put_file("/tmp/disk/20240101_120000.ts", "rec");
  manager.reset();  // the switch is read by the server's threads: changed while it is down
  {
    config_lock guard(config_mutex());
    box_cfg().http_no_auth = 1;
  }
  start();
  EXPECT_EQ(curl({}, "/get_version").status, 200) << "the switch opens the getters";
  const char* const targets[] = {
      "/reboot",
      "/reset",
      "/set_time?sync_time=1700000000",
      "/set_misc?clear_ssl_certificate=1&rm_record_file=1",
      "/debug?cmd=cat&file=/box/box.ini",
      "/debug?cmd=cat&file=/box/private.key",
      "/debug?cmd=ps",
      "/debug?cmd=log",
  };
  const std::string evil = "Origin: http://evil.example";
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const std::pair<std::vector<std::string>, int> attempts[] = {
        {{}, 401},
        {{"-u", "admin:wrong"}, 401},
        {{"-H", evil}, 401},
        {{"-u", "admin:pw", "-H", evil}, 403},
        {{"--digest", "-u", "admin:pw", "-H", evil}, 403},
        {{"-u", "admin:pw", "-H", "Referer: http://evil.example/page"}, 403},
    };
    for (const auto& [options, status] : attempts) {
      curl_result r = curl(options, target);
      EXPECT_EQ(r.status, status) << (options.empty() ? "no login" : options.back());
      // Nothing of the route's answer: a refusal says only why.
      if (status == 403)
        EXPECT_EQ(r.body.rfind("Refused: ", 0), 0u) << r.body;
      else
        EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_TRUE(journal().empty()) << journal().front();
  EXPECT_EQ(box_file("/box/box.ini"), "html_password:pw\n");
  EXPECT_TRUE(box_file_exists("/box/private.key"));
  EXPECT_TRUE(box_file_exists("/box/public.crt"));
  EXPECT_TRUE(box_file_exists("/tmp/disk/20240101_120000.ts"));

  // The box's own page with the login is served.
  const std::vector<std::string> own = {"-u", "admin:pw", "-H", "Origin: http://127.0.0.1:" + std::to_string(port)};
  EXPECT_EQ(curl(own, "/debug?cmd=cat&file=/box/box.ini").body, "html_password:pw\n");
  EXPECT_EQ(curl(own, "/set_misc?clear_ssl_certificate=1").body, "succeed");
  EXPECT_FALSE(box_file_exists("/box/private.key"));
}

TEST_F(ops_routes, debug_reads_only_regular_files_inside_its_directories) {
  put_file("/tmp/note.txt", "note\n");
  put_file("/box/box.ini", "html_password:pw\n");
  put_file("/secret.txt", "outside\n");
  // Links out of the directories: to a file, and to the whole file system as
  // /proc/self/root is on the box.
  ASSERT_EQ(::symlink(real("/secret.txt").c_str(), real("/tmp/outside.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/", real("/tmp/root").c_str()), 0);
  ASSERT_EQ(::symlink(real("/box/box.ini").c_str(), real("/tmp/settings").c_str()), 0);
  ASSERT_EQ(::mkfifo(real("/tmp/pipe").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/outside.txt", ""},
      {"/tmp/root" + real("/secret.txt"), ""},
      {"/tmp/root/etc/passwd", ""},
      {"/tmp/pipe", ""},
      {"/tmp/note.txt", "note\n"},
      {"/tmp/settings", "html_password:pw\n"},  // a link that stays inside
  };
  for (const auto& [file, body] : cases) {
    SCOPED_TRACE(file);
    curl_result r = get("/debug?cmd=cat&file=" + file);
    // A reader left waiting for the FIFO's writer is let go, so that a
    // server that waited answers at all.
    int writer = ::open(real("/tmp/pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
  }
  // The FIFO never held up other requests.
  EXPECT_EQ(get("/get_version").status, 200);

  // The log dump passes over what only looks like a log file.
  put_file("/tmp/logs/a.log", "first\n");
  ASSERT_EQ(::symlink(real("/secret.txt").c_str(), real("/tmp/logs/leak.log").c_str()), 0);
  ASSERT_EQ(::mkfifo(real("/tmp/logs/pipe.log").c_str(), 0600), 0);
  curl_result logs = get("/debug?cmd=log");
  int writer = ::open(real("/tmp/logs/pipe.log").c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);
  EXPECT_EQ(logs.status, 200);
  EXPECT_NE(logs.body.find("first\n"), std::string::npos) << logs.body;
  EXPECT_EQ(logs.body.find("outside"), std::string::npos) << logs.body;
}

TEST_F(ops_routes, reboot_answers_first_and_only_schedules_the_box_reboot) {
  curl_result r = get("/reboot");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "succeed");
  std::vector<std::string> j = journal();
  for (const char* line : {"sync", "reboot -d 6 &", "reboot -f -d 90 &"})
    EXPECT_NE(std::find(j.begin(), j.end(), line), j.end()) << line;
  // A second request while the first is pending adds nothing.
  size_t before = journal().size();
  EXPECT_EQ(get("/reboot").body, "succeed");
  EXPECT_EQ(journal().size(), before);
}

TEST_F(ops_routes, reset_restores_the_factory_settings_and_drops_the_logos) {
  put_file("/tmp/box.ini", "html_username:admin\nlanguage:english\n");
  put_file("/box/box.ini", "html_username:changed\n");
  put_file("/box/box_persistent.ini", "kept\n");
  put_file("/box/logo1.osd", "x");
  put_file("/box/logo2.png", "x");
  put_file("/box/logobook", "no dot: not a logo picture");
  EXPECT_EQ(get("/reset").body, "succeed");
  EXPECT_EQ(box_file("/box/box.ini"), "html_username:admin\nlanguage:english\n");
  EXPECT_EQ(box_file("/box/box_persistent.ini"), "kept\n");
  EXPECT_FALSE(box_file_exists("/box/logo1.osd"));
  EXPECT_FALSE(box_file_exists("/box/logo2.png"));
  EXPECT_TRUE(box_file_exists("/box/logobook"));
  EXPECT_TRUE(journal_mentions("reboot -d 6 &"));
  EXPECT_FALSE(journal_mentions("rm /box"));
  EXPECT_FALSE(journal_mentions("cp "));
}

TEST_F(ops_routes, set_misc_sets_the_clock_only_for_times_after_the_threshold) {
  EXPECT_EQ(get("/set_misc?sync_time=1200000000").body, "succeed");
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(get("/set_time?sync_time=1700000000").body, "succeed");
  EXPECT_TRUE(journal_mentions("date -s "));
  EXPECT_TRUE(journal_mentions("hwclock -w --utc"));
}

TEST_F(ops_routes, set_misc_recording_pause_flag) {
  struct row {
    const char* query;
    uint32_t before;
    uint32_t after;
  } rows[] = {
      {"file_record=1&file_record_pause=1", 0, 1},
      {"file_record=0&file_record_pause=1", 1, 0},
      {"file_record_pause=1", 0, 1},
      {"file_record_pause=0", 1, 0},
      {"mount_disk=1", 1, 1},
  };
  auto pause = [] { return record_state().record_pause.load(); };
  for (const row& r : rows) {
    record_state().record_pause = r.before;
    EXPECT_EQ(get(std::string("/set_misc?") + r.query).body, "succeed") << r.query;
    EXPECT_EQ(pause(), r.after) << r.query;
  }
}

TEST_F(ops_routes, set_misc_record_names_never_leave_the_record_directory) {
  put_file("/box/box.ini", "keep\n");
  put_file("/tmp/disk/20240101_120000.ts", "rec");
  for (const char* name : {"../../box/box.ini", "a;reboot", "20240101_120000.ts;reboot", "%2e%2e%2fbox%2fbox.ini"}) {
    EXPECT_EQ(get(std::string("/set_misc?rm_one_record_file=") + name).body, "succeed") << name;
  }
  EXPECT_EQ(box_file("/box/box.ini"), "keep\n");
  EXPECT_TRUE(box_file_exists("/tmp/disk/20240101_120000.ts"));
  EXPECT_FALSE(journal_mentions("reboot"));
  EXPECT_FALSE(journal_mentions(";"));
}

TEST_F(ops_routes, set_misc_clears_the_certificate_pair_only_on_one) {
  for (const char* value : {"0", "2", "-1", "x"}) {
    put_file("/box/public.crt", "c");
    put_file("/box/private.key", "k");
    get(std::string("/set_misc?clear_ssl_certificate=") + value);
    EXPECT_TRUE(box_file_exists("/box/public.crt")) << value;
    EXPECT_TRUE(box_file_exists("/box/private.key")) << value;
  }
  get("/set_misc?clear_ssl_certificate=1");
  EXPECT_FALSE(box_file_exists("/box/public.crt"));
  EXPECT_FALSE(box_file_exists("/box/private.key"));
}

TEST_F(ops_routes, set_misc_serial_command_learning_answers) {
  // The hook runs on the server's dispatcher thread.
  std::mutex mutex;
  std::vector<std::pair<uint32_t, uint32_t>> calls;
  int result = 0;
  server_device_hooks hooks;
  hooks.tty_cmd_learning = [&](uint32_t request, uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.emplace_back(request, index);
    return result;
  };
  install_server_device_hooks(hooks);
  struct row {
    const char* query;
    int result;
    const char* body;
    uint32_t request, index;
  } rows[] = {
      {"tty_cmd=2&index=3", -1, "failed", 2, 3},
      {"tty_cmd=2&index=3", 0, "is studying", 2, 3},
      {"tty_cmd=2&index=3", 7, "succeed", 2, 3},
      {"tty_cmd=2&index=25", 0, "is studying", 2, 0},
      {"tty_cmd=1&index=4", -1, "succeed", 1, 4},
  };
  for (const row& r : rows) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.clear();
      result = r.result;
    }
    EXPECT_EQ(get(std::string("/set_misc?") + r.query).body, r.body) << r.query;
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(calls.size(), 1u) << r.query;
    EXPECT_EQ(calls[0], std::make_pair(r.request, r.index)) << r.query;
  }
}

TEST_F(ops_routes, debug_runs_only_its_fixed_commands_as_argument_vectors) {
  put_file("/tmp/note.txt", "note\n");
  put_file("/secret.txt", "outside");
  put_file("/tmp/logs/b.log", "second\n");
  put_file("/tmp/logs/a.log", "first\n");
  struct row {
    const char* query;
    const char* journal_line;  // nullptr: nothing may run
    const char* body_has;      // nullptr: the body is empty
  } rows[] = {
      {"cmd=ps", "ps", "encoderd"},
      {"cmd=lsusb", "lsusb", "Bus 001"},
      {"cmd=netstat", "netstat -a -p", "Active Internet"},
      {"cmd=ip%20-6%20route", "ip -6 route", nullptr},
      {"cmd=ping%20127.0.0.1", "ping 127.0.0.1 -w 1 -W 1 -c 1", "packets transmitted"},
      {"cmd=ping", nullptr, "ping: error"},
      {"cmd=ping%20127.0.0.1;reboot", nullptr, "ping: error"},
      {"cmd=ping%20-f%20localhost", nullptr, "ping: error"},
      {"cmd=ping%20$(reboot)", nullptr, "ping: error"},
      {"cmd=ps;reboot", nullptr, nullptr},
      {"cmd=rm%20-rf%20/", nullptr, nullptr},
      {"cmd=cat&file=/tmp/note.txt", nullptr, "note"},
      {"cmd=cat&file=/tmp/../secret.txt", nullptr, nullptr},
      {"cmd=cat&file=/secret.txt", nullptr, nullptr},
      {"cmd=cat&file=/tmp/missing", nullptr, nullptr},
      {"cmd=log", nullptr, "=== Log File: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.query);
    platform::clear_command_journal();
    curl_result reply = get(std::string("/debug?") + r.query);
    EXPECT_EQ(reply.status, 200);
    std::vector<std::string> j = journal();
    if (r.journal_line) {
      EXPECT_EQ(j, std::vector<std::string>{r.journal_line});
    } else {
      EXPECT_TRUE(j.empty()) << j.front();
    }
    if (r.body_has) {
      EXPECT_NE(reply.body.find(r.body_has), std::string::npos) << reply.body;
    } else if (!r.journal_line) {
      EXPECT_EQ(reply.body, "");
    }
  }
  std::string logs = get("/debug?cmd=log").body;
  EXPECT_NE(logs.find("first"), std::string::npos);
  EXPECT_NE(logs.find("second"), std::string::npos);
}

TEST_F(ops_routes, lists_are_well_formed_xml) {
  std::atomic<int> resets{0};
  server_device_hooks hooks;
  hooks.get_wifi_scan_xml = [] {
    return std::string("<wifi>\r\n<ap><ssid>caf&amp;e</ssid><level>-40</level></ap>\r\n</wifi>\r\n");
  };
  hooks.route_check_reset = [&] { ++resets; };
  install_server_device_hooks(hooks);
  put_file("/tmp/disk/20240101_120000.ts", "rec");
  for (const char* path : {"/get_wifi", "/get_record_files", "/threads"}) {
    curl_result r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body.compare(0, 38, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), 0) << path;
    EXPECT_TRUE(xml_well_formed(r.body)) << path << r.body;
  }
  EXPECT_EQ(resets, 1);
  EXPECT_NE(get("/get_wifi").body.find("caf&amp;e"), std::string::npos);
}

TEST_F(ops_routes, start_page_follows_the_language) {
  put_file("/tmp/web/index.html", "chinese page");
  put_file("/tmp/web/indexE.html", "english page");
  struct row {
    const char* language;
    const char* page;
  } rows[] = {{"english", "english page"}, {"chinese", "chinese page"}, {"English", "chinese page"}};
  for (const row& r : rows) {
    {
      config_lock guard(config_mutex());
      box_cfg().language = r.language;
    }
    EXPECT_EQ(get("/").body, r.page) << r.language;
  }
}

}  // namespace
