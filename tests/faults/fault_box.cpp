/*
 * Runs encoderd as a child process under a temporary root, reads one of its HTTP streams on a
 * thread, and turns the kept bytes into frame times through ffprobe. The reader thread appends to
 * data_ without a lock, so body() is for after stop(), which joins it. A test writes that body to
 * a file, gets its times from decoded_frame_times() and passes them to largest_step_in_frames(),
 * where lost pictures show as a ratio well above 1.
 */
#include "tests/faults/fault_box.h"

#include "core/file_util.h"
#include "tests/support/host_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using clock_type = std::chrono::steady_clock;

bool fault_box::start(const std::string& extra_ini) {
  root = make_temp_dir("encoderd-faults");
  http_port = free_tcp_port();
  rtsp_port = free_tcp_port();
  std::filesystem::create_directories(root + "/box");
  // The http_port member, which url() builds on, goes in as p_http_port; the ini's other listeners
  // get free ports of their own. The rtsp_port member is handed over by -t instead, and the ini
  // line of that name takes another port.
  std::string ini = "p_http_port:" + std::to_string(http_port) + "\nhttp_port:" + std::to_string(free_tcp_port()) +
                    "\nrtsp_port:" + std::to_string(free_tcp_port()) + "\nhttps_enable:0\n" + extra_ini;
  if (!write_whole_file(root + "/box/box.ini", ini)) return false;
  if (!proc.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_port), "-w", "0"}, {"ENCODERD_ROOT=" + root},
                  root + ".out"))
    return false;
  // The no-signal cycle comes first; the second cycle encodes the live input.
  for (int waited = 0;; waited += 100) {
    if (box_cycles_begun(proc.output()) >= 2) return true;
    if (waited > 180000 || !proc.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string fault_box::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port) + path;
}

fault_box::~fault_box() {
  // The process stops first, since it may still write under root; root is empty if start() never
  // ran.
  proc.stop();
  if (!root.empty()) remove_box_root(root);
}

// thread_ is the last member of the class, so the flags and data_ exist before run() touches them.
stream_reader::stream_reader(int port, const std::string& path, int rcvbuf)
    : thread_([this, port, path, rcvbuf] { run(port, path, rcvbuf); }) {}

void stream_reader::stop() {
  on_ = false;
  if (thread_.joinable()) thread_.join();
}

std::string stream_reader::body() const {
  size_t end = data_.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : data_.substr(end + 4);
}

void stream_reader::run(int port, std::string path, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The size is set before connect() because the TCP window scale is agreed in the handshake.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return;
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::vector<char> buf(65536);
  clock_type::time_point last{};
  while (on_) {
    if (paused_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      last = {};  // a pause of our own is no silence of the box
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      closed_by_peer_ = true;
      break;
    }
    auto now = clock_type::now();
    // A silence is measured at the read that ends it: body reads at 1000, 1040 and 1500 ms give 40
    // and 460, and 460 is kept.
    if (last != clock_type::time_point{}) {
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (ms > longest_silence_ms_) longest_silence_ms_ = ms;
    }
    data_.append(buf.data(), size_t(n));
    received_ += size_t(n);
    // Silence counts from the first body byte: the stream itself begins at
    // a key picture, some time after the reply head.
    size_t head_end = data_.find("\r\n\r\n");
    if (head_end != std::string::npos && data_.size() > head_end + 4) last = now;
  }
  ::close(fd);
}

std::vector<double> decoded_frame_times(const std::string& ts_file) {
  std::string out;
  run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=best_effort_timestamp_time",
                   "-of", "csv=p=0", ts_file},
                  out, 300);
  std::vector<double> times;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line == "N/A" || !(std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-'))
      continue;
    times.push_back(std::atof(line.c_str()));
  }
  return times;
}

// Dividing by the median makes the result independent of the frame rate. Times 0, 0.04, 0.08 and
// 0.16 give steps 0.04, 0.04 and 0.08; the median is 0.04 and the result 2, which means one
// picture missing.
double largest_step_in_frames(const std::vector<double>& times) {
  if (times.size() < 3) return 0;
  std::vector<double> steps;
  for (size_t i = 1; i < times.size(); ++i) steps.push_back(times[i] - times[i - 1]);
  std::vector<double> sorted = steps;
  std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
  double median = sorted[sorted.size() / 2];
  if (median <= 0) return 0;
  return *std::max_element(steps.begin(), steps.end()) / median;
}
