/*
 * Runs encoderd as a child process under a temporary root on free loopback ports, measures it
 * through its /proc entries and talks to it as a client. A successful start comes first, since it
 * fills in the root, the ports and the process id that the other methods build their paths and
 * URLs from. The destructor undoes it. The free functions at the end hold no state of the box.
 */
#include "tests/net/encoderd_run.h"

#include "core/file_util.h"
#include "tests/support/host_fixture.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

bool encoderd_run::start(const std::string& extra_ini, int soft_nofile, int hard_nofile,
                         const std::vector<std::string>& extra_args) {
  root = make_temp_dir("encoderd-net");
  http_port = free_tcp_port();
  rtsp_port = free_tcp_port();
  std::filesystem::create_directories(root + "/box");
  std::filesystem::create_directories(root + "/tmp/web");
  // Only the p_http_port and the -t RTSP port are kept for the tests; the other two just need to
  // be free. The https_enable:0 default is left out when extra_ini sets that key, so it never
  // appears twice.
  std::string ini = "p_http_port:" + std::to_string(http_port) + "\nhttp_port:" + std::to_string(free_tcp_port()) +
                    "\nrtsp_port:" + std::to_string(free_tcp_port()) + "\n" +
                    (extra_ini.find("https_enable:") == std::string::npos ? "https_enable:0\n" : "") + extra_ini;
  if (!write_whole_file(root + "/box/box.ini", ini)) return false;
  std::vector<std::string> argv = {binary, "-t", std::to_string(rtsp_port), "-w", "0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  std::string limits;
  // Soft goes before hard, because a hard limit below the current soft one is refused and the &&
  // chain would then never reach exec.
  if (soft_nofile > 0) limits += "ulimit -Sn " + std::to_string(soft_nofile) + " && ";
  if (hard_nofile > 0) limits += "ulimit -Hn " + std::to_string(hard_nofile) + " && ";
  // The binary becomes $0 and its options "$@", so no quoting is needed; exec keeps the shell's
  // process id, so proc.pid is encoderd itself.
  if (!limits.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", limits + "exec \"$0\" \"$@\""});
  // A sanitizer build holds freed memory back for a while; keep that small, so
  // the resident set shows what the process really holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=16";
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  if (!proc.start(argv, {"ENCODERD_ROOT=" + root}, root + ".out")) return false;
  if (!proc.wait_for_output("rtsp:" + std::to_string(rtsp_port), 30000)) return false;
  // The box starts on the no-signal picture and switches to the live input in
  // the next cycle; measurements start once that live cycle is encoding.
  for (int waited = 0; box_cycles_begun(proc.output()) < 2; waited += 100) {
    // Gives up after about 180 s of 100 ms polls, or at once when the process has died.
    if (waited > 180000 || !proc.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool encoderd_run::sanitized() const {
  std::ifstream in("/proc/" + std::to_string(proc.pid) + "/maps");
  std::string line;
  while (std::getline(in, line))
    if (line.find("/libasan.so") != std::string::npos || line.find("/libtsan.so") != std::string::npos) return true;
  return false;
}

long encoderd_run::rss_kb() const {
  std::ifstream in("/proc/" + std::to_string(proc.pid) + "/status");
  std::string line;
  // The number is read past the 6 characters of the label: "VmRSS:   5120 kB" gives 5120.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

long encoderd_run::thread_count() const {
  std::ifstream in("/proc/" + std::to_string(proc.pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  return 0;
}

long encoderd_run::fd_count() const {
  std::error_code ec;
  long n = 0;
  // The error_code forms end the loop instead of throwing when the process goes away.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(proc.pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

long encoderd_run::settled_rss_kb() const {
  if (!wait_for_board_loops(root, 180)) return 0;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long high = 0;
  // Twenty samples over about 2 s; taking the highest keeps ordinary peaks from counting later as
  // growth.
  for (int i = 0; i < 20; ++i) {
    high = std::max(high, rss_kb());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return high;
}

std::string measured_binary() {
  const char* named = std::getenv("ENCODERD_RELEASE_BINARY");
  return named && *named ? named : ENCODERD_BINARY;
}

void encoderd_run::put_web_file(const std::string& name, const std::string& bytes) {
  write_whole_file(root + "/tmp/web/" + name, bytes);
}

std::string encoderd_run::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port) + path;
}

encoderd_run::~encoderd_run() {
  // The process must end before the directory it works in is removed.
  proc.stop();
  if (!root.empty()) remove_box_root(root);
}


int loopback_connect_from(const std::string& source, int port, bool nonblocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The source port stays 0, so the kernel picks a free one for each connection.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  // Set only after connect, which would otherwise return before the connection is made.
  if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  return fd;
}

std::string rtsp_options_reply(int fd) {
  if (fd < 0) return "";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request = "OPTIONS rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

int curl_get(const std::string& url, std::string& body, int max_time_s) {
  std::string file = make_temp_dir("curl") + "/body";
  std::string log;
  run_and_capture({"curl", "-s", "--max-time", std::to_string(max_time_s), "-o", file, "-w", "%{http_code}", url},
                  log, max_time_s + 10);
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  body = ss.str();
  remove_tree(file.substr(0, file.rfind('/')));
  // Takes the digits that end the log, after any other output: "warning\n200" gives 200, and a log
  // without trailing digits gives 0.
  size_t digits = log.find_last_not_of("0123456789");
  return std::atoi(log.c_str() + (digits == std::string::npos ? 0 : digits + 1));
}
