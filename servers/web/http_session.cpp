// Request flow of one web connection: buffer, parse, login, dispatch, reply.
#include "servers/web/http_session.h"

#include "core/config/config.h"
#include "core/file_util.h"
#include "core/log.h"
#include "servers/net/tcp_service.h"
#include "servers/web/http_auth.h"
#include "servers/web/static_files.h"

#include <algorithm>

namespace {

constexpr std::string_view not_found_reply =
    "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n";
constexpr std::string_view forbidden_reply =
    "HTTP/1.1 403 Forbidden\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n";
constexpr std::string_view progress_header =
    "HTTP/1.1 200 OK\r\nContent-Length: 16384\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
constexpr uint32_t progress_body_size = 16384;

std::string reply_header(size_t length, std::string_view type) {
  std::string h = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: ";
  h += std::to_string(length);
  h += "\r\nContent-Type: ";
  h += type;
  h += "\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  return h;
}

}  // namespace

http_session::http_session(uint64_t conn_id, route_handler handler, tcp_service* service, int listen_port)
    : conn_id_(conn_id), handler_(std::move(handler)), service_(service), listen_port_(listen_port) {}

void http_session::send(std::string_view a, std::string_view b) {
  service_->send_pieces(conn_id_, a.data(), a.size(), b.data(), b.size());
}

void http_session::refuse(const char* status_line) {
  std::string reply = std::string("HTTP/1.1 ") + status_line +
                      "\r\nContent-Length: 0\r\nContent-Type: */*\r\nConnection: close\r\n\r\n";
  service_->send_pieces_and_linger(conn_id_, reply.data(), reply.size());
  log_info("web %u refused: %s", unsigned(conn_id_), status_line);
  closed_ = true;
  input_.clear();
  input_.shrink_to_fit();
}

void http_session::on_data(uint32_t conn_id, const varn::shared_buffer& chunk) {
  if (closed_) return;  // refused: what still arrives is dropped
  // Once this data is taken up, a request that has begun must complete its
  // head in time; otherwise the connection is idle.
  struct report_wait {
    http_session& s;
    ~report_wait() {
      bool head_due = !s.closed_ && !s.in_upload() && s.head_.header_length == 0 && !s.input_.empty() &&
                      !s.service_->backlogged(s.conn_id_);
      s.service_->expect(uint32_t(s.conn_id_), head_due ? conn_wait::request_head : conn_wait::idle);
    }
  } report{*this};
  input_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  while (true) {
    if (in_upload()) {
      if (admit_upload()) receive_upload(chunk);
      return;
    }
    // Replies the client has not taken yet are over the limit: the requests
    // left in input wait for the empty data event that follows the drain.
    if (service_->backlogged(conn_id_)) return;
    if (!parse_request_head(input_, head_)) {
      if (head_.header_length == 0 && input_.size() > max_request_head)
        refuse("431 Request Header Fields Too Large");
      else if (head_.header_length > max_request_head)
        refuse("431 Request Header Fields Too Large");
      else if (head_.header_length != 0 && head_.content_length > max_request_body && !in_upload())
        refuse("413 Payload Too Large");
      else if (in_upload())
        admit_upload();  // the login is settled as soon as the head is in
      return;
    }
    if (head_.header_length > max_request_head) {
      refuse("431 Request Header Fields Too Large");
      return;
    }
    if (in_upload()) {
      if (admit_upload()) receive_upload(chunk);
      return;
    }
    if (head_.content_length > max_request_body) {
      refuse("413 Payload Too Large");
      return;
    }
    // The request is exactly its head and announced body; what follows is the
    // next request's and never read as part of this one.
    std::string_view request(input_.data(), size_t(head_.header_length + head_.content_length));
    std::string_view head = request.substr(0, size_t(head_.header_length));
    request_line line;
    if (!parse_request_params(request, method_, path_, params_) || !match_request_line(head, line)) {
      // A head that can never be parsed would block the connection for good.
      refuse("400 Bad Request");
      return;
    }
    url_ = line.url;
    path_ = erase_parent_refs(path_);

    logged_in_ = false;
    bool dispatched = false;
    if (auth_required(path_, head)) {
      if (request_accepted()) {
        logged_in_ = true;
      } else {
        std::string challenge = digest_challenge();
        send(challenge);
        dispatched = true;
      }
    }
    if (!dispatched) {
      http_reply reply;
      bool handled = handler_(path_, params_, reply, user_, password_, uint64_t(conn_id), listen_port_,
                              chunk.local_address);
      if (handled) {
        if (reply.type != "octet") send(reply_header(reply.body.size(), reply.type), reply.body);
      } else {
        send_file(path_);
      }
    }
    bool more = head_.header_length != 0;
    consume_request();
    if (!more || input_.empty() || closed_) return;
  }
}

bool http_session::admit_upload() {
  if (upload_admitted_) return true;
  if (closed_) return false;
  // Decided from the head alone, before any of the body is handed on.
  std::string_view head(input_.data(), std::min(input_.size(), size_t(head_.header_length)));
  request_line line;
  if (!match_request_line(head, line)) {
    refuse("400 Bad Request");
    return false;
  }
  method_ = line.method;
  url_ = line.url;
  path_ = erase_parent_refs(std::string_view(url_).substr(0, url_.find('?')));
  params_.clear();
  append_query_pairs(url_, params_);
  if (auth_required(path_, head) && !request_accepted()) {
    std::string challenge = digest_challenge();
    service_->send_pieces_and_linger(conn_id_, challenge.data(), challenge.size());
    closed_ = true;
    input_.clear();
    return false;
  }
  logged_in_ = auth_required(path_, head);
  upload_admitted_ = true;
  return true;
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
  logged_in_ = false;
  upload_admitted_ = false;
}

bool http_session::request_accepted() {
  std::string user, pass;
  if (query_param(params_, "user", user) && query_param(params_, "pass", pass) && credentials_match(user, pass))
    return true;
  return check_authorization();
}

bool http_session::check_authorization() {
  if (box_cfg().http_no_auth) return true;
  std::string_view head(input_.data(), std::min(input_.size(), size_t(head_.header_length)));
  std::string value = authorization_header(head);
  if (value.empty()) return false;
  if (is_basic_auth(value)) {
    if (!basic_auth_decode(value, user_, password_)) return false;
    return credentials_match(user_, password_);
  }
  digest_fields fields = digest_auth_fields(value);
  user_ = fields.username;
  password_ = fields.response;
  return digest_response_ok(method_, url_, fields);
}

void http_session::send_file(const std::string& path) {
  static_file file = resolve_static_file(path);
  if (file.status == 403) {
    log_error("refused file path %s", path.c_str());
    send(forbidden_reply);
    return;
  }
  if (file.status != 200) {
    log_error("not find file %s", path.c_str());
    send(not_found_reply);
    return;
  }
  // Settings copies, keys and logs never go out on a path that is open
  // without the login.
  if (file.needs_login && !logged_in_ && !request_accepted()) {
    std::string challenge = digest_challenge();
    send(challenge);
    return;
  }
  log_info("send file %s", file.name.c_str());
  std::string content = read_whole_file(file.name);
  send(reply_header(content.size(), content_type_for(file.name)), content);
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
