// Route tables and per-connection sessions of the web server.
//
// Threading: after construction, only the web server's dispatcher thread
// touches an http_service and its sessions; nothing here is locked.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "servers/web/http_parse.h"
#include "servers/web/http_session.h"

class tcp_service;

class http_service {
 public:
  // The first registration of a path wins; later ones are dropped.
  void add_route(const std::string& path, route_handler handler);
  void add_substring_route(const std::string& key, route_handler handler);

  // A new session for an accepted connection (an existing one stays).
  void on_accept(uint32_t conn_id, int listen_port, tcp_service* service);
  // Data for a connection without a session is dropped.
  void on_data(uint32_t conn_id, const varn::shared_buffer& chunk);
  void on_close(uint32_t conn_id);

  // Exact path first, then the first substring key (in key order) found in
  // the path; false when no route takes the path.
  bool dispatch(const std::string& path, http_params params, http_reply& reply, const std::string& user,
                const std::string& password, uint64_t conn_id, int listen_port, const std::string& local_address);
  // True while a HEAD request is being dispatched: a route that writes its
  // own reply then writes the head alone and starts nothing.
  bool head_request() const { return head_request_; }

  size_t session_count() const { return sessions_.size(); }

 private:
  std::map<uint32_t, http_session> sessions_;
  bool head_request_ = false;
  std::map<std::string, route_handler> exact_routes_;
  std::map<std::string, route_handler> substring_routes_;
};
