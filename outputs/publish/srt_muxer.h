// srt_muxer: one SRT output of a stream in live mode, as a listener with any
// number of receivers or as a caller pushing to one peer.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "outputs/publish/srt_url.h"

// Reference-counted start and stop of the SRT library (the first user starts
// it, the last one cleans it up). Any thread.
void srt_lib_use(bool use);

// Sets the options an address gives on an SRT socket; 0 when all were set.
// A pass phrase that cannot be set (or whose key length cannot be) gives -2:
// the caller must then not use the socket, so nothing goes out in the clear.
int apply_srt_options(int socket, const srt_url_options& options);

// Largest message handed to the library: seven 188-byte TS packets.
constexpr size_t srt_max_message = 1316;

class srt_muxer {
 public:
  srt_muxer();
  ~srt_muxer();
  srt_muxer(const srt_muxer&) = delete;
  srt_muxer& operator=(const srt_muxer&) = delete;

  // Parses url, fills unset options for stream index from the configuration,
  // then listens (default_port when url names no port) or connects. 0 on
  // success, -1 on any failure (nothing is left open then).
  int open(bool listener, int index, const char* url, int default_port);
  // Sends one chunk in messages of at most 1316 bytes: 0 sent (a listener
  // without receivers too), -1 a message failed, -2 nothing to send to.
  // Called on the thread that produces the chunks (listener) or on the
  // stream's "srt" thread (caller); the data is only read during the call.
  int send(const uint8_t* data, size_t len);
  // Closes the listener (its accept thread ends within 2 s), every receiver
  // and the caller. Harmless when closed.
  void close();
  // The caller: 0 connected, -1 not connected or the last send failed.
  int status() const { return caller_state_.load(); }

  // For tests and the status pages.
  size_t client_count() const;
  bool listening() const { return listener_socket_.load() != 0; }
  int listener_id() const { return listener_socket_.load(); }  // 0 = none

 private:
  int listen(srt_url_options options, int default_port);
  int connect_caller(srt_url_options options);
  void accept_loop(int listener);
  void drop_client(int socket);

  std::atomic<int> index_{-1};
  std::atomic<int> listener_socket_{0};  // 0 = none
  std::thread accept_thread_;
  std::future<void> accept_done_;
  std::atomic<bool> accepting_{false};
  std::set<int> clients_;
  mutable std::recursive_mutex clients_mutex_;
  std::recursive_mutex mutex_;  // serialises open, send and close
  std::string expected_streamid_;  // written under mutex_ before the accept thread starts
  int caller_socket_ = 0;          // 0 = none
  std::atomic<int> caller_state_{-1};
};
