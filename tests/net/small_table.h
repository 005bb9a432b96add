// A whole box on a connection table of 64 places, as the table tests start
// it, the crowds of raw clients they hold it with, and the non-blocking reads
// those use.
#pragma once
#include "servers/net/conn_limits.h"
#include "tests/net/encoderd_run.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The descriptor limit that gives the box a table of table_size places.
constexpr int table_size = 64;
constexpr int nofile = reserved_descriptors + table_size * descriptors_per_connection;
// The address the tests' operator comes from.
constexpr const char* operator_address = "127.0.0.9";

// A newcomer from 127.0.0.8 asking for the MPEG-TS stream without a login:
// true when it played (a 200 and media) within 3 s.
bool web_newcomer_plays(const encoderd_run& box);
// A newcomer from 127.0.0.8 asking for stream 0's description without a
// login: the reply's status line, or empty.
std::string rtsp_newcomer_describe(const encoderd_run& box);

// Whether this process may give the box that limit.
bool descriptor_limit_allows();
// Starts box on the small table with stream 0 over HTTP-TS and RTSP, the
// login owner:s3cret-Pw, more_ini and the command-line options extra_args,
// and waits for media on media_path.
bool start_box(encoderd_run& box, const std::string& more_ini = "", const std::string& media_path = "/0.ts",
               const std::vector<std::string>& extra_args = {});

// The status of a request for path from the operator's address, proving
// the login in its head (curl's Basic), or 0 when none came within 2 s.
int operator_answer(const encoderd_run& box, const std::string& path = "/get_sys");

// The Digest Authorization line (qop auth, count 1) of an RTSP request for
// the box's login, as a player computes it for the first nonce named in
// challenge; empty when there is none.
std::string rtsp_digest_line(const std::string& challenge, const std::string& method, const std::string& target);

// What the kernel's tables show of the connections from address (IPv4, also
// as a box listening on IPv6 sees it) to the box's port: the box's sockets of
// them still open on its side, and the bytes their clients sent that the box
// has not read yet (their receive queues). How a test knows the box has taken
// what its clients sent before it goes on: it waits until sockets is the
// number of clients it holds there and bytes is 0 (a wait that found no
// socket has looked at nothing).
struct box_unread {
  int sockets = 0;
  long bytes = -1;  // -1: the kernel's tables cannot be read, or address is no IPv4 address
};
box_unread unread_by_box(int port, const std::string& address);

// Reads whatever is there without waiting; false once the peer has closed.
// text, when given, keeps the last keep bytes read.
bool drain(int fd, std::string* text = nullptr, size_t keep = 4096);
// The same, adding the bytes read to count.
bool drain(int fd, size_t& count);

// What the box's own table report says it holds: the tail every line of
// the table's refusals and ends carries ("; the table holds ..."), with the
// addresses it names (those holding most) and the whole line.
struct table_report {
  int anonymous = -1;  // connections without a login
  int logged_in = -1;
  int heads = -1;  // unfinished heads
  std::map<std::string, int> anonymous_from;
  std::map<std::string, int> logged_in_from;
  std::string line;
  // What the named address holds (0 when the report names it not).
  int anonymous_of(const std::string& address) const;
  int logged_in_of(const std::string& address) const;
};
// The table reports of the box's log from offset from on, oldest first.
std::vector<table_report> table_reports(const encoderd_run& box, size_t from = 0);
// The first table report from offset from on that shows what holds asks,
// waiting up to 30 s for one (a held line is written within 10 s of the
// last): how a table test proves its crowd holds what its row says before
// it judges. found false: none did; seen tells what the box reported.
struct table_wait {
  bool found = false;
  table_report report;
  std::string seen;  // every report line looked at, for a failure
};
table_wait wait_for_table(const encoderd_run& box, size_t from, const std::function<bool(const table_report&)>& holds);

// The report of a table whose places without a login are all held from
// address.
std::function<bool(const table_report&)> every_anonymous_place_from(const std::string& address);

// What each connection of a crowd does: on_connect is sent on each new one,
// every_half_second every half second on each open one (or, when on_tick is
// set, what it gives for the connection's half-second tick, counted from 1),
// and on_reply sees what came on it so far (step starts at 0 on each new
// connection). Replies that hold counted are counted. read_per_tick: each
// connection reads at most that many bytes each half second (0: all there
// is); receive_buffer: its socket's receive buffer, when not 0, so that what
// it leaves unread waits in the box rather than in the kernel.
struct crowd_shape {
  using reply_fn = std::function<void(int fd, std::string& replies, int& step)>;
  using tick_fn = std::function<std::string(int tick)>;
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
  tick_fn on_tick;
  size_t read_per_tick = 0;
  int receive_buffer = 0;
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
  // Bytes read on all of its connections.
  long long received() const { return received_.load(); }

 private:
  struct held {
    std::string from;
    int fd;
    std::string replies;
    int step;
    int ticks = 0;
  };
  void run();
  int port_;
  crowd_shape shape_;
  std::vector<held> held_;
  std::atomic<bool> stop_{false};
  std::atomic<long> connects_{0};
  std::atomic<long> counted_replies_{0};
  std::atomic<long long> received_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};
