// Request flow of one web connection: buffer, parse, login, dispatch, reply.
#include "servers/web/http_session.h"

#include "core/config/config.h"
#include "core/file_util.h"
#include "core/log.h"
#include "servers/net/client_events.h"
#include "servers/net/line_ends.h"
#include "servers/net/tcp_service.h"
#include "servers/onvif/onvif_access.h"
#include "servers/web/http_auth.h"
#include "servers/web/request_login.h"
#include "servers/web/setter_guard.h"
#include "servers/web/static_files.h"
#include "servers/web/upload_progress.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

constexpr std::string_view not_found_reply =
    "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n";
constexpr std::string_view forbidden_reply =
    "HTTP/1.1 403 Forbidden\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n";
constexpr std::string_view method_not_allowed_reply =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\n"
    "Content-Type: */*\r\n\r\n";
constexpr std::string_view unsupported_type_reply =
    "HTTP/1.1 415 Unsupported Media Type\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n";
constexpr std::string_view progress_header =
    "HTTP/1.1 200 OK\r\nContent-Length: 16384\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
constexpr uint32_t progress_body_size = 16384;

std::string reply_header(size_t length, std::string_view type) {
  constexpr std::string_view before_length = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: ";
  constexpr std::string_view before_type = "\r\nContent-Type: ";
  constexpr std::string_view after_type = "\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  char digits[24];
  std::string_view number(digits, size_t(std::to_chars(digits, digits + sizeof digits, length).ptr - digits));
  // Built in one block: every reply of a route has one.
  std::string h;
  h.reserve(before_length.size() + number.size() + before_type.size() + type.size() + after_type.size());
  h.append(before_length).append(number).append(before_type).append(type).append(after_type);
  return h;
}

}  // namespace

http_session::http_session(uint64_t conn_id, route_handler handler, tcp_service* service, int listen_port)
    : conn_id_(conn_id), handler_(std::move(handler)), service_(service), listen_port_(listen_port) {}

void http_session::send(std::string_view a, std::string_view b) {
  service_->send_pieces(conn_id_, a.data(), a.size(), b.data(), b.size());
}

void http_session::answer_and_close(std::string_view answer) {
  service_->send_pieces_and_linger(conn_id_, answer.data(), answer.size());
  state_ = state::closing;
  input_.clear();
  input_.shrink_to_fit();
  unproven_body_.release();
}

void http_session::refuse(const char* status_line, std::string_view text, std::string_view headers) {
  std::string reply = std::string("HTTP/1.1 ") + status_line + "\r\n" + std::string(headers) +
                      "Content-Length: " + std::to_string(text.size()) +
                      (text.empty() ? "\r\nContent-Type: */*" : "\r\nContent-Type: text/plain; charset=utf-8") +
                      "\r\nConnection: close\r\n\r\n" + std::string(text);
  count_client_event(std::string("web requests refused: ") + status_line);
  answer_and_close(reply);
}

void http_session::on_data(uint32_t conn_id, const varn::shared_buffer& chunk) {
  if (state_ == state::closing) return;  // what still arrives is dropped
  input_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  if (state_ == state::queued) state_ = state::head;  // its turn has come
  if (state_ == state::between_requests) begin_request();
  taken_ = false;
  // While a media reply goes on, what the client sends waits untouched.
  if (state_ != state::streaming) take_requests(conn_id, chunk);
  settle_phase();
}

void http_session::begin_request() {
  input_.erase(0, line_ends_before_request(input_));
  head_searched_ = 0;
  state_ = input_.empty() ? state::between_requests : state::head;
}

conn_phase http_session::phase_of(state s) {
  switch (s) {
    case state::between_requests:
    case state::closing:
      return conn_phase::idle;
    case state::streaming:
      // A media reply goes on whatever its pauses and whatever its client sends.
      return conn_phase::streaming;
    case state::upload:
    case state::body_with_login:
      // A body whose head proved the login streams in under the idle limit.
      return conn_phase::login_body;
    case state::head:
      return conn_phase::head;
    case state::queued:
      // The box holds it back for the other connections' turn: its own work.
      return conn_phase::queued;
    case state::body_without_login:
      return conn_phase::body;
  }
  return conn_phase::idle;
}

void http_session::settle_phase() {
  bool open = state_ != state::closing && !input_.empty();
  // Requests left for their turn or behind replies the client has not
  // taken, and what comes while a media reply goes on, count against what
  // the connection reads ahead; whether a request is in progress is the
  // phase's to say, not what is held.
  size_t held = open && (state_ == state::queued || state_ == state::streaming || service_->backlogged(conn_id_))
                    ? input_.size()
                    : 0;
  if (held != held_told_) {
    held_told_ = held;
    service_->hold_input(uint32_t(conn_id_), held);
  }
  if (taken_) service_->request_taken(uint32_t(conn_id_));
  // Only this session moves the connection's phase (the web has no wait
  // that another thread ends): the phase it is in already needs no call.
  conn_phase phase = phase_of(state_);
  if (phase == phase_told_) return;
  phase_told_ = phase;
  service_->set_phase(uint32_t(conn_id_), phase);
}

bool http_session::admit_newcomer() {
  if (place_ != place_state::undecided) return true;
  std::string_view head;
  if (!take_head_only(head)) return false;
  append_query_pairs(url_, params_);
  bool login = head_proves_login();
  if (!login && login_may_come_in_body()) {
    // Its place waits among the unfinished heads, within the request's
    // deadline, until the body has told whether it proves the login.
    place_ = place_state::after_body;
    params_.clear();
    return true;
  }
  place_ = login ? place_state::logged_in : place_state::anonymous;
  if (service_->decide(uint32_t(conn_id_), login)) {
    params_.clear();  // the whole request's parameters are read with it
    return true;
  }
  refuse_for_room(login, head);
  return false;
}

bool http_session::admit_by_body() {
  if (place_ != place_state::after_body) return true;
  bool login = proves_login();
  place_ = login ? place_state::logged_in : place_state::anonymous;
  if (service_->decide(uint32_t(conn_id_), login)) return true;
  refuse_for_room(login, head_view());
  return false;
}

bool http_session::login_may_come_in_body() const {
  // An ONVIF client logs in with a token in its SOAP body; a small body is
  // read before its place is decided.
  if (method_ != "POST" || in_upload() || head_.content_length == 0 ||
      head_.content_length > max_body_before_login)
    return false;
  for (const onvif_route& r : onvif_routes())
    if (path_ == r.path) return true;
  return false;
}

void http_session::refuse_for_room(bool login, std::string_view head) {
  // One that needs the login and brought none still learns how to log in.
  login_rule rule;
  if (!login) rule = request_login_rule(path_, head, params_);
  if (rule.needs_login) {
    if (proof_) tell_refused_token(*proof_);
    refuse_login(rule, true);
    return;
  }
  refuse("503 Service Unavailable", {}, "Retry-After: 5\r\n");
}

void http_session::refuse_login(const login_rule& rule, bool then_close) {
  if (!rule.answer_in_soap) {
    send_challenge(then_close);
    return;
  }
  std::string fault = onvif_not_authorized_reply(head_only());
  if (!then_close) {
    send(fault);
    return;
  }
  // The client must know to ask again on a new connection.
  size_t end = fault.find("\r\n\r\n");
  if (end != std::string::npos) fault.insert(end + 2, "Connection: close\r\n");
  answer_and_close(fault);
}

void http_session::take_requests(uint32_t conn_id, const varn::shared_buffer& chunk) {
  while (take_next_request(chunk)) {
    answer_request(conn_id, chunk);
    if (state_ != state::head) return;
    // One request per turn: what else the client pipelined waits until the
    // other connections have had theirs.
    if (service_->take_up_later(uint32_t(conn_id_))) {
      state_ = state::queued;
      return;
    }
  }
}

bool http_session::take_next_request(const varn::shared_buffer& chunk) {
  for (;;) {
    if (in_upload()) {
      if (!admit_newcomer() || !admit_upload()) return false;
      receive_upload(chunk);
      // A request sent right behind the whole upload is taken up now.
      if (state_ != state::head) return false;
      continue;
    }
    if (state_ != state::head && state_ != state::body_with_login && state_ != state::body_without_login)
      return false;
    // Replies the client has not taken yet are over the limit: the requests
    // left in input wait for the empty data event that follows the drain.
    if (service_->backlogged(conn_id_)) return false;
    if (!find_head()) return false;
    if (!parse_request_head(input_, head_)) {
      take_body_part(chunk);
      return false;
    }
    if (!head_within_bounds()) return false;
    if (in_upload()) continue;
    if (!admit_newcomer()) return false;
    // The request is exactly its head and announced body; what follows is the
    // next request's and never read as part of this one.
    std::string_view request(input_.data(), size_t(head_.header_length + head_.content_length));
    if (!parse_request_params(request, method_, path_, params_, &url_)) {
      // A head that can never be parsed would block the connection for good.
      refuse("400 Bad Request");
      return false;
    }
    path_ = erase_parent_refs(path_);
    return admit_by_body();
  }
}

bool http_session::find_head() {
  if (head_.header_length != 0) return true;
  // Only what came since the last search can end the head.
  size_t end = find_head_end(input_, head_searched_);
  head_searched_ = input_.size();
  if (end == std::string::npos) {
    if (input_.size() > max_request_head) refuse("431 Request Header Fields Too Large");
    return false;
  }
  crlf_line_ends(input_);
  return true;
}

void http_session::take_body_part(const varn::shared_buffer& chunk) {
  if (head_.header_length > max_request_head)
    refuse("431 Request Header Fields Too Large");
  else if (head_.header_length != 0 && head_.content_length > max_request_body && !in_upload())
    refuse("413 Payload Too Large");
  else if (head_.header_length != 0 && admit_newcomer()) {
    if (in_upload())
      admit_upload();  // the login is settled as soon as the head is in
    else if (admit_body(chunk))
      hold_body(chunk);
  }
}

bool http_session::head_within_bounds() {
  if (head_.header_length > max_request_head) {
    refuse("431 Request Header Fields Too Large");
    return false;
  }
  if (head_.chunked) {
    // A body without a length cannot be told apart from the next request.
    refuse("411 Length Required");
    return false;
  }
  if (head_.malformed) {
    // Where it ends is not sure: nothing behind it on the connection is read.
    refuse("400 Bad Request");
    return false;
  }
  if (!in_upload() && head_.content_length > max_request_body) {
    refuse("413 Payload Too Large");
    return false;
  }
  return true;
}

void http_session::answer_request(uint32_t conn_id, const varn::shared_buffer& chunk) {
  std::string_view head = head_view();
  bool answered = true;
  bool streaming = false;
  // What the request must show first: the login, how it must arrive, and
  // that no page of another site sent it.
  login_rule rule = request_login_rule(path_, head, params_);
  if (rule.soap_post_only && !soap_post(head)) {
    count_client_event("web changes refused: not sent as a SOAP POST");
    send(method_ == "POST" ? unsupported_type_reply : method_not_allowed_reply);
  } else if (rule.needs_login && !proves_needed_login()) {
    refuse_login(rule, false);
  } else if (rule.guarded && cross_site_request(head)) {
    count_client_event("web changes refused: sent from another site");
    send(cross_site_refusal(head_only()));
  } else {
    answered = false;
  }
  if (!answered) {
    http_reply reply;
    if (head_flag_) *head_flag_ = head_only();
    bool handled = handler_(path_, params_, reply, user_, password_, uint64_t(conn_id), listen_port_,
                            chunk.local_address);
    if (head_flag_) *head_flag_ = false;
    if (handled) {
      if (reply.type != "octet")
        send(reply_header(reply.body.size(), reply.type), head_only() ? std::string_view() : reply.body);
      streaming = reply.type == "octet" && reply.streaming && !head_only();
    } else {
      send_file(path_);
    }
  }
  if (streaming) {
    // The reply goes on until the connection ends: nothing after this
    // request is taken up.
    consume_request();
    state_ = state::streaming;
    return;
  }
  if (head_.closes) {
    close_after_reply();
    return;
  }
  consume_request();
}

// The request as its head alone tells it (method, URL, path), with no
// parameters yet: what is decided before the body is read.
bool http_session::take_head_only(std::string_view& head) {
  head = head_view();
  request_line line;
  if (!match_request_line(head, line)) {
    refuse("400 Bad Request");
    return false;
  }
  method_ = line.method;
  url_ = line.url;
  path_ = erase_parent_refs(std::string_view(url_).substr(0, url_.find('?')));
  params_.clear();
  return true;
}

bool http_session::admit_upload() {
  if (state_ == state::upload) return true;
  if (state_ == state::closing) return false;
  // Decided from the head alone, before any of the body is handed on.
  std::string_view head;
  if (!take_head_only(head)) return false;
  append_query_pairs(url_, params_);
  // Whatever its path and whatever http_no_auth says, an upload needs the
  // login and must come from the box's own pages, and a body larger than any
  // upload may be is refused before it is read.
  if (!proves_login()) {
    progress_refuse(head_.upload_id, upload_login);
    send_challenge(true);
    return false;
  }
  if (cross_site_request(head)) {
    progress_refuse(head_.upload_id, upload_login);
    refuse("403 Forbidden", cross_site_refusal_text);
    return false;
  }
  if (head_.content_length > max_upload_body) {
    progress_refuse(head_.upload_id, upload_no_space);
    refuse("413 Payload Too Large");
    return false;
  }
  state_ = state::upload;
  continue_if_expected();
  // From here on the upload's progress is its own: it takes the id.
  if (head_.content_length > 0) upload_progress_ = progress_begin(head_.upload_id);
  return true;
}

bool http_session::admit_body(const varn::shared_buffer& chunk) {
  if (state_ != state::head || head_.content_length == 0) return true;
  // A body's parameters are not in yet: only the head can prove the login.
  std::string_view head;
  if (!take_head_only(head)) return false;
  append_query_pairs(url_, params_);
  bool by_login = head_proves_login();
  if (!by_login && head_.content_length > max_body_before_login) {
    count_client_event("web bodies not read: too large without a login in their head");
    login_rule rule = request_login_rule(path_, head, params_);
    if (rule.needs_login)
      refuse_login(rule, true);
    else
      refuse("413 Payload Too Large");
    return false;
  }
  // A client waiting to be told to send its body is told only when the
  // body would fit now; otherwise it learns at once when to come back.
  if (!by_login && head_.expects_continue && !unproven_body_.would_fit(chunk.peer_address, chunk.local_address, head_.content_length)) {
    refuse_body_for_budget();
    return false;
  }
  continue_if_expected();
  // A body whose head proves the login is taken whole; one without grows
  // with what arrives, and only that is held.
  if (by_login) input_.reserve(size_t(head_.header_length + head_.content_length));
  state_ = by_login ? state::body_with_login : state::body_without_login;
  return true;
}

bool http_session::hold_body(const varn::shared_buffer& chunk) {
  if (state_ != state::body_without_login) return true;
  uint64_t arrived = input_.size() - head_.header_length;
  if (unproven_body_.hold(chunk.peer_address, chunk.local_address, arrived)) return true;
  refuse_body_for_budget();
  return false;
}

void http_session::refuse_body_for_budget() {
  count_client_event("web bodies refused: bodies without a login hold their budget");
  refuse("503 Service Unavailable", {}, "Retry-After: 5\r\n");
}

void http_session::continue_if_expected() {
  if (head_.expects_continue && input_.size() == head_.header_length) send("HTTP/1.1 100 Continue\r\n\r\n");
}

void http_session::close_after_reply() { answer_and_close({}); }

void http_session::send_challenge(bool then_close) {
  std::string challenge = digest_challenge(proof_ && proof_->stale);
  if (!then_close) {
    send(challenge);
    return;
  }
  // The client must know to ask again on a new connection.
  size_t at = challenge.find("\r\nConnection: keep-alive\r\n");
  if (at != std::string::npos) challenge.replace(at, 26, "\r\nConnection: close\r\n");
  answer_and_close(challenge);
}

void http_session::consume_request() {
  uint64_t total = head_.header_length + head_.content_length;
  if (total >= input_.size())
    input_.clear();
  else
    input_.erase(0, size_t(total));
  params_.clear();
  head_ = request_head{};
  progress_count_ = 0;
  method_.clear();
  url_.clear();
  path_.clear();
  proof_.reset();
  unproven_body_.release();
  taken_ = true;
  // A large body's room goes with it; what follows fits a new block.
  if (input_.capacity() > 2 * max_request_head) std::string(input_).swap(input_);
  if (state_ != state::closing) begin_request();
}

bool http_session::proves_login() {
  if (!proof_) proof_.emplace();
  prove_whole_login(*proof_, method_, url_, path_, head_view(), params_);
  take_proof();
  return proof_->proved;
}

bool http_session::proves_needed_login() {
  bool proved = proves_login();
  tell_refused_token(*proof_);
  return proved;
}

bool http_session::head_proves_login() {
  // Only the query's parameters are in: a proof in the body is judged later,
  // and the head's are not judged again.
  if (!proof_) proof_.emplace();
  prove_head_login(*proof_, method_, url_, head_view(), params_);
  take_proof();
  return proof_->proved;
}

std::string_view http_session::head_view() const {
  return std::string_view(input_.data(), std::min(input_.size(), size_t(head_.header_length)));
}

void http_session::take_proof() {
  if (proof_->header_read) {
    user_ = proof_->user;
    password_ = proof_->password;
  }
  // Proved since the connection was let in without the login: from now on
  // it is never ended to make room, while its body or upload still comes
  // and however long its answer takes. (A first request's place is settled
  // by its admission.)
  if (proof_->proved && place_ == place_state::anonymous) {
    place_ = place_state::logged_in;
    service_->decide(uint32_t(conn_id_), true);
  }
}

bool http_session::check_authorization() { return proves_login(); }

void http_session::send_file(const std::string& path) {
  static_file file = resolve_static_file(path);
  if (file.status == 403) {
    count_client_event("web file paths refused");
    send(forbidden_reply);
    return;
  }
  if (file.status != 200) {
    count_client_event("web files not found");
    send(not_found_reply);
    return;
  }
  // Settings copies, keys and logs go only to a request that proves the
  // login, whatever the login switches say.
  if (file.needs_login && !proves_login()) {
    send_challenge();
    return;
  }
  log_info("send file %s", url_for_log(file.name).c_str());
  std::string content = read_static_file(file);
  send(reply_header(content.size(), content_type_for(file.name)), head_only() ? std::string_view() : content);
}

void http_session::write_progress(bool done) {
  if (progress_count_ == 0) send(progress_header);
  if (!done && progress_body_size - progress_count_ <= 31) return;
  if (progress_count_ < progress_body_size) {
    send(".");
    ++progress_count_;
  }
  if (done) {
    std::string rest(progress_body_size - progress_count_, '.');
    if (!rest.empty()) send(rest);
    progress_count_ = progress_body_size;
  }
}
