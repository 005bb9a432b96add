// A socket service without sockets: what a session sends is counted and
// dropped, so a parser's whole connection path runs in-process.
#pragma once
#include "servers/net/tcp_service.h"

#include <cstddef>

class null_service final : public tcp_service {
 public:
  void set_handle(tcp_handle*) override {}
  bool start(int, int, int, int) override { return true; }
  void stop() override {}
  void send(conn_id, const varn::shared_buffer& m) override { sent += m.size(); }
  void send_to_set(const std::set<conn_id>& ids, const void*, size_t s1, const void*, size_t s2, const void*,
                   size_t s3, const void*, size_t s4, int) override {
    sent += ids.size() * (s1 + s2 + s3 + s4);
  }
  void send_pieces(conn_id, const void*, size_t s1, const void*, size_t s2, const void*, size_t s3, const void*,
                   size_t s4) override {
    sent += s1 + s2 + s3 + s4;
  }
  void send_pieces_and_linger(conn_id id, const void* d1, size_t s1, const void* d2, size_t s2, const void* d3,
                              size_t s3, const void* d4, size_t s4) override {
    send_pieces(id, d1, s1, d2, s2, d3, s3, d4, s4);
    ++closed;
  }
  void close(conn_id) override { ++closed; }
  void close_all() override {}

  size_t sent = 0;
  int closed = 0;
};

// Pieces of the input as a connection delivers them: the first byte picks
// the piece size (1..256), the whole input is delivered.
template <typename Deliver>
void deliver_in_pieces(const uint8_t* data, size_t size, Deliver deliver) {
  if (size == 0) return;
  size_t piece = size_t(data[0]) + 1;
  for (size_t at = 0; at < size; at += piece) deliver(data + at, size - at < piece ? size - at : piece);
}
