// One RTSP connection: cuts its bytes into requests and answers them.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/buffer.h"
#include "servers/net/body_budget.h"
#include "servers/rtsp/rtsp_login.h"
#include "servers/rtsp/rtsp_settings.h"
#include "servers/rtsp/rtsp_request.h"
#include "servers/rtsp/sdp_store.h"

class tcp_service;
class rtsp_session_table;
class rtsp_multicast_table;

// What a connection's handlers reach; all outlive the user.
struct rtsp_context {
  tcp_service* service = nullptr;
  rtsp_config_source* config = nullptr;
  rtsp_login* login = nullptr;
  rtsp_session_table* sessions = nullptr;
  rtsp_multicast_table* multicast = nullptr;
};

// Used on the server's dispatcher thread only.
class rtsp_user {
 public:
  rtsp_user(const rtsp_context& context, uint32_t conn_id, int udp_base_port);

  void on_data(const varn::shared_buffer& chunk);
  // The connection is gone: gives back a multicast reference it still holds.
  void on_close();

  int stream() const { return stream_; }
  int transport() const { return transport_; }

  // True, once, when a session is set up on the connection and its client
  // has sent no request, keep-alive or interleaved RTCP (line ends count for
  // nothing) for longer than the timeout SETUP announced; the caller then
  // closes the connection. Any thread.
  bool expire_session(int64_t now_ms);
  // The client spoke outside the connection (an RTCP report to the server's
  // UDP ports): as good a sign of life as a request. Any thread.
  void heard(int64_t now_ms) { last_heard_ms_.store(now_ms); }
  // A DESCRIBE that came before its stream had a description waits for it:
  // answered with the description once it has its media, or with 503 and
  // Retry-After once the wait is over. The server's sweep calls this a few
  // times a second. Any thread.
  void answer_waiting_describe(int64_t now_ms);

 private:
  struct request;
  using handler = void (rtsp_user::*)(const request&);
  struct method_entry {
    std::string_view name;
    handler run;
    bool needs_login;  // checked when the stream login is on
  };
  static const method_entry methods_[];

  void dispatch(const std::string& text, const std::string& peer_address);
  // Tells the service the phase the connection's state leads to. Under
  // state_lock_, so that the dispatcher and the sweep never tell phases of
  // two different states.
  void settle_phase();
  enum class admission { admitted, challenged, refused };
  // A request came while the connection's place is not yet decided: it is
  // decided from whether the request proves the stream login. When there is
  // none for it, the request is challenged while the stream login is on (the
  // connection stays undecided), else refused with 503 and closed.
  admission admit_newcomer(const std::string& text);
  void on_options(const request& r);
  void on_describe(const request& r);
  void on_setup(const request& r);
  void on_play(const request& r);
  void on_parameter(const request& r);
  void on_teardown(const request& r);

  // True when the request proves the stream login; otherwise the 401 reply
  // with the challenge has been sent.
  bool logged_in(const request& r);
  // 503 to a request whose body waiting for the rest would pass the body
  // budget; the connection closes once it is written.
  void refuse_body();
  // 400 to a head whose framing is not sure; the connection closes once it
  // is written.
  void refuse_head();
  void reply(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void send(std::string_view head, std::string_view body = {});
  std::string session_id(const request& r);
  static std::string with_timeout(const std::string& session, int timeout_s);
  // Answers a DESCRIBE with the stream's description and keeps what it told.
  void send_description(const std::string& cseq, const std::string& url, int stream, const rtsp_settings& settings);

  // The DESCRIBE that waits for its stream's description; stream -1: none.
  struct waiting_describe {
    std::string cseq;
    std::string url;
    int stream = -1;
    int64_t until_ms = 0;
  };
  // Where the connection's session stands.
  enum class session_state {
    none,       // none set up, or torn down
    set_up,     // set up, not playing yet
    playing,    // playing over UDP or multicast: the connection only carries requests
    streaming,  // playing interleaved: the connection carries the media, until the session ends
  };
  // Guards the connection's state: the sweep answers a waiting DESCRIBE on
  // its own thread.
  std::mutex state_lock_;
  waiting_describe waiting_;
  session_state session_ = session_state::none;
  bool begun_ = false;  // a request or interleaved frame has begun to arrive
  bool queued_ = false;  // requests it pipelined wait for their turn (take_up_later)
  // What the last description sent told of each track, and when it was
  // taken.
  described_kinds told_;
  int64_t told_us_ = 0;

  rtsp_context context_;
  std::string input_;
  rtsp_framing framing_;
  unproven_body_share body_;  // what a request's body waiting for the rest holds
  uint32_t conn_id_;
  int udp_base_port_;
  int stream_ = -1;
  int video_[2] = {-1, -1};
  int audio_[2] = {-1, -1};
  int transport_ = -1;
  int multicast_stream_ = -1;  // stream on which this connection holds a multicast reference
  bool decided_ = false;  // the connection's place is settled
  bool login_told_ = false;  // the service knows the connection proved the login
  bool refused_ = false;  // no place for it, or its body refused: the refusal is queued
  // The verdict on the login of the request just admitted, handed to its
  // dispatch: a Digest answer is good once, so it is judged only once.
  std::optional<rtsp_login::verdict> admitted_login_;
  // Read by the server's session sweep on its own thread.
  std::atomic<int64_t> last_heard_ms_;
  std::atomic<int> session_timeout_s_{0};  // 0: no session set up
};
