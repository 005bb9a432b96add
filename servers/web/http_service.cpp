// Route tables and sessions of the web server.
#include "servers/web/http_service.h"

// Connects web connections to the handlers that answer them. Accepting one creates a session; its
// data goes to that session, which parses requests and calls back into dispatch to pick a route.
// Sessions hold pointers into this object, so it must stay at one address while they live.
void http_service::add_route(const std::string& path, route_handler handler) {
  exact_routes_.emplace(path, std::move(handler));
}

void http_service::add_substring_route(const std::string& key, route_handler handler) {
  substring_routes_.emplace(key, std::move(handler));
}

void http_service::on_accept(uint32_t conn_id, int listen_port, tcp_service* service) {
  route_handler bound = [this](const std::string& path, http_params params, http_reply& reply,
                               const std::string& user, const std::string& password, uint64_t id, int port,
                               const std::string& local_address) {
    return dispatch(path, std::move(params), reply, user, password, id, port, local_address);
  };
  auto found = sessions_.try_emplace(conn_id, conn_id, std::move(bound), service, listen_port);
  if (found.second) found.first->second.set_head_flag(&head_request_);
}

void http_service::on_data(uint32_t conn_id, const varn::shared_buffer& chunk) {
  auto it = sessions_.find(conn_id);
  if (it != sessions_.end()) it->second.on_data(conn_id, chunk);
}

// Destroys the session at once, so this must not run while that session's on_data is still on the
// stack.
void http_service::on_close(uint32_t conn_id) { sessions_.erase(conn_id); }

bool http_service::dispatch(const std::string& path, http_params params, http_reply& reply,
                            const std::string& user, const std::string& password, uint64_t conn_id,
                            int listen_port, const std::string& local_address) {
  auto exact = exact_routes_.find(path);
  if (exact != exact_routes_.end())
    return exact->second(path, std::move(params), reply, user, password, conn_id, listen_port, local_address);
  // Keys sort bytewise, so with keys "/a" and "/ab" the path "/ab/x" goes to "/a", the shorter
  // one.
  for (auto& [key, handler] : substring_routes_) {
    if (path.find(key) != std::string::npos)
      return handler(path, std::move(params), reply, user, password, conn_id, listen_port, local_address);
  }
  // On false the session tries the path as a static file.
  return false;
}
