/*
 * Helpers for tests that fill a running box's connection table and watch who still gets in.
 * start_box brings the box up with a known login, and a crowd keeps a set of loopback clients
 * connected from its own thread, reconnecting those that are dropped. What the box makes of it is
 * read from outside: table_reports parses its log, wait_for_table polls that until a condition
 * holds, and unread_by_box reads the kernel's socket tables. The operator and newcomer probes then
 * ask for service from addresses of their own, so their result can be told apart from the crowd's.
 */
#include "tests/net/small_table.h"

#include "servers/web/http_auth.h"
#include "tests/net/net_test_util.h"
#include "tests/rtsp/raw_rtsp_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Only the hard limit matters here: a process may raise its soft limit up to it, but needs
// privilege to go beyond.
bool descriptor_limit_allows() {
  rlimit own{};
  return ::getrlimit(RLIMIT_NOFILE, &own) == 0 && (own.rlim_max == RLIM_INFINITY || own.rlim_max >= rlim_t(nofile));
}

// The login written here is the one operator_answer and rtsp_digest_line use, so the three must
// change together. Settings in more_ini follow the fixed ones. A started process isn't enough: the
// box counts as ready only when media_path yields a body, tried up to 80 times with 250 ms between
// tries.
bool start_box(encoderd_run& box, const std::string& more_ini, const std::string& media_path,
               const std::vector<std::string>& extra_args) {
  if (!box.start("g0_s0_http_ts_enable:1\ng0_s0_rtsp_enable:1\nhtml_username:owner\nhtml_password:s3cret-Pw\n" + more_ini,
                 nofile, nofile, extra_args))
    return false;
  std::string body;
  for (int i = 0; i < 80 && (curl_get(box.url(media_path), body, 1) != 200 || body.empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return !body.empty();
}

// Returns the HTTP status, or 0 when there was no answer: curl then prints 000, and an empty
// output converts to 0 too. The body is thrown away, and the two-second limit cuts off a path that
// streams without end.
int operator_answer(const encoderd_run& box, const std::string& path) {
  std::string out;
  run_and_capture({"curl", "-s", "-o", "/dev/null", "--max-time", "2", "-w", "%{http_code}", "--interface",
                   operator_address, "--basic", "-u", "owner:s3cret-Pw", box.url(path)},
                  out, 20);
  return std::atoi(out.c_str());
}

// Builds the header for one request, so method and target must be those of the request line it
// goes with. Without a nonce in the challenge the result is empty, and appending it adds no
// header. The client nonce and the count are fixed, so the same challenge and request give the
// same line each time.
std::string rtsp_digest_line(const std::string& challenge, const std::string& method, const std::string& target) {
  size_t n = challenge.find("nonce=\"");
  if (n == std::string::npos) return "";
  // Skips the 7 characters of the search text, so that the nonce begins just after its opening
  // quote.
  n += 7;
  std::string nonce = challenge.substr(n, challenge.find('"', n) - n);
  const std::string cnonce = "0a4f113b", nc = "00000001";
  std::string ha1 = md5_hex_text("owner:quib:s3cret-Pw");
  std::string ha2 = md5_hex_text(method + ":" + target);
  std::string response = md5_hex_text(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
  return "Authorization: Digest username=\"owner\", realm=\"quib\", nonce=\"" + nonce + "\", uri=\"" + target +
         "\", response=\"" + response + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"\r\n";
}

namespace {

// Reads whatever is there, handing each piece to took; false once the peer
// has closed.
// limit: at most that many bytes (0: all there is).
template <typename took_fn>
bool drain_each(int fd, took_fn took, size_t limit = 0) {
  char buf[16384];
  for (size_t left = limit;;) {
    // A limited read stops here without asking the socket again, so a close behind the last byte
    // shows only at a later call. With a limit of 20000 and enough data waiting, the reads take at
    // most 16384 and then 3616 bytes.
    if (limit && left == 0) return true;
    size_t size = limit ? std::min(left, sizeof buf) : sizeof buf;
    ssize_t n = ::recv(fd, buf, size, MSG_DONTWAIT);
    if (n > 0) {
      took(buf, size_t(n));
      if (limit) left -= size_t(n);
      continue;
    }
    // Zero bytes mean that the peer has closed, and errors such as a reset count as closed too. An
    // interrupted call counts as open; what is left is read next time.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

}  // namespace

// Counts the box's open sockets on port whose peer is address, and adds up the bytes received but
// not yet read from them. An address that doesn't parse gives the result's initial values.
box_unread unread_by_box(int port, const std::string& address) {
  box_unread found;
  in_addr want{};
  if (::inet_pton(AF_INET, address.c_str(), &want) != 1) return found;
  char own[16];
  // The port is matched as four upper-case hex digits with the colon in front: 8080 becomes
  // ":1F90".
  std::snprintf(own, sizeof own, ":%04X", unsigned(port));
  // The kernel's tables name an IPv4 address as the hex of its 32 bits in
  // host order, and a mapped one in an IPv6 table after 0000FFFF.
  char v4[16], v6[40];
  std::snprintf(v4, sizeof v4, "%08X:", unsigned(want.s_addr));
  std::snprintf(v6, sizeof v6, "0000000000000000FFFF0000%08X:", unsigned(want.s_addr));
  // Open on the box's side: established, or closed by the client alone.
  const std::string established = "01", client_closed = "08";
  long unread = 0;
  bool read_any = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    read_any = true;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      // Both ends of a loopback connection are in these tables. Asking for the port on the local
      // side picks the box's end and leaves out the client's.
      if (local.size() < 5 || local.compare(local.size() - 5, 5, own) != 0) continue;
      if (remote.rfind(v4, 0) != 0 && remote.rfind(v6, 0) != 0) continue;
      if (state != established && state != client_closed) continue;
      ++found.sockets;
      size_t colon = queues.find(':');
      // The column holds the send queue, a colon and the receive queue, both in hex:
      // "00000000:00000005" adds 5.
      if (colon != std::string::npos) unread += std::strtol(queues.c_str() + colon + 1, nullptr, 16);
    }
  }
  // Set only if a table could be opened, so that unreadable tables aren't reported as a measured
  // zero.
  if (read_any) found.bytes = unread;
  return found;
}

// Keeps the last keep bytes of the text: with keep at 10, 8 bytes held and 5 new ones, the oldest
// 3 go. A null text reads and discards.
bool drain(int fd, std::string* text, size_t keep) {
  return drain_each(fd, [&](const char* data, size_t n) {
    if (!text) return;
    text->append(data, n);
    if (text->size() > keep) text->erase(0, text->size() - keep);
  });
}

// Adds to count without resetting it, so the caller sets the starting value.
bool drain(int fd, size_t& count) {
  return drain_each(fd, [&](const char*, size_t n) { count += n; });
}

// Clients that set up a UDP session and then send nothing more. DESCRIBE and SETUP go out together
// on connecting; PLAY has to wait, because it needs the session id from the SETUP reply.
crowd_shape silent_udp_sessions() {
  return {"DESCRIBE rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"
          "SETUP rtsp://127.0.0.1/0/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/UDP;unicast;client_port=9-10\r\n\r\n",
          "", "", [](int fd, std::string& replies, int& step) {
            if (step != 0) return;
            size_t at = replies.find("Session: ");
            if (at == std::string::npos) return;
            // A reply can arrive in pieces, so the id is used only once the character that ends it
            // is there. "Session: 1234;timeout=60" gives 1234, and step then keeps PLAY from being
            // sent again.
            size_t end = replies.find_first_of(";\r", at);
            if (end == std::string::npos) return;
            const std::string play = "PLAY rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 3\r\nSession: " +
                                     replies.substr(at + 9, end - at - 9) + "\r\n\r\n";
            ::send(fd, play.data(), play.size(), MSG_NOSIGNAL);
            step = 1;
          }};
}

crowd::crowd(int port, const std::vector<std::string>& from, int count, crowd_shape shape)
    : port_(port), shape_(std::move(shape)) {
  // count applies to each address: two addresses and a count of 3 make six clients. The list is
  // complete before the thread starts, as run walks it without a lock, and a descriptor of -1
  // makes the first pass connect.
  for (const std::string& a : from)
    for (int i = 0; i < count; ++i) held_.push_back({a, -1, {}, 0});
  thread_ = std::thread([this] { run(); });
}

crowd::~crowd() {
  // The thread has to end before the descriptors are closed, since run reads, closes and replaces
  // them without a lock.
  stop_ = true;
  thread_.join();
  for (auto& h : held_)
    if (h.fd != -1) ::close(h.fd);
}

namespace {

// "A (n), B (m) and k more" as a map of the named addresses.
std::map<std::string, int> named_counts(const std::string& part) {
  std::map<std::string, int> named;
  size_t at = part.find(", from ");
  if (at == std::string::npos) return named;
  std::string list = part.substr(at + 7);
  list = list.substr(0, list.find(" and "));
  for (size_t begin = 0; begin < list.size();) {
    size_t end = list.find(", ", begin);
    std::string item = list.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    size_t open = item.rfind(" (");
    if (open != std::string::npos) named[item.substr(0, open)] = std::atoi(item.c_str() + open + 2);
    if (end == std::string::npos) break;
    begin = end + 2;
  }
  return named;
}

}  // namespace

int table_report::anonymous_of(const std::string& address) const {
  // Zero means that the report doesn't name the address, which may still be among those it sums up
  // as "more".
  auto it = anonymous_from.find(address);
  return it == anonymous_from.end() ? 0 : it->second;
}

int table_report::logged_in_of(const std::string& address) const {
  auto it = logged_in_from.find(address);
  return it == logged_in_from.end() ? 0 : it->second;
}

// Parses the whole log lines whose marker lies at or after offset from, oldest first. A caller can
// note the log's length and later see only the reports made since.
std::vector<table_report> table_reports(const encoderd_run& box, size_t from) {
  const std::string marker = "; the table holds ";
  const std::string log = box.proc.output();
  std::vector<table_report> reports;
  for (size_t at = log.find(marker, from); at != std::string::npos; at = log.find(marker, at + 1)) {
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = log.find('\n', at);
    // The last line may be only half written. It is left out now and picked up by a later call,
    // once its line end is there.
    if (end == std::string::npos) break;  // not whole yet
    table_report r;
    r.line = log.substr(begin, end - begin);
    // "<n> without a login[, from ...]; <n> logged in[, from ...]; <n> unfinished heads"
    std::string tail = log.substr(at + marker.size(), end - at - marker.size());
    std::vector<std::string> parts;
    for (size_t p = 0;;) {
      size_t semi = tail.find("; ", p);
      parts.push_back(tail.substr(p, semi == std::string::npos ? std::string::npos : semi - p));
      if (semi == std::string::npos) break;
      p = semi + 2;
    }
    // A line that holds the marker but doesn't split into three parts is passed over. In the
    // others atoi takes the number each part begins with.
    if (parts.size() != 3) continue;
    r.anonymous = std::atoi(parts[0].c_str());
    r.anonymous_from = named_counts(parts[0]);
    r.logged_in = std::atoi(parts[1].c_str());
    r.logged_in_from = named_counts(parts[1]);
    r.heads = std::atoi(parts[2].c_str());
    reports.push_back(std::move(r));
  }
  return reports;
}

std::function<bool(const table_report&)> every_anonymous_place_from(const std::string& address) {
  // Worked out from the same descriptor limit that start_box gives the box, so the expected number
  // of places follows if that limit changes.
  const int places = connection_caps_for(uint64_t(nofile)).anonymous();
  return [address, places](const table_report& r) { return r.anonymous_of(address) == places; };
}

// Returns the first report since from that meets the condition, not the newest. It gives up after
// 30 seconds of pauses, or sooner if the box exits; report is then the last one read, and seen
// lists the lines for a failure message.
table_wait wait_for_table(const encoderd_run& box, size_t from, const std::function<bool(const table_report&)>& holds) {
  table_wait w;
  for (int waited = 0; waited < 30000 && box.proc.running(); waited += 100) {
    // Each poll parses the log again from the same offset, so without this the earlier lines would
    // be listed twice.
    w.seen.clear();
    for (const table_report& r : table_reports(box, from)) {
      w.report = r;
      w.seen += r.line + "\n";
      if (holds(r)) {
        w.found = true;
        return w;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (w.seen.empty()) w.seen = "no table report";
  return w;
}

void crowd::run() {
  const auto send_text = [](int fd, const std::string& text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  };
  auto next_tick = std::chrono::steady_clock::now();
  while (!stop_) {
    const bool tick = std::chrono::steady_clock::now() >= next_tick;
    // Moves on by a fixed step and not from the current time, so a pass that ran late is made up
    // for by ticks in the passes that follow.
    if (tick) next_tick += std::chrono::milliseconds(500);
    int open = 0;
    for (auto& h : held_) {
      // A slow reader reads its share at each tick, and nothing between.
      const bool reads = !shape_.read_per_tick || tick;
      // Between ticks a slow reader isn't read and is taken as open, so a close by the box is
      // noticed at a tick at the earliest.
      const bool still_open =
          h.fd != -1 && (!reads || drain_each(
                                       h.fd,
                                       [&](const char* data, size_t n) {
                                         received_ += (long long)n;
                                         h.replies.append(data, n);
                                         // Only the last 4096 bytes are kept, which bounds the
                                         // memory of a client that receives a stream.
                                         if (h.replies.size() > 4096) h.replies.erase(0, h.replies.size() - 4096);
                                       },
                                       shape_.read_per_tick));
      // Text is erased up to one character past each match, so no match counts twice, while one
      // split between two reads is still found when its rest arrives. on_reply sees only what is
      // left after this.
      if (!shape_.counted.empty())
        for (size_t at; (at = h.replies.find(shape_.counted)) != std::string::npos; h.replies.erase(0, at + 1))
          ++counted_replies_;
      if (still_open) {
        ++open;
        if (shape_.on_reply) shape_.on_reply(h.fd, h.replies, h.step);
        // on_tick takes the place of the fixed half-second text. Its argument starts at 1 for each
        // new connection, and an empty result sends nothing.
        if (tick && shape_.on_tick) {
          const std::string text = shape_.on_tick(++h.ticks);
          if (!text.empty()) send_text(h.fd, text);
        } else if (tick && !shape_.every_half_second.empty()) {
          send_text(h.fd, shape_.every_half_second);
        }
        continue;
      }
      if (h.fd != -1) ::close(h.fd);
      h.fd = loopback_connect_from(h.from, port_, true);
      // The new connection starts from nothing: an old session id or step would make on_reply act
      // on replies that belong to the lost one. If connecting failed, the next pass tries again.
      h.replies.clear();
      h.step = 0;
      h.ticks = 0;
      if (h.fd == -1) continue;
      if (shape_.receive_buffer)
        ::setsockopt(h.fd, SOL_SOCKET, SO_RCVBUF, &shape_.receive_buffer, sizeof shape_.receive_buffer);
      ++connects_;
      if (!shape_.on_connect.empty()) send_text(h.fd, shape_.on_connect);
    }
    // Published once per pass, so a reader never sees a half-finished count. Clients connected in
    // this pass are counted from the next one.
    open_ = open;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool web_newcomer_plays(const encoderd_run& box) {
  std::string out;
  run_and_capture({"curl", "-s", "-o", "/dev/null", "--max-time", "3", "-w", "%{http_code} %{size_download}",
                   "--interface", "127.0.0.8", box.url("/0.ts")},
                  out, 20);
  // Needs both the status and some data: "200 18800" passes, "200 0" doesn't. The number is read
  // from offset 4, behind the status and the space.
  return out.rfind("200 ", 0) == 0 && std::atol(out.c_str() + 4) > 0;
}

std::string rtsp_newcomer_describe(const encoderd_run& box) {
  raw_rtsp_client client;
  client.fd = loopback_connect_from("127.0.0.8", box.rtsp_port);
  if (client.fd < 0) return "";
  const std::string target = "rtsp://127.0.0.1:" + std::to_string(box.rtsp_port) + "/0";
  std::string reply = client.ask("DESCRIBE " + target + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", 3000);
  ::close(client.fd);
  // Returns the status line alone, or the whole reply if it has no line end. An empty result can
  // mean a failed connection.
  return reply.substr(0, reply.find("\r\n"));
}
