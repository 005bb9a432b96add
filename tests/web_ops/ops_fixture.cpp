// Shared set-up of the operations, upload and status tests.
#include "tests/web_ops/ops_fixture.h"

#include "core/file_util.h"
#include "core/reboot.h"
#include "platform/paths.h"
#include "servers/device_queries.h"
#include "servers/net/tcp_service.h"
#include "servers/web/upload_writer.h"
#include "tests/support/process.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

// Runs a real web server inside the test process and drives it over loopback with the curl
// program. SetUp saves the global configuration before setting the login to admin and pw, so that
// TearDown can put it back for the next test. A test then calls start, which picks the ports that
// curl builds its URLs from; upload and final_progress both go through those requests.
void ops_fixture::SetUp() {
  host_fixture::SetUp();
  saved_box_ = box_cfg();
  saved_group_ = group_cfg();
  {
    config_lock guard(config_mutex());
    box_cfg().html_username = "admin";
    box_cfg().html_password = "pw";
    box_cfg().http_no_auth = 0;
  }
  set_listen_address("127.0.0.1");
  put_file("/tmp/web/index.htm", "<html>index</html>");
  ::mkdir(platform::box_path("/box").c_str(), 0755);
  reset_reboot_latch_for_tests();
}

void ops_fixture::TearDown() {
  // The upload writer and the server are dealt with first, while the test's settings still stand;
  // the saved configuration goes back only afterwards.
  upload_writer_wait();
  manager.reset();
  set_listen_address("");
  reset_server_device_hooks();
  reset_reboot_latch_for_tests();
  {
    config_lock guard(config_mutex());
    box_cfg() = saved_box_;
    group_cfg() = saved_group_;
  }
  host_fixture::TearDown();
}

void ops_fixture::start(bool tls) {
  port = free_tcp_port();
  if (tls) tls_port = free_tcp_port();
  manager = std::make_unique<web_manager>();
  // A failed ASSERT returns from start alone, so the calling test carries on.
  ASSERT_EQ(manager->start(unsigned(port), 0, unsigned(tls_port), 0), 0);
}

void ops_fixture::put_file(const std::string& box_path, const std::string& content) {
  std::string real = platform::box_path(box_path);
  platform::make_parent_dirs(real);
  write_whole_file(real, content);
}

std::string ops_fixture::box_file(const std::string& box_path) const {
  return read_whole_file(platform::box_path(box_path));
}

// stat follows links, so a dangling link counts as missing, while a directory counts as existing.
bool ops_fixture::box_file_exists(const std::string& box_path) const {
  struct stat st {};
  return ::stat(platform::box_path(box_path).c_str(), &st) == 0;
}

curl_result ops_fixture::curl(const std::vector<std::string>& options, const std::string& target, bool https) {
  // Each call its own file: tests run curl from more than one thread.
  static std::atomic<unsigned> calls{0};
  std::string body_file = root_ + "/curl-body-" + std::to_string(++calls);
  ::unlink(body_file.c_str());
  std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "20", "-o", body_file, "-w", "%{http_code}"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back((https ? "https://127.0.0.1:" + std::to_string(tls_port) : "http://127.0.0.1:" + std::to_string(port)) +
                 target);
  curl_result r;
  run_and_capture(argv, r.log, 30);
  r.body = read_whole_file(body_file);
  ::unlink(body_file.c_str());
  // The status is the run of digits ending the log, since -w prints it last: "refused\n000" gives
  // 0. A log of digits alone is read from its start, and an empty one gives 0.
  size_t digits = r.log.find_last_not_of("0123456789");
  r.status = std::atoi(r.log.c_str() + (digits == std::string::npos ? 0 : digits + 1));
  return r;
}

curl_result ops_fixture::upload(const std::string& local_file, const std::string& name, const std::string& id,
                                const std::vector<std::string>& login, const std::string& path) {
  std::vector<std::string> options = login;
  // Quoted, so that ';' and ',' stay part of the name; curl takes '\\' and
  // '\"' as escapes inside the quotes.
  std::string quoted;
  for (char c : name) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  options.insert(options.end(), {"-F", "upgrade=@" + local_file + ";filename=\"" + quoted + "\""});
  return curl(options, path + "?id=" + id);
}

// Polls up to 200 times, 50 ms apart, until the reply is "1" or starts with '-'. If neither comes,
// the last reply is returned, so callers must compare the result.
std::string ops_fixture::final_progress(const std::string& id) {
  std::string last;
  for (int i = 0; i < 200; ++i) {
    last = get("/up_progress?id=" + id).body;
    if (last == "1" || (!last.empty() && last[0] == '-')) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

std::string ops_fixture::scratch(const std::string& name, const std::string& content) {
  std::string path = root_ + "/scratch-" + name;
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

bool ops_fixture::xml_well_formed(const std::string& body) {
  // The name is fixed, so calls running at once in one fixture would overwrite each other's file.
  std::string file = root_ + "/reply.xml";
  std::ofstream(file) << body;
  std::string out;
  return run_and_capture({"xmllint", "--noout", file}, out) == 0;
}

// Builds only the start of a PNG, then pads with 'p' up to the requested size; the result is never
// shorter than 29 bytes (16 + 8 + 5).
std::string png_of(uint32_t width, uint32_t height, size_t bytes) {
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // PNG stores numbers high byte first: 640 becomes 00 00 02 80.
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(char((v >> shift) & 0xff));
  png.append("\x08\x06\0\0\0", 5);
  if (png.size() < bytes) png.append(bytes - png.size(), 'p');
  return png;
}
