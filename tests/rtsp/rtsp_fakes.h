// Fakes for driving the RTSP server without sockets: a socket service that
// records what is sent, a settings source and a login.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "servers/net/tcp_service.h"
#include "servers/rtsp/rtsp_login.h"
#include "servers/rtsp/rtsp_multicast.h"
#include "servers/rtsp/rtsp_sessions.h"
#include "servers/rtsp/rtsp_settings.h"
#include "servers/rtsp/rtsp_user.h"

struct sent_message {
  conn_id id;
  std::string bytes;
  int media;
};

class fake_service final : public tcp_service {
 public:
  void set_handle(tcp_handle* handler) override { handler_ = handler; }
  bool start(int, int, int, int) override { return true; }
  void stop() override {}
  void send(conn_id id, const varn::shared_buffer& m) override {
    record(id, std::string(reinterpret_cast<const char*>(m.data()), m.size()), m.media);
  }
  void send_to_set(const std::set<conn_id>& ids, const void* d1, size_t s1, const void* d2, size_t s2,
                   const void* d3, size_t s3, const void* d4, size_t s4, int media) override {
    std::string joined = join(d1, s1, d2, s2, d3, s3, d4, s4);
    for (conn_id id : ids) record(id, joined, media);
  }
  // Refuses the next refuse_media messages, as a full send list drops them.
  bool send_media(conn_id id, const void* d1, size_t s1, const void* d2, size_t s2, const void* d3, size_t s3,
                  const void* d4, size_t s4) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (refuse_media > 0) {
        --refuse_media;
        return false;
      }
    }
    record(id, join(d1, s1, d2, s2, d3, s3, d4, s4), 1);
    return true;
  }
  void send_pieces(conn_id id, const void* d1, size_t s1, const void* d2, size_t s2, const void* d3, size_t s3,
                   const void* d4, size_t s4) override {
    record(id, join(d1, s1, d2, s2, d3, s3, d4, s4), 0);
  }
  void send_pieces_and_linger(conn_id id, const void* d1, size_t s1, const void* d2, size_t s2, const void* d3,
                              size_t s3, const void* d4, size_t s4) override {
    send_pieces(id, d1, s1, d2, s2, d3, s3, d4, s4);
  }
  void close(conn_id id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed.push_back(id);
  }
  void close_all() override { close_all_calls++; }
  bool take_up_later(conn_id) override { return turns; }
  // The phase each connection was told last; on_phase, when set, runs first
  // on the calling thread.
  void set_phase(conn_id id, conn_phase phase) override {
    if (on_phase) on_phase(phase);
    std::lock_guard<std::mutex> lock(mutex_);
    phases_[id] = phase;
  }
  void leave_phase(conn_id id, conn_phase from, conn_phase to) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = phases_.find(id);
    if (it != phases_.end() && it->second == from) it->second = to;
  }
  conn_phase phase_of(conn_id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = phases_.find(id);
    return it == phases_.end() ? conn_phase::head : it->second;
  }
  // Every place asked for, login or not, while room is set: each connection
  // keeps its place; none once it is cleared.
  bool decide(conn_id id, bool login) override {
    std::lock_guard<std::mutex> lock(mutex_);
    decisions.push_back({id, login});
    return room;
  }

  // Everything sent to one connection, joined, and forgotten.
  std::string take(conn_id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    std::vector<sent_message> rest;
    for (auto& m : messages) {
      if (m.id == id) {
        out += m.bytes;
      } else {
        rest.push_back(m);
      }
    }
    messages.swap(rest);
    return out;
  }
  std::vector<sent_message> take_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<sent_message> out;
    out.swap(messages);
    return out;
  }

  std::vector<sent_message> messages;
  std::vector<std::pair<conn_id, bool>> decisions;
  std::vector<conn_id> closed;
  int close_all_calls = 0;
  bool room = true;
  bool turns = false;  // what a connection pipelined waits for its turn (take_up_later)
  int refuse_media = 0;
  std::function<void(conn_phase)> on_phase;

 private:
  static std::string join(const void* d1, size_t s1, const void* d2, size_t s2, const void* d3, size_t s3,
                          const void* d4, size_t s4) {
    std::string out;
    const void* d[] = {d1, d2, d3, d4};
    size_t s[] = {s1, s2, s3, s4};
    for (int i = 0; i < 4; ++i) {
      if (d[i] != nullptr) out.append(static_cast<const char*>(d[i]), s[i]);
    }
    return out;
  }
  void record(conn_id id, std::string bytes, int media) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages.push_back({id, std::move(bytes), media});
  }
  std::mutex mutex_;
  std::map<conn_id, conn_phase> phases_;
  tcp_handle* handler_ = nullptr;
};

class fake_config final : public rtsp_config_source {
 public:
  fake_config() {
    for (int i = 0; i < rtsp_stream_count; ++i) {
      s.streams[i].uri = "/live/" + std::to_string(i);
      s.streams[i].enable = 1;
      s.streams[i].codec = codec_h264;
    }
    s.udp_ttl = 16;
  }
  rtsp_settings settings() override { return s; }
  int stream_enable(int stream) override { return s.streams[stream].enable; }
  int stream_codec(int stream) override { return s.streams[stream].codec; }
  rtsp_settings s;
};

// Accepts "Basic good" only and names itself in the challenge.
class fake_login final : public rtsp_login {
 public:
  verdict check(std::string_view method, std::string_view uri, std::string_view authorization) override {
    seen.push_back(std::string(method) + " " + std::string(uri));
    return authorization == "Basic good" ? verdict::accepted : verdict::refused;
  }
  std::string challenge(bool) override { return "WWW-Authenticate: Basic realm=\"quib\"\r\n"; }
  std::vector<std::string> seen;
};

inline varn::shared_buffer chunk_of(const std::string& text, const std::string& peer = "127.0.0.1") {
  varn::shared_buffer b;
  b.payload->assign(text.data(), text.size());
  b.peer_address = peer;
  return b;
}

// What an rtsp_manager under test is wired to: fake settings and login, real
// session and multicast tables, and the context that names them.
struct rtsp_test_parts {
  rtsp_test_parts() {
    context.config = &config;
    context.login = &login;
    context.sessions = &sessions;
    context.multicast = &multicast;
  }
  rtsp_test_parts(const rtsp_test_parts&) = delete;
  rtsp_test_parts& operator=(const rtsp_test_parts&) = delete;

  fake_config config;
  fake_login login;
  rtsp_session_table sessions;
  rtsp_multicast_table multicast;
  rtsp_context context;
};
