// Uploads posted with curl -F: where each kind lands, what is refused, how
// progress ends, and what the update archive and the logo converter run.
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "servers/web/upload_progress.h"
#include "servers/web/upload_writer.h"
#include "tests/support/process.h"
#include "tests/web_ops/ops_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class uploads : public ops_fixture {
 protected:
  void SetUp() override {
    ops_fixture::SetUp();
    start();
  }

  bool journal_has(const std::string& line) const {
    auto j = journal();
    return std::find(j.begin(), j.end(), line) != j.end();
  }
  bool journal_mentions(const std::string& text) const {
    for (const std::string& line : journal())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Sends raw bytes on one connection and returns what came back before the
  // server closed or the wait ran out.
  std::string raw_exchange(const std::string& bytes) {
    int fd = loopback_connect(port);
    if (fd < 0) return "";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    ::close(fd);
    return reply;
  }

  static std::string basic_login() { return "Authorization: Basic YWRtaW46cHc=\r\n"; }  // admin:pw

  static std::string multipart(const std::string& name, const std::string& data, const std::string& boundary,
                               bool closed = true) {
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=\"" + name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data;
    if (closed) body += "\r\n--" + boundary + "--\r\n";
    return body;
  }
};

TEST_F(uploads, each_accepted_name_is_stored_whole_at_its_destination) {
  struct row {
    const char* name;
    const char* destination;
    unsigned mode;
  } rows[] = {
      {"box.ini", "/box/box.ini", 0600},
      {"box_persistent.ini", "/box/box_persistent.ini", 0600},
      {"up2024.bin", "/box/up.rar", 0644},
      {"firmware.rar", nullptr, 0},
      {"load", "/box/load", 0644},
      {"uImage", "/tmp/uImage", 0644},
      {"mtd_debug", "/tmp/mtd_debug", 0644},
      {"dir/box.ini", "/box/box.ini", 0600},
      {"C:\\dir\\load", "/box/load", 0644},
  };
  ::mkdir(platform::box_path("/tmp").c_str(), 0755);
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Bytes that a text-mode or a line-based writer would spoil.
    std::string data = std::string("line\r\n\0binary", 14) + std::string(30000, char(n)) + "--not-the-boundary\r\n";
    std::string id = "k" + std::to_string(++n);
    curl_result reply = upload(scratch("f" + std::to_string(n), data), r.name, id);
    EXPECT_EQ(reply.status, 200) << reply.log;
    EXPECT_EQ(reply.body, std::string(16384, '.'));
    if (!r.destination) {
      EXPECT_EQ(final_progress(id), "-6");
      continue;
    }
    EXPECT_EQ(final_progress(id), "1");
    EXPECT_EQ(box_file(r.destination), data);
    struct stat st {};
    ASSERT_EQ(::stat(platform::box_path(r.destination).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, r.mode);
    EXPECT_FALSE(box_file_exists(std::string(r.destination) + ".part"));
  }
}

TEST_F(uploads, hostile_and_unknown_names_write_nothing_and_run_nothing) {
  struct row {
    const char* name;
    const char* progress;
  } rows[] = {
      {"../x", "-6"},           {"a;reboot", "-6"},       {"logo1;reboot.png", "-6"}, {"logo$(reboot).png", "-6"},
      {"public.txt", "-6"},     {"private.crt", "-6"},    {"x.pem", "-6"},            {"logo7", "-1"},
      {"..\\..\\etc", "-6"},    {"logo 1.png", "-6"},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string id = "h" + std::to_string(++n);
    upload(scratch("h", "payload"), r.name, id);
    EXPECT_EQ(final_progress(id), r.progress);
  }
  for (const char* gone : {"/x", "/box/x", "/tmp/x", "/box/logo7", "/tmp/logo1;reboot.png", "/box/.part"})
    EXPECT_FALSE(box_file_exists(gone)) << gone;
  EXPECT_TRUE(journal().empty()) << journal().front();
}

TEST_F(uploads, the_login_is_decided_before_the_body_whatever_the_switch_and_only_from_the_boxs_page) {
  std::string file = scratch("ini", "html_password:x\n");
  struct row {
    std::vector<std::string> login;
    int status;
  } rows[] = {{{}, 401}, {{"-u", "admin:wrong"}, 401}, {{"--digest", "-u", "admin:wrong"}, 401}};
  int n = 0;
  // A page path is open without the login; an upload to it is not.
  for (const char* path : {"/upload.cgi", "/upload.htm"}) {
    for (const row& r : rows) {
      // curl's Digest probe carries no body, so to a page path it is no upload.
      if (r.login.size() == 3 && std::string(path) == "/upload.htm") continue;
      std::string id = "l" + std::to_string(++n);
      curl_result reply = upload(file, "box.ini", id, r.login, path);
      EXPECT_EQ(reply.status, r.status) << path << reply.log;
      EXPECT_EQ(get("/up_progress?id=" + id).body, "-5") << path;
    }
  }
  EXPECT_FALSE(box_file_exists("/box/box.ini"));
  EXPECT_EQ(upload(file, "box.ini", "digest", {"--digest", "-u", "admin:pw"}).status, 200);
  EXPECT_EQ(final_progress("digest"), "1");

  // With the login switched off the pages and getters are open, but every
  // upload still needs the login and the box's own page.
  manager.reset();  // the switch is read by the server's threads: changed while it is down
  {
    config_lock guard(config_mutex());
    box_cfg().http_no_auth = 1;
  }
  start();
  EXPECT_EQ(curl({}, "/get_version").status, 200);
  std::string archive = scratch("uk", "Rar!\necho update\n");
  upload(archive, "uk1.rar", "open-archive", {});
  EXPECT_EQ(final_progress("open-archive"), "-5");
  EXPECT_FALSE(box_file_exists("/tmp/uk.rar"));
  std::string replacement = scratch("open-ini", "html_password:open\n");
  for (const char* name : {"box.ini", "private.key", "load"}) {
    std::string id = std::string("open-") + name;
    EXPECT_EQ(upload(replacement, name, id, {}).status, 401) << name;
    EXPECT_EQ(get("/up_progress?id=" + id).body, "-5") << name;
    std::string cross = std::string("cross-") + name;
    EXPECT_EQ(upload(replacement, name, cross, {"-u", "admin:pw", "-H", "Origin: http://evil.example"}).status, 403)
        << name;
    EXPECT_EQ(get("/up_progress?id=" + cross).body, "-5") << name;
  }
  EXPECT_EQ(box_file("/box/box.ini"), "html_password:x\n");
  EXPECT_FALSE(box_file_exists("/box/private.key"));
  EXPECT_FALSE(box_file_exists("/box/load"));
  // From the box's own page, with the login.
  std::string self = "Origin: http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(upload(file, "load", "own-load", {"-u", "admin:pw", "-H", self}).status, 200);
  EXPECT_EQ(final_progress("own-load"), "1");
}

TEST_F(uploads, a_body_larger_than_any_upload_is_refused_from_its_head) {
  std::string head = "POST /upload.cgi?id=big HTTP/1.1\r\nHost: x\r\n" + basic_login() +
                     "Content-Type: multipart/form-data; boundary=b0\r\nContent-Length: 200000000\r\n\r\n";
  std::string reply = raw_exchange(head);
  EXPECT_EQ(reply.compare(0, 30, "HTTP/1.1 413 Payload Too Large"), 0) << reply;
  EXPECT_EQ(get("/up_progress?id=big").body, "-10");

  // Logo pictures have their own limit.
  upload(scratch("logo-big", png_of(640, 480, 1536001)), "logo1.png", "logo-big");
  EXPECT_EQ(final_progress("logo-big"), "-9");
  upload(scratch("logo-max", png_of(640, 480, 1536000)), "logo1.png", "logo-max");
  EXPECT_EQ(final_progress("logo-max"), "1");
}

TEST_F(uploads, a_truncated_body_fails_and_leaves_nothing) {
  ::mkdir(platform::box_path("/tmp").c_str(), 0755);
  struct row {
    const char* id;
    bool closed_part;   // the closing boundary is sent
    bool whole_length;  // as many bytes as the head announces
  } rows[] = {{"cut-connection", true, false}, {"no-closing-boundary", false, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.id);
    std::string body = multipart("uImage", std::string(5000, 'k'), "zz9", r.closed_part);
    size_t announced = r.whole_length ? body.size() : body.size() + 1000;
    std::string request = std::string("POST /upload.cgi?id=") + r.id + " HTTP/1.1\r\nHost: x\r\n" + basic_login() +
                          "Content-Type: multipart/form-data; boundary=zz9\r\nContent-Length: " +
                          std::to_string(announced) + "\r\n\r\n" + body;
    // The connection ends once the upload is under way: what a client sends
    // before it goes is taken up only while its connection lasts.
    int fd = loopback_connect(port);
    ASSERT_GE(fd, 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 100 && !progress_held(r.id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(progress_held(r.id)) << "the upload is under way";
    ::close(fd);
    EXPECT_EQ(final_progress(r.id), "-4");
    EXPECT_FALSE(box_file_exists("/tmp/uImage"));
  }
}

// An upload on its way, its body held back half sent: requests under its id
// that are refused from their head leave its progress as it was, and it
// completes as if they had never come.
TEST_F(uploads, a_refused_request_leaves_the_progress_of_a_running_upload_alone) {
  ::mkdir(platform::box_path("/tmp").c_str(), 0755);
  const std::string data(200000, 'r');
  const std::string body = multipart("uImage", data, "zz7");
  const std::string head = "POST /upload.cgi?id=LEGIT42 HTTP/1.1\r\nHost: x\r\n" + basic_login() +
                           "Content-Type: multipart/form-data; boundary=zz7\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  int legit = loopback_connect(port);
  ASSERT_GE(legit, 0);
  const size_t half = body.size() / 2;
  std::string first = head + body.substr(0, half);
  ASSERT_EQ(::send(legit, first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));
  std::string running;
  for (int i = 0; i < 100 && running.compare(0, 2, "0.") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running = get("/up_progress?id=LEGIT42").body;
  }
  ASSERT_EQ(running.compare(0, 2, "0."), 0) << running;

  std::string file = scratch("refused", "html_password:x\n");
  struct row {
    const char* what;
    std::vector<std::string> options;
    int status;
  } rows[] = {
      {"no login", {}, 401},
      {"a wrong password", {"-u", "admin:wrong"}, 401},
      {"a wrong Digest login", {"--digest", "-u", "admin:wrong"}, 401},
      {"from another site", {"-u", "admin:pw", "-H", "Origin: http://evil.example"}, 403},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(upload(file, "box.ini", "LEGIT42", r.options).status, r.status);
    EXPECT_EQ(get("/up_progress?id=LEGIT42").body, running);
  }
  std::string too_big = "POST /upload.cgi?id=LEGIT42 HTTP/1.1\r\nHost: x\r\n" + basic_login() +
                        "Content-Type: multipart/form-data; boundary=b0\r\nContent-Length: 200000000\r\n\r\n";
  EXPECT_EQ(raw_exchange(too_big).compare(0, 12, "HTTP/1.1 413"), 0);
  EXPECT_EQ(get("/up_progress?id=LEGIT42").body, running);

  std::string rest = body.substr(half);
  ASSERT_EQ(::send(legit, rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));
  EXPECT_EQ(final_progress("LEGIT42"), "1");
  EXPECT_EQ(box_file("/tmp/uImage"), data);
  EXPECT_FALSE(box_file_exists("/box/box.ini"));
  ::close(legit);
}

TEST_F(uploads, progress_climbs_and_reads_done_only_when_the_file_is_in_place) {
  std::string data(6 * 1024 * 1024, 'd');
  std::string file = scratch("slow", data);
  std::vector<std::string> seen;
  std::thread poster([&] {
    curl({"-u", "admin:pw", "--limit-rate", "3M", "-F", "upgrade=@" + file + ";filename=uImage"},
         "/upload.cgi?id=slow");
  });
  for (int i = 0; i < 400; ++i) {
    curl_result poll = get("/up_progress?id=slow");
    if (poll.status != 200) continue;  // a poll the busy machine lost says nothing
    const std::string& v = poll.body;
    if (seen.empty() || seen.back() != v) seen.push_back(v);
    if (v == "1") {
      // Done means the whole file is there.
      EXPECT_EQ(box_file("/tmp/uImage").size(), data.size());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  poster.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "1");
  EXPECT_GE(seen.size(), 3u) << "no steps seen while the body arrived";
  // Every value before the end is "0" or a fraction "0.NN", rising.
  int last = -1;
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    const std::string& v = seen[i];
    ASSERT_TRUE(v == "0" || (v.size() == 4 && v.compare(0, 2, "0.") == 0)) << testing::PrintToString(seen);
    int value = v == "0" ? 0 : std::stoi(v.substr(2));
    EXPECT_GT(value, last) << v;
    last = value;
  }
  EXPECT_EQ(get("/up_progress?id=never-posted").body, "0");
}

TEST_F(uploads, a_logo_is_converted_by_argument_vector_and_moved_into_the_settings) {
  upload(scratch("logo", png_of(200, 100)), "C:\\pictures\\logo2.png", "logo");
  EXPECT_EQ(final_progress("logo"), "1");
  EXPECT_TRUE(journal_has("/tmp/png2bmp /tmp/logo2.png /tmp/logo2.osd 3"));
  std::string osd = box_file("/box/logo2.osd");
  ASSERT_GE(osd.size(), 8u);
  EXPECT_EQ(uint8_t(osd[0]) | uint8_t(osd[1]) << 8, 200);
  EXPECT_EQ(uint8_t(osd[4]) | uint8_t(osd[5]) << 8, 100);
  EXPECT_FALSE(box_file_exists("/tmp/logo2.osd"));

  // A picture the converter refuses, and one over the pixel limit, fail.
  upload(scratch("notpng", "GIF89a........................"), "logo3.png", "bad");
  EXPECT_EQ(final_progress("bad"), "-1");
  upload(scratch("huge", png_of(1921, 480)), "logo4.png", "huge");
  EXPECT_EQ(final_progress("huge"), "-1");
  EXPECT_FALSE(box_file_exists("/box/logo3.osd"));
  EXPECT_FALSE(box_file_exists("/box/logo4.osd"));
}

TEST_F(uploads, the_update_archive_unpacks_in_its_own_directory_and_runs_only_its_script) {
  put_file("/tmp/uk/stale", "from an earlier archive");
  upload(scratch("bad-uk", "not an archive"), "uk.bin", "bad-uk");
  EXPECT_EQ(final_progress("bad-uk"), "-1");
  EXPECT_TRUE(journal_has("/box/unrar x -o+ /tmp/uk.rar /tmp/uk/"));
  EXPECT_FALSE(journal_mentions("sh "));
  EXPECT_FALSE(journal_mentions("reboot"));
  EXPECT_FALSE(box_file_exists("/tmp/uk/stale"));

  platform::clear_command_journal();
  upload(scratch("uk", "Rar!\necho update\n"), "uk_2.rar", "uk");
  EXPECT_EQ(final_progress("uk"), "1");
  EXPECT_EQ(box_file("/tmp/uk/uk.txt"), "echo update\n");
  std::vector<std::string> j = journal();
  auto at = [&](const std::string& line) { return std::find(j.begin(), j.end(), line) - j.begin(); };
  ASSERT_TRUE(journal_has("sh /tmp/uk/uk.txt"));
  ASSERT_TRUE(journal_has("reboot -d 2 &"));
  EXPECT_LT(at("/box/unrar x -o+ /tmp/uk.rar /tmp/uk/"), at("sh /tmp/uk/uk.txt"));
  EXPECT_LT(at("sh /tmp/uk/uk.txt"), at("reboot -d 2 &"));
  EXPECT_FALSE(journal_mentions("chmod"));
}

// Every kind of upload that is refused after its file was written takes the
// file and what was made from it away: /tmp is RAM on the box.
TEST_F(uploads, a_refused_upload_leaves_nothing_behind) {
  struct row {
    const char* name;
    std::string content;
    std::vector<const char*> gone;
  } rows[] = {
      // Converted, but over the pixel limit: the converted picture is large.
      {"logo4.png", png_of(1921, 480), {"/tmp/logo4.png", "/tmp/logo4.osd", "/box/logo4.osd"}},
      {"logo3.png", "GIF89a........................", {"/tmp/logo3.png", "/tmp/logo3.osd", "/box/logo3.osd"}},
      {"uk.bin", "not an archive", {"/tmp/uk.rar", "/tmp/uk/uk.txt"}},
      {"public.crt", "no certificate here", {"/box/public.crt.new", "/box/public.crt"}},
      {"private.key", "no key here", {"/box/private.key.new", "/box/private.key"}},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string id = "r" + std::to_string(++n);
    upload(scratch("refused", r.content), r.name, id);
    EXPECT_EQ(final_progress(id), "-1");
    for (const char* gone : r.gone) EXPECT_FALSE(box_file_exists(gone)) << gone;
  }
}

TEST(upload_progress_table, is_bounded_and_refusals_never_grow_it) {
  // Uploads: the newest are kept, the oldest make room.
  for (int i = 0; i < 1000; ++i) progress_set(progress_begin("bound-" + std::to_string(i)), i % 50);
  EXPECT_LE(progress_entry_count(), max_upload_entries + max_upload_refusals);
  EXPECT_EQ(progress_get("bound-999"), 999 % 50);
  EXPECT_EQ(progress_get("bound-0"), 0);
  // An upload already held keeps its result, whatever came after it.
  progress_ticket held = progress_begin("held");
  progress_set(held, 20);
  progress_set(held, upload_no_part);
  // Refusals of requests that never became uploads: a short list of the last.
  const size_t before = progress_entry_count();
  for (int i = 0; i < 1000; ++i) progress_refuse("anon-" + std::to_string(i), upload_login);
  EXPECT_EQ(progress_entry_count(), max_upload_entries + max_upload_refusals);
  EXPECT_GE(progress_entry_count(), before);
  EXPECT_EQ(progress_get("anon-999"), upload_login);
  EXPECT_EQ(progress_get("held"), upload_no_part);
  // An id longer than any page makes is not kept at all.
  const std::string long_id(max_upload_id_length + 1, 'i');
  progress_set(progress_begin(long_id), 10);
  progress_refuse(long_id, upload_login);
  EXPECT_EQ(progress_get(long_id), 0);
  const std::string longest(max_upload_id_length, 'i');
  progress_set(progress_begin(longest), 10);
  EXPECT_EQ(progress_get(longest), 10);
}

// Only the upload that holds an id writes its entry: a refused request under
// the same id, an earlier upload that a later one took the id from, and an
// upload pushed out of the table change nothing.
TEST(upload_progress_table, an_entry_is_written_only_by_the_upload_that_holds_it) {
  progress_ticket running = progress_begin("shared-id");
  progress_set(running, 30);
  for (int code : {upload_login, upload_no_space}) progress_refuse("shared-id", code);
  EXPECT_EQ(progress_get("shared-id"), 30);
  progress_set(running, 100);
  EXPECT_EQ(progress_get("shared-id"), 100);

  progress_ticket later = progress_begin("shared-id");
  EXPECT_EQ(progress_get("shared-id"), 0);
  progress_set(later, upload_no_part);  // dropped: the writer was busy
  progress_set(running, 60);           // the earlier upload's writer goes on
  progress_set(running, 100);
  EXPECT_EQ(progress_get("shared-id"), upload_no_part);

  progress_ticket oldest = progress_begin("pushed-out");
  for (size_t i = 0; i < max_upload_entries; ++i) progress_begin("newer-" + std::to_string(i));
  progress_set(oldest, 70);
  EXPECT_EQ(progress_get("pushed-out"), 0);
  EXPECT_LE(progress_entry_count(), max_upload_entries + max_upload_refusals);
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The largest resident set over two seconds, once the process is quiet and
// the emulated board has encoded its loops.
long settled_rss_kb(const std::string& root, pid_t pid) {
  if (!wait_for_board_loops(root, 180)) return 0;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long high = 0;
  for (int i = 0; i < 20; ++i) {
    high = std::max(high, rss_kb(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return high;
}

// Anonymous multipart POSTs with long upload ids at a whole encoderd: the
// process keeps no more for them than a bounded table holds.
TEST(upload_flood, anonymous_posts_with_long_ids_do_not_grow_the_process) {
  const std::string root = make_temp_dir("upload-flood");
  const int port = free_tcp_port();
  ::mkdir((root + "/box").c_str(), 0755);
  std::ofstream(root + "/box/box.ini") << "p_http_port:" << port << "\nhttp_port:" << free_tcp_port()
                                       << "\nrtsp_port:" << free_tcp_port()
                                       << "\nhttps_enable:0\nhtml_username:admin\nhtml_password:pw\n";
  // A sanitizer build holds freed memory back for a while; keep that small, so
  // the resident set shows what the process really holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=16";
  child_process box;
  ASSERT_TRUE(box.start({ENCODERD_BINARY, "-t", "0", "-w", "0"},
                        {"ENCODERD_ROOT=" + root, "ASAN_OPTIONS=" + options}, root + ".out"));
  ASSERT_TRUE(box.wait_for_output("bsb_mem = ", 120000)) << box.output();
  ASSERT_TRUE(tcp_port_answers(port));

  const std::string id(15000, 'i');  // the longest a request head of at most 16 kB leaves room for
  const std::string request = "POST /upload.cgi?id=" + id +
                              " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0\r\n"
                              "Content-Length: 18\r\n\r\n--b0\r\n\r\n12345678\r\n";
  // A first round brings the server's per-connection memory to its working level.
  auto flood = [&](int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      int fd = loopback_connect(port);
      if (fd < 0) continue;
      std::string unique = request;
      unique.replace(20, 8, std::to_string(10000000 + i));  // a different id each time
      ::send(fd, unique.data(), unique.size(), MSG_NOSIGNAL);
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      std::string reply;
      ssize_t got;
      while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(got));
      if (reply.compare(0, 12, "HTTP/1.1 401") == 0) ++answered;
      ::close(fd);
    }
    return answered;
  };
  EXPECT_EQ(flood(1500), 1500);
  const long before = settled_rss_kb(root, box.pid);
  EXPECT_EQ(flood(3000), 3000);
  const long after = settled_rss_kb(root, box.pid);
  // 3000 ids of 15 KB kept would be 45 MB; the bound leaves room for the
  // allocator's and sanitizer's own churn only.
  EXPECT_LT(after - before, 24 * 1024) << "before " << before << " kB, after " << after << " kB";
  EXPECT_TRUE(box.running());
  box.stop();
  if (!::testing::Test::HasFailure()) remove_box_root(root);
}

}  // namespace
