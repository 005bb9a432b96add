// Paced UDP output on loopback: the gaps between datagrams as the kernel
// stamped their arrival (SO_TIMESTAMPNS), against the chunk's time at the
// flow, for a queue filled at once and for pictures handed over at 25 per
// second. Usage: bench_udp_pacing [busy threads] [flow kbit/s] [seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/log.h"
#include "outputs/publish/udp_sender.h"

namespace {

constexpr uint32_t ts_once = 7;
// 7 packets of 188 bytes make 1316 bytes; run() pushes this size and report() derives the nominal
// gap from it.
constexpr size_t chunk = ts_once * 188;

// ns is the kernel's receive stamp in nanoseconds since the epoch, and stays 0 if a datagram came
// without a timestamp message.
struct arrival {
  int64_t ns;
  size_t size;
};

// The constructor binds at once, so datagrams sent before collect() runs wait in the socket
// buffer. The object owns fd and closes it on destruction.
struct receiver {
  int fd = -1;
  int port = 0;
  receiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    int size = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Binding with port 0 lets the kernel pick a free port; getsockname writes the choice back
    // into a.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~receiver() { ::close(fd); }

  // Everything that arrives until quiet_ms pass without a datagram.
  std::vector<arrival> collect(int first_ms, int quiet_ms) {
    std::vector<arrival> out;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // first_ms covers the sender's start and quiet_ms each later gap, so quiet_ms must outlast
      // the widest pause in the stream. A timeout or a poll error ends the collection.
      if (::poll(&p, 1, out.empty() ? first_ms : quiet_ms) != 1) break;
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      // Built anew for each datagram, because recvmsg overwrites msg_controllen with the length it
      // filled.
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd, &msg, 0);
      if (n <= 0) break;
      int64_t ns = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          ns = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        }
      }
      out.push_back({ns, size_t(n)});
    }
    return out;
  }
};

// Takes a copy because it sorts. With 200 values p 50 reads index 100; p 100 would give 200 and is
// clamped to the last, 199.
double pct(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())));
  return double(v[i]);
}

// Mbit/s of the busiest and the emptiest window of the given length that
// lies wholly between the first and the last arrival.
void window_rates(const std::vector<arrival>& a, int64_t window_ns, double& lowest, double& highest) {
  lowest = 1e18;
  highest = 0;
  size_t j = 0;
  uint64_t bytes = 0;
  // A sliding window: bytes holds the sum of a[i] up to but not including a[j], and j only moves
  // forward, so each arrival is added once and taken off at most once.
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ns + window_ns > a.back().ns) break;
    while (j < a.size() && a[j].ns < a[i].ns + window_ns) bytes += a[j++].size;
    double mbit = double(bytes) * 8 / (double(window_ns) / 1e9) / 1e6;
    lowest = std::min(lowest, mbit);
    highest = std::max(highest, mbit);
    bytes -= a[i].size;
  }
  // No window fitted, as with 1 s windows over a shorter run: both rates become 0 instead of
  // leaving 1e18 in lowest.
  if (highest == 0) lowest = 0;
}

void report(const char* name, const std::vector<arrival>& a, int flow_kbps) {
  // Bits over kbit/s gives milliseconds, hence 8000 for microseconds: 1316 * 8000 / 4000 = 2632
  // us.
  double nominal_us = double(chunk) * 8000.0 / flow_kbps;
  double interval_us = double(udp_pacing_interval_us(ts_once, flow_kbps));
  std::vector<int64_t> gaps;
  size_t under_half_ms = 0;
  uint64_t bytes = 0;
  // Starts at the second arrival: n datagrams span n - 1 gaps, so the first one's bytes are left
  // out of the whole-run rate.
  for (size_t i = 1; i < a.size(); ++i) {
    int64_t g = (a[i].ns - a[i - 1].ns) / 1000;
    gaps.push_back(g);
    under_half_ms += g < 500;
    bytes += a[i].size;
  }
  if (gaps.empty()) {
    std::printf("%s: nothing arrived\n", name);
    return;
  }
  double seconds = double(a.back().ns - a.front().ns) / 1e9;
  double lo10, hi10, lo1s, hi1s;
  window_rates(a, 10000000, lo10, hi10);
  window_rates(a, 1000000000, lo1s, hi1s);
  std::printf("%s: %zu datagrams, flow %.3f Mbit/s, nominal gap %.0f us, interval_us %.0f\n", name, a.size(),
              flow_kbps / 1000.0, nominal_us, interval_us);
  std::printf("  gap us: p1 %.0f  p50 %.0f  p99 %.0f  min %.0f  max %.0f  under 0.5 ms %.1f %%\n", pct(gaps, 1),
              pct(gaps, 50), pct(gaps, 99), pct(gaps, 0), pct(gaps, 100), 100.0 * double(under_half_ms) / double(gaps.size()));
  std::printf("  rate Mbit/s: whole run %.3f  10 ms windows %.2f-%.2f (worst)  1 s windows %.3f-%.3f\n",
              double(bytes) * 8 / seconds / 1e6, lo10, hi10, lo1s, hi1s);
}

std::vector<arrival> run(udp_sender& s, receiver& rx, bool pictures, int flow_kbps, int seconds) {
  std::vector<arrival> got;
  // Reads while the chunks are pushed. got belongs to this thread until the join below.
  std::thread reader([&] { got = rx.collect(2000, 300); });
  std::vector<uint8_t> d(chunk, 0x47);
  if (!pictures) {
    // 1 kbit/s is 125 bytes per second: 4000 * 125 * 5 / 1316 gives 1899 whole chunks.
    size_t count = size_t(int64_t(flow_kbps) * 125 * seconds / int64_t(chunk));
    for (size_t i = 0; i < count; ++i) s.push(d.data(), d.size());
  } else {
    // 40 ms of the flow per picture, handed over at once in whole chunks.
    auto start = std::chrono::steady_clock::now();
    int64_t handed = 0;
    for (int p = 1; p <= 25 * seconds; ++p) {
      // Counted from the start, so rounding never accumulates: at 4000 kbit/s due runs 15, 30, 45,
      // 60, 75, 91, and the sixth picture gets 16 chunks.
      int64_t due = int64_t(flow_kbps) * 5 * p / int64_t(chunk);  // 40 ms = 5 bytes per kbit/s
      for (; handed < due; ++handed) s.push(d.data(), chunk);
      // An absolute deadline, so a late wake does not shift later pictures.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * p));
    }
  }
  reader.join();
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  int busy = argc > 1 ? std::atoi(argv[1]) : 0;
  int flow_kbps = argc > 2 ? std::atoi(argv[2]) : 4000;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  log_set_threshold(0);
  box_cfg().ts_once = ts_once;
  box_cfg().udp_sock_buf_size = 1 << 20;

  std::atomic<bool> spinning{true};
  std::vector<std::thread> load;
  for (int i = 0; i < busy; ++i)
    load.emplace_back([&] {
      // volatile keeps the compiler from dropping the additions.
      volatile uint64_t x = 0;
      while (spinning) x = x + 1;
    });
  std::printf("udp pacing on loopback, %d busy threads, %u cores\n", busy, std::thread::hardware_concurrency());

  for (bool pictures : {false, true}) {
    // A new socket and sender for each mode, so no datagram of one run is counted in the next.
    receiver rx;
    udp_sender s;
    s.open_socket(nullptr, 0);
    s.set_flow(flow_kbps * 1000);
    s.start("127.0.0.1", rx.port, 1);
    std::vector<arrival> got = run(s, rx, pictures, flow_kbps, seconds);
    s.stop();
    report(pictures ? "pictures at 25/s" : "queue filled at once", got, flow_kbps);
  }
  // Must be cleared before the joins, or the busy threads would never end.
  spinning = false;
  for (auto& t : load) t.join();
  return 0;
}
