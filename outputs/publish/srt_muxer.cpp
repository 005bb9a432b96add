// SRT listener and caller over libsrt, live mode.
#include "outputs/publish/srt_muxer.h"

#include <srt/srt.h>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "core/client_text.h"
#include "core/log.h"
#include "core/thread_registry.h"
#include "core/url_secrets.h"

namespace {

// Sends data over SRT, either to clients accepted on a listening socket or to one server it calls.
// open() ends the earlier session, then goes through listen(), which starts the accept thread, or
// through connect_caller(). The accept thread adds sockets to clients_; send() works on a copy of
// that set and drops the dead ones. mutex_ serialises open, send and close, while clients_mutex_
// guards only clients_ and is taken second where both are held.
std::mutex lib_mutex;
int lib_users = 0;

// The library discards a message that it could not deliver within this time, so a slow peer does
// not build up an endless backlog.
constexpr int message_ttl_ms = 8000;
constexpr int listen_backlog = 10;
// Used only when the URL gives no connection time-out.
constexpr int caller_conntimeo_ms = 1500;
constexpr int caller_peer_idle_ms = 3000;

// The error record of one apply_srt_options run.
struct option_errors {
  int count = 0;
  std::string first;
  void add(const std::string& text) {
    // Only the first text is kept, but each failure is counted.
    if (count++ == 0) first = text;
  }
};

bool set_string(int s, SRT_SOCKOPT opt, const std::string& value, option_errors& errors) {
  if (srt_setsockflag(s, opt, value.data(), int(value.size())) == 0) return true;
  errors.add("Failed to set string option " + std::to_string(int(opt)) + ": " + srt_getlasterror_str());
  return false;
}

template <typename T>
bool set_number(int s, SRT_SOCKOPT opt, T value, option_errors& errors) {
  // The library is given the size of T, so T must be the type the option expects: int64_t for
  // SRTO_MAXBW, bool for SRTO_ENFORCEDENCRYPTION, int for the others used here.
  if (srt_setsockflag(s, opt, &value, int(sizeof value)) == 0) return true;
  errors.add("Failed to set int option " + std::to_string(int(opt)) + " with value " + std::to_string(value) + ": " +
             srt_getlasterror_str());
  return false;
}

// Must come before the URL's options, because choosing the transmission type resets several other
// options to that type's defaults.
bool set_live(int s) {
  SRT_TRANSTYPE live = SRTT_LIVE;
  return srt_setsockflag(s, SRTO_TRANSTYPE, &live, int(sizeof live)) == 0;
}

}  // namespace

void srt_lib_use(bool use) {
  std::lock_guard<std::mutex> lock(lib_mutex);
  if (use) {
    // With two users the count goes 0, 1, 2 and back to 0: the library starts at the first step
    // and is cleaned up at the last. A release without a matching use is ignored.
    if (lib_users++ == 0) {
      srt_startup();
      srt_setloglevel(2);  // critical messages only
    }
  } else if (lib_users > 0 && --lib_users == 0) {
    srt_cleanup();
  }
}

// Returns 0 when all given options were applied, -2 when part of the encryption set-up failed and
// -1 for other failures. Both callers carry on after -1 but give up on -2, so a stream meant to be
// encrypted is not sent in the clear.
int apply_srt_options(int s, const srt_url_options& o) {
  if (s == -1) {
    log_error("Error: Invalid SRT socket");
    return -1;
  }
  option_errors errors;
  bool secret_failed = false;
  if (!o.streamid.empty() && !set_string(s, SRTO_STREAMID, o.streamid, errors))
    log_error("Warning: Failed to set SRTO_STREAMID: %s", mask_srt_streamid(o.streamid).c_str());
  if (!o.passphrase.empty()) {
    // The value itself is never logged.
    if (!set_string(s, SRTO_PASSPHRASE, o.passphrase, errors)) {
      log_error("Warning: Failed to set SRTO_PASSPHRASE");
      secret_failed = true;
    } else {
      // -1 stands for "not given" here and in the options below; the key is then 16 bytes long.
      int keylen = o.pbkeylen == -1 ? 16 : o.pbkeylen;
      if (!set_number(s, SRTO_PBKEYLEN, keylen, errors)) {
        log_error("Warning: Failed to set SRTO_PBKEYLEN: %d", keylen);
        secret_failed = true;
      }
      // A peer without the pass phrase is refused at the handshake.
      if (!set_number(s, SRTO_ENFORCEDENCRYPTION, true, errors)) secret_failed = true;
    }
  }
  if (o.latency != -1 && !set_number(s, SRTO_LATENCY, o.latency, errors))
    log_error("Warning: Failed to set SRTO_LATENCY: %d", o.latency);
  if (o.maxbw != -1 && !set_number(s, SRTO_MAXBW, int64_t(o.maxbw), errors))
    log_error("Warning: Failed to set SRTO_MAXBW: %ld", long(o.maxbw));
  if (o.rcvbuf != -1 && !set_number(s, SRTO_RCVBUF, o.rcvbuf, errors))
    log_error("Warning: Failed to set SRTO_RCVBUF: %d", o.rcvbuf);
  if (o.sndbuf != -1 && !set_number(s, SRTO_SNDBUF, o.sndbuf, errors))
    log_error("Warning: Failed to set SRTO_SNDBUF: %d", o.sndbuf);
  if (o.ipttl != -1 && !set_number(s, SRTO_IPTTL, o.ipttl, errors))
    log_error("Warning: Failed to set SRTO_IPTTL: %d", o.ipttl);
  if (o.conntimeo != -1 && !set_number(s, SRTO_CONNTIMEO, o.conntimeo, errors))
    log_error("Warning: Failed to set SRTO_CONNTIMEO: %d", o.conntimeo);
  if (errors.count == 0) return 0;
  log_error("Error: Failed to apply some SRT options. Error count: %d", errors.count);
  log_error("First error: %s", errors.first.c_str());
  return secret_failed ? -2 : -1;
}

srt_muxer::srt_muxer() { srt_lib_use(true); }

srt_muxer::~srt_muxer() {
  // The sockets must be closed before this object gives up its hold on the library, which may
  // clean it up.
  close();
  srt_lib_use(false);
}

int srt_muxer::open(bool listener, int index, const char* url, int default_port) {
  if (!url) return -1;
  // Parsed and completed from the configuration before mutex_ is taken: the
  // configuration lock is never taken while an output's mutex is held.
  srt_url_options options;
  if (parse_srt_url(url, options) != 0) {
    log_error("Error: Failed to parse SRT URL: %s", mask_url_secrets(url).c_str());
    // An unreadable URL still ends the earlier session, whereas a null URL returns above and
    // leaves it running.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    close();
    index_ = index;
    return -1;
  }
  apply_srt_defaults(index, options);
  // close() locks mutex_ again on this thread, which is why the mutex has to be recursive.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  close();  // a second open never leaves the first socket or thread behind
  index_ = index;
  print_srt_url(url, options);
  // Set before listen() starts the accept thread, which reads it without a lock.
  expected_streamid_ = options.streamid;
  return listener ? listen(options, default_port) : connect_caller(options);
}

int srt_muxer::listen(srt_url_options o, int default_port) {
  if (o.port == -1) o.port = default_port;
  // Port 0 would make the system pick a random port that no client knows.
  if (o.port == 0 || o.port == -1) return -1;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  // SRT runs over UDP, hence the datagram type. AI_PASSIVE with no host gives the wildcard
  // address, so the listener is reached on every IPv4 interface.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(o.port);
  if (getaddrinfo(nullptr, service.c_str(), &hints, &res) != 0 || !res) {
    log_error("illegal port number or port is busy.");
    return -1;
  }
  int s = srt_create_socket();
  if (s == SRT_INVALID_SOCK) {
    freeaddrinfo(res);
    log_error("srt_create_socket error %s", srt_getlasterror_str());
    return -1;
  }
  set_live(s);
  // Options go on before the bind, and accepted sockets inherit them from the listener.
  if (apply_srt_options(s, o) == -2) {
    log_error("srt listener %d: pass phrase not applied, not listening", index_.load());
    srt_close(s);
    freeaddrinfo(res);
    return -1;
  }
  int bound = srt_bind(s, res->ai_addr, int(res->ai_addrlen));
  freeaddrinfo(res);
  if (bound == SRT_ERROR) {
    log_error("srt_bind error %s", srt_getlasterror_str());
    srt_close(s);
    return -1;
  }
  log_info("srt_server is ready at port: %d", o.port);
  if (srt_listen(s, listen_backlog) == SRT_ERROR) {
    log_error("srt_listen error%s", srt_getlasterror_str());
    srt_close(s);
    return -1;
  }
  // From here on a non-zero listener_socket_ tells send() to serve clients instead of a caller
  // connection.
  listener_socket_ = s;
  // Must be true before the thread starts, or its loop would end at the first test.
  accepting_ = true;
  // std::thread has no join with a time limit, so the promise lets close() wait for the end of the
  // loop for a limited time.
  std::promise<void> finished;
  accept_done_ = finished.get_future();
  try {
    // The socket is captured by value because close() sets listener_socket_ to 0 while the loop
    // may still be running.
    accept_thread_ = std::thread([this, s, finished = std::move(finished)]() mutable {
      accept_loop(s);
      finished.set_value();
    });
  } catch (const std::system_error&) {
    log_error("srt(%d) accept thread cannot start", index_.load());
    srt_close(s);
    listener_socket_ = 0;
    accepting_ = false;
    return -1;
  }
  return 0;
}

// Accept thread "srt_accept": takes only clients_mutex_.
void srt_muxer::accept_loop(int listener) {
  set_thread_name("srt_accept");
  while (accepting_) {
    sockaddr_storage peer{};
    int peer_len = int(sizeof peer);
    int s = srt_accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (s == SRT_INVALID_SOCK) {
      // close() clears accepting_ before it closes the listener, so the failure it causes here is
      // expected and not logged.
      if (accepting_) log_error("accept: %s, server:%d", srt_getlasterror_str(), listener);
      break;
    }
    // Without a stream id in the listener's URL, clients are admitted whatever id they present.
    if (!expected_streamid_.empty()) {
      char id[512] = {};
      int id_len = int(sizeof id);
      if (srt_getsockflag(s, SRTO_STREAMID, id, &id_len) == SRT_ERROR) {
        log_error("failed to get streamid: %s", srt_getlasterror_str());
        srt_close(s);
        continue;
      }
      // Built from the reported length, since an id that fills the buffer has no terminating zero.
      std::string presented(id, size_t(id_len > 0 ? id_len : 0));
      log_debug("srt streamid: %s", client_text_for_log(mask_srt_streamid(presented)).c_str());
      // A client with another id is closed before it reaches clients_, so it gets no data, and the
      // loop goes on to the next one.
      if (presented != expected_streamid_) {
        srt_close(s);
        continue;
      }
    }
    char host[1025] = {};
    char serv[32] = {};
    // Numeric output avoids a name lookup that could hold up the accept thread.
    getnameinfo(reinterpret_cast<sockaddr*>(&peer), socklen_t(peer_len), host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
    log_info("new connection: %s:%s", host, serv);
    std::lock_guard<std::recursive_mutex> lock(clients_mutex_);
    clients_.insert(s);
  }
  unregister_thread(false);
}

int srt_muxer::connect_caller(srt_url_options o) {
  if (o.host.empty() || o.port == -1) return -1;
  // srt_connect blocks while open() holds mutex_, so this also limits how long send() and close()
  // can be kept waiting.
  if (o.conntimeo == -1) o.conntimeo = caller_conntimeo_ms;
  int s = srt_create_socket();
  if (s == SRT_INVALID_SOCK) {
    log_error("srt_create_socket error %s", srt_getlasterror_str());
    return -1;
  }
  set_live(s);
  if (apply_srt_options(s, o) == -2) {
    log_error("srt push %d: pass phrase not applied, not connecting", index_.load());
    srt_close(s);
    return -1;
  }
  int idle = caller_peer_idle_ms;
  // Set before connecting: a server that stays silent for 3 s counts as lost, and sending to it
  // then fails.
  srt_setsockflag(s, SRTO_PEERIDLETIMEO, &idle, int(sizeof idle));

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(o.port);
  if (getaddrinfo(o.host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
    srt_close(s);
    log_error("incorrect server/peer address: %s:%d", o.host.c_str(), o.port);
    return -1;
  }
  int connected = srt_connect(s, res->ai_addr, int(res->ai_addrlen));
  freeaddrinfo(res);
  if (connected == SRT_ERROR) {
    log_error("connect: %s", srt_getlasterror_str());
    srt_close(s);
    return -1;
  }
  // Stored only after the connection stands, so send() takes 0 to mean that there is no session.
  caller_socket_ = s;
  caller_state_ = 0;
  log_info("srt push %s:%d ok", o.host.c_str(), o.port);
  return 0;
}

namespace {
// One chunk in messages of at most 1316 bytes; false at the first failure.
bool send_chunk(int s, const uint8_t* data, size_t len) {
  // Live mode limits the size of a message, so 3000 bytes go out as 1316, 1316 and 368. An empty
  // buffer sends nothing and counts as success.
  for (size_t off = 0; off < len; off += srt_max_message) {
    size_t n = std::min(srt_max_message, len - off);
    if (srt_sendmsg(s, reinterpret_cast<const char*>(data + off), int(n), message_ttl_ms, 0) == SRT_ERROR)
      return false;
  }
  return true;
}
}  // namespace

int srt_muxer::send(const uint8_t* data, size_t len) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The result is 0 when the data was handed over, -1 when a send failed and -2 when no session is
  // open. A failed caller socket stays in place until close() or the next open().
  if (listener_socket_ == 0) {
    if (caller_socket_ == 0) return -2;
    if (!send_chunk(caller_socket_, data, len)) {
      log_error("srt_sendmsg failed!");
      caller_state_ = -1;
      return -1;
    }
    return 0;
  }
  if (!accepting_) return -2;
  std::set<int> clients;
  {
    std::lock_guard<std::recursive_mutex> clients_lock(clients_mutex_);
    // Copied so that the accept thread need not wait during the sends, and so that drop_client()
    // can erase from clients_ without upsetting the loop below.
    clients = clients_;
  }
  for (int s : clients) {
    // Only sockets that have ended are dropped; one in a passing state, such as still connecting,
    // stays in the set and misses this data.
    SRT_SOCKSTATUS state = srt_getsockstate(s);
    if (state == SRTS_CONNECTED) {
      if (!send_chunk(s, data, len)) {
        log_error("srt_sendmsg failed!");
        caller_state_ = -1;
        return -1;
      }
    } else if (state == SRTS_BROKEN || state == SRTS_CLOSED || state == SRTS_NONEXIST) {
      drop_client(s);
    }
  }
  return 0;
}

void srt_muxer::drop_client(int s) {
  srt_close(s);
  std::lock_guard<std::recursive_mutex> lock(clients_mutex_);
  clients_.erase(s);
}

void srt_muxer::close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Swapping in 0 lets a repeated close() skip this block.
  int listener = listener_socket_.exchange(0);
  if (listener != 0) {
    // Cleared before srt_close, so that the accept loop can tell a stop from an error.
    accepting_ = false;
    srt_close(listener);  // the pending srt_accept fails and the loop ends
    if (accept_thread_.joinable()) {
      if (accept_done_.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
        accept_thread_.join();
      } else {
        log_error("srt(%d) thread is running", index_.load());
        // A std::thread that is still joinable ends the program when it is destroyed or assigned
        // to, so it has to be detached if it cannot be joined in time.
        accept_thread_.detach();
      }
    }
    // Done after the join, when the accept thread can add no further client. clients_mutex_ is not
    // held during the wait, because the thread may need it to finish.
    std::lock_guard<std::recursive_mutex> clients_lock(clients_mutex_);
    for (int s : clients_) srt_close(s);
    clients_.clear();
    accepting_ = false;
  }
  if (caller_socket_ != 0) {
    srt_close(caller_socket_);
    caller_socket_ = 0;
    caller_state_ = -1;
  }
}

size_t srt_muxer::client_count() const {
  // Counts accepted sockets, including those that have broken since and that send() has not yet
  // dropped.
  std::lock_guard<std::recursive_mutex> lock(clients_mutex_);
  return clients_.size();
}
