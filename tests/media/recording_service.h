// A socket service that records what each connection would be sent, in order.
#pragma once
#include "servers/net/tcp_service.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

// Opens no sockets: each send is copied into memory as one string per call, so a test can compare
// whole messages, and start always succeeds. The piecewise sends go through join first, which
// hides how the caller split the message. Nothing here locks, so calls and reads must not overlap
// across threads.
class recording_service : public tcp_service {
 public:
  std::map<conn_id, std::vector<std::string>> sent;
  std::vector<conn_id> closed;
  // One entry per send_to_set call, not per connection: a call for three ids adds one flag, and so
  // does a call for none.
  std::vector<int> media_flags;

  void set_handle(tcp_handle*) override {}
  bool start(int, int, int, int) override { return true; }
  void stop() override {}
  void send(conn_id id, const varn::shared_buffer& m) override {
    sent[id].emplace_back(reinterpret_cast<const char*>(m.data()), m.size());
  }
  void send_to_set(const std::set<conn_id>& ids, const void* d1, size_t s1, const void* d2, size_t s2,
                   const void* d3, size_t s3, const void* d4, size_t s4, int media) override {
    std::string joined = join(d1, s1, d2, s2, d3, s3, d4, s4);
    for (conn_id id : ids) sent[id].push_back(joined);
    media_flags.push_back(media);
  }
  void send_pieces(conn_id id, const void* d1, size_t s1, const void* d2, size_t s2, const void* d3, size_t s3,
                   const void* d4, size_t s4) override {
    sent[id].push_back(join(d1, s1, d2, s2, d3, s3, d4, s4));
  }
  // Recorded just like send_pieces; closed gets no entry, so the lingering can't be seen from the
  // records.
  void send_pieces_and_linger(conn_id id, const void* d1, size_t s1, const void* d2, size_t s2, const void* d3,
                              size_t s3, const void* d4, size_t s4) override {
    send_pieces(id, d1, s1, d2, s2, d3, s3, d4, s4);
  }
  void close(conn_id id) override { closed.push_back(id); }
  void close_all() override {}

 private:
  static std::string join(const void* d1, size_t s1, const void* d2, size_t s2, const void* d3, size_t s3,
                          const void* d4, size_t s4) {
    std::string j;
    // The first pair fixes the element type for the other braces. A null or zero-length piece adds
    // nothing.
    for (auto [d, s] : {std::pair{d1, s1}, {d2, s2}, {d3, s3}, {d4, s4}})
      if (d && s) j.append(static_cast<const char*>(d), s);
    return j;
  }
};
