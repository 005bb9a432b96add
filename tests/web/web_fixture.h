// A host root with a web directory, the configuration restored after each
// test, and a socket service that records what the web server queues.
#pragma once
#include "core/config/config.h"
#include "servers/net/tcp_service.h"
#include "tests/support/host_fixture.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

class recording_service : public tcp_service {
 public:
  void set_handle(tcp_handle*) override {}
  bool start(int, int, int, int) override { return true; }
  void stop() override {}
  void send(conn_id id, const varn::shared_buffer& m) override {
    sent[id].append(reinterpret_cast<const char*>(m.data()), m.size());
  }
  void send_to_set(const std::set<conn_id>&, const void*, size_t, const void*, size_t, const void*, size_t,
                   const void*, size_t, int) override {}
  void send_pieces(conn_id id, const void* d1, size_t s1, const void* d2, size_t s2, const void* d3, size_t s3,
                   const void* d4, size_t s4) override {
    append(id, d1, s1);
    append(id, d2, s2);
    append(id, d3, s3);
    append(id, d4, s4);
    ++messages[id];
  }
  void send_pieces_and_linger(conn_id id, const void* d1, size_t s1, const void* d2, size_t s2, const void* d3,
                              size_t s3, const void* d4, size_t s4) override {
    send_pieces(id, d1, s1, d2, s2, d3, s3, d4, s4);
    lingering[id] = true;
  }
  void close(conn_id id) override { closed[id] = true; }
  void close_all() override { ++close_all_calls; }
  void set_phase(conn_id id, conn_phase what) override { waits[id] = what; }
  bool take_up_later(conn_id) override { return turns; }
  bool backlogged(conn_id) override { return backlog; }
  // Every place decision asked for, in order; the answer is places_left.
  bool decide(conn_id id, bool login) override {
    decisions.push_back({id, login});
    return places_left;
  }

  // What was queued for the connection since the last call.
  std::string take(conn_id id) {
    std::string s = std::move(sent[id]);
    sent[id].clear();
    return s;
  }

  std::map<conn_id, std::string> sent;
  std::map<conn_id, int> messages;
  std::map<conn_id, bool> lingering;
  std::map<conn_id, bool> closed;
  std::map<conn_id, conn_phase> waits;  // the last one told
  std::vector<std::pair<conn_id, bool>> decisions;
  bool places_left = true;
  bool turns = false;    // what a connection pipelined waits for its turn (take_up_later)
  bool backlog = false;  // replies wait for the client to take them (backlogged)
  int close_all_calls = 0;

 private:
  void append(conn_id id, const void* d, size_t n) {
    if (d && n) sent[id].append(static_cast<const char*>(d), n);
  }
};

class web_fixture : public host_fixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a file below the box root (parents made).
  void put_file(const std::string& box_path, const std::string& content);
  void set_login(const std::string& user, const std::string& password);

  box_config saved_box_;
  group_config saved_group_;
};

varn::shared_buffer chunk_of(const std::string& bytes, const std::string& local_address = "127.0.0.1");
