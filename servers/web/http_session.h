// One web connection's request state: buffering, login, dispatch, replies.
//
// Every call runs on the web server's dispatcher thread; replies are only
// queued on the connection, whose own thread writes them.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/buffer.h"
#include "servers/net/body_budget.h"
#include "servers/net/tcp_service.h"
#include "servers/web/http_parse.h"
#include "servers/web/request_login.h"
#include "servers/web/upload_progress.h"

// What a route answers: content type and body. The type "octet" means the
// handler has already written its own reply on the connection; streaming
// says that reply goes on until the connection ends (a media stream).
struct http_reply {
  std::string type;
  std::string body;
  bool streaming = false;
};

// path, params, reply, user, password, conn_id, listen port, local address.
using route_handler = std::function<bool(const std::string&, http_params, http_reply&, const std::string&,
                                         const std::string&, uint64_t, int, const std::string&)>;

// Bounds on what a client may make the server buffer (the head's in
// http_parse.h). Uploads stream through their receiver and are bounded there.
constexpr uint64_t max_request_body = 1024 * 1024;
// A larger body is taken in only when the head proves the login, whatever
// the route: otherwise a request that needs the login is challenged, any
// other refused, and closed before its body is read. A body up to this size
// from a client whose head proves no login counts against the budget of
// body_budget.h, as it arrives, while it is held.
constexpr uint64_t max_body_before_login = 64 * 1024;
// The largest upload body taken in; a larger one is refused from its head.
constexpr uint64_t max_upload_body = 64ull * 1024 * 1024;

class http_session {
 public:
  http_session(uint64_t conn_id, route_handler handler, tcp_service* service, int listen_port);
  // An upload whose body never came whole is reported as failed.
  ~http_session();

  void on_data(uint32_t conn_id, const varn::shared_buffer& chunk);
  // Serves the file for the path, the not-found or the refusal reply.
  void send_file(const std::string& path);
  // The growing progress reply of an upload.
  void write_progress(bool done);
  // True when the request proves the login, whatever http_no_auth says (an
  // upload's check); may set user and password.
  bool check_authorization();
  // Upload body handling: data of a multipart/form-data request.
  void receive_upload(const varn::shared_buffer& chunk);
  // Checks the complete upload request and starts its writer: 0 or a
  // negative upload_result code.
  int store_upload();

  // Raised while a HEAD request is dispatched (the service's flag).
  void set_head_flag(bool* flag) { head_flag_ = flag; }

  const std::string& user() const { return user_; }
  bool closed() const { return state_ == state::closing; }

 private:
  // A HEAD request: the reply is the head that GET would get, without a body.
  bool head_only() const { return method_ == "HEAD"; }
  bool in_upload() const { return head_.content_type == "multipart/form-data" && !head_.boundary.empty(); }

  // The requests of what has come in, as far as they are whole, one per
  // turn of the connection.
  void take_requests(uint32_t conn_id, const varn::shared_buffer& chunk);
  // True when a whole request (head and body) is at the front of input and
  // admitted, with its method, URL, path and parameters; false while more of
  // it is due, while an upload's body goes to its receiver, or once the
  // connection is refused.
  bool take_next_request(const varn::shared_buffer& chunk);
  // The head's end, searched only in what came since the last search; false
  // while it has not come (refused once it passes its bound).
  bool find_head();
  // A whole head whose body is still coming: its login and place are
  // settled from the head, and what of the body has arrived is held.
  void take_body_part(const varn::shared_buffer& chunk);
  // The bounds a whole head must keep; false when it is refused.
  bool head_within_bounds();
  // Answers the request at the front of input (the login it must show
  // first, then its route, its file or its refusal) and consumes it, or
  // starts its stream, or closes after it.
  void answer_request(uint32_t conn_id, const varn::shared_buffer& chunk);

  // Login for an upload, from its head; false (challenged and closed) when
  // it fails. Runs before the receiver sees any of the body.
  bool admit_upload();
  // Admission of a body still to come, decided from the head: false when
  // it is refused (challenged, 413 or 503) and the connection closes. A
  // body the head proves the login for is made room for at once.
  bool admit_body(const varn::shared_buffer& chunk);
  // The part of an admitted body that has arrived, held against the budget
  // of bodies without a login: false when it is refused (503) and closed.
  bool hold_body(const varn::shared_buffer& chunk);
  void refuse_body_for_budget();
  // "100 Continue" to a client that waits for it before sending the body
  // the server is about to take.
  void continue_if_expected();
  bool take_head_only(std::string_view& head);
  // The first request head is in: the connection's place is decided from
  // whether it proves the login, or, for a small POST to an ONVIF route
  // whose head proves none, once its body is in (admit_by_body). False when
  // there is no place for it: refused and closed (refuse_for_room).
  bool admit_newcomer();
  // The whole first request of a connection whose place waited for its
  // body is in: decided from whether it proves the login (a UsernameToken).
  bool admit_by_body();
  // A small POST to an ONVIF route: its body may carry the login.
  bool login_may_come_in_body() const;
  // No place for the connection: a login proved hears 503 and when to come
  // back, a request that needs the login and brought none hears what it
  // would hear with room (refuse_login), any other hears 503; then it closes.
  void refuse_for_room(bool login, std::string_view head);
  // A request that needs the login and did not prove it: the SOAP fault
  // for an ONVIF client the login switches let in without the web login,
  // else the challenge; then_close: the connection ends once it is written.
  void refuse_login(const login_rule& rule, bool then_close);
  // CRs and LFs before a request line are skipped; a request begins with
  // the first other byte.
  void begin_request();
  // Tells the connection its phase, the input held for later and whether a
  // request was taken, once the data is taken up.
  void settle_phase();
  // The answer is out: the connection ends once it is written.
  void close_after_reply();
  // Queues the answer and ends the connection once it is written: what
  // still arrives is dropped, and what the request held is given back now.
  void answer_and_close(std::string_view answer);
  // The "user"/"pass" parameters, the Authorization header and an ONVIF
  // body's UsernameToken, compared with the configured login whatever
  // http_no_auth says. Each proof is judged once per request: a Digest
  // header counts as used once it has been checked.
  bool proves_login();
  // proves_login for a request that needs the login: what its token's
  // refusal says of the client's clock or a replay is told too.
  bool proves_needed_login();
  // The login as the head alone proves it (query and Authorization header),
  // judged once: the body's proofs are judged with the whole request.
  bool head_proves_login();
  std::string_view head_view() const;
  // What the proof just judged brings: the user and password of the
  // Authorization header, for the routes, and, once it is good, the
  // connection's place logged in.
  void take_proof();
  void send(std::string_view a, std::string_view b = {});
  // Refuses the connection with a status line (a text/plain body saying why,
  // and further header lines, when given) and closes it after sending.
  void refuse(const char* status_line, std::string_view text = {}, std::string_view headers = {});
  void consume_request();
  void send_challenge(bool then_close = false);

  uint64_t conn_id_;
  std::string input_;
  std::string method_;
  std::string url_;  // the request target as sent; Digest checks it
  std::string path_;
  http_params params_;
  request_head head_;
  route_handler handler_;
  std::string user_;
  std::string password_;
  uint32_t progress_count_ = 0;
  tcp_service* service_;
  int listen_port_;
  bool* head_flag_ = nullptr;
  // Where the connection stands: the one state its phase is read from.
  enum class state {
    between_requests,    // nothing of a request has come since the last one was taken up
    head,                // a request head is coming, or waits whole while replies drain
    queued,              // what the client pipelined waits for its turn behind other connections
    body_with_login,     // the body of a request whose head proved the login: held to the
                         // idle limit between reads, not to the request's deadline
    body_without_login,  // the body of a request whose head proved none: held against the
                         // budget of body_budget.h as it arrives, within the request's deadline
    upload,              // an upload's body, passed to its receiver as it arrives
    streaming,           // a media reply goes on until the connection ends: what the client
                         // sends meanwhile waits, within the input limit, and starts no clock
    closing,             // refused or answered for good: what still arrives is dropped
  };
  static conn_phase phase_of(state s);
  state state_ = state::between_requests;
  // Where the head of the current request was searched for its end up to.
  size_t head_searched_ = 0;
  // What the current request proves of the login, as far as it is judged;
  // none before its first proof is judged.
  std::optional<login_proof> proof_;
  progress_ticket upload_progress_;  // of the upload being received
  unproven_body_share unproven_body_;  // what the body coming without a login holds
  // The connection's place: not settled yet, to be settled once the first
  // request's body is in, or settled with or without the login proved.
  enum class place_state { undecided, after_body, anonymous, logged_in };
  place_state place_ = place_state::undecided;
  bool taken_ = false;  // a request was taken from the data now taken up
  // What the connection was last told: its phase (none yet) and the input
  // held for later.
  std::optional<conn_phase> phase_told_;
  size_t held_told_ = 0;
};
