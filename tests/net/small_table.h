// A whole box on a connection table of 64 places, as the table tests start
// it, the crowds of raw clients they hold it with, and the non-blocking reads
// those use.
#pragma once
#include "servers/net/conn_limits.h"
#include "tests/net/encoderd_run.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The descriptor limit that gives the box a table of table_size places.
constexpr int table_size = 64;
constexpr int nofile = reserved_descriptors + table_size * descriptors_per_connection;
// The address the tests' operator comes from.
constexpr const char* operator_address = "127.0.0.9";

// Whether this process may give the box that limit.
bool descriptor_limit_allows();
// Starts box on the small table with stream 0 over HTTP-TS and RTSP, the
// login owner:s3cret-Pw and more_ini, and waits for media on media_path.
bool start_box(encoderd_run& box, const std::string& more_ini = "", const std::string& media_path = "/0.ts");

// The Digest Authorization line (qop auth, count 1) of an RTSP request for
// the box's login, as a player computes it for the first nonce named in
// challenge; empty when there is none.
std::string rtsp_digest_line(const std::string& challenge, const std::string& method, const std::string& target);

// Reads whatever is there without waiting; false once the peer has closed.
// text, when given, keeps the last keep bytes read.
bool drain(int fd, std::string* text = nullptr, size_t keep = 4096);
// The same, adding the bytes read to count.
bool drain(int fd, size_t& count);

// What each connection of a crowd does: on_connect is sent on each new one,
// every_half_second every half second on each open one, and on_reply sees
// what came on it so far (step starts at 0 on each new connection). Replies
// that hold counted are counted.
struct crowd_shape {
  using reply_fn = std::function<void(int fd, std::string& replies, int& step)>;
  crowd_shape(std::string on_connect = "", std::string every_half_second = "", std::string counted = "",
              reply_fn on_reply = nullptr)
      : on_connect(std::move(on_connect)),
        every_half_second(std::move(every_half_second)),
        counted(std::move(counted)),
        on_reply(std::move(on_reply)) {}
  std::string on_connect;
  std::string every_half_second;
  std::string counted;
  reply_fn on_reply;
};

// RTSP players that DESCRIBE and SETUP over UDP at once, PLAY once SETUP
// has named the session, and are silent from then on.
crowd_shape silent_udp_sessions();

// count connections from each address of from to port, held on a thread of
// their own. One the box closes or turns away comes back at once, as a
// client does.
class crowd {
 public:
  crowd(int port, const std::vector<std::string>& from, int count, crowd_shape shape);
  ~crowd();
  crowd(const crowd&) = delete;
  crowd& operator=(const crowd&) = delete;
  long connects() const { return connects_.load(); }
  int open() const { return open_.load(); }
  long counted() const { return counted_replies_.load(); }
  // Waits until more connections were made than the table has, then a
  // moment more.
  void fill_table() const;

 private:
  struct held {
    std::string from;
    int fd;
    std::string replies;
    int step;
  };
  void run();
  int port_;
  crowd_shape shape_;
  std::vector<held> held_;
  std::atomic<bool> stop_{false};
  std::atomic<long> connects_{0};
  std::atomic<long> counted_replies_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};
