// The web server object: its socket service, sessions, routes and start-up.
#include "servers/web/web_manager.h"

#include "core/config/config.h"
#include "core/config/web_paths.h"
#include "core/log.h"
#include "core/reboot.h"
#include "servers/servers.h"

namespace {

// Runs the process's single web server. start_web creates it, publishes its media stream and binds
// the ports; stop_web takes these steps back in reverse. While it runs, socket events arrive at
// on_accept, on_data and on_close, which pass them to http_, and http_ calls the handler bound to
// the requested path. Closed connections are also reported to media_.
web_manager* instance = nullptr;

}  // namespace

web_manager::web_manager() : web_manager(create_tcp_service()) {}

web_manager::web_manager(std::unique_ptr<tcp_service> service)
    : service_(std::move(service)), media_(&http_, service_.get()) {
  register_routes();
  onvif_.register_routes(http_, service_.get());
  register_stream_routes(media_);
}

web_manager::~web_manager() {
  // The dispatcher calls into http_ and media_: end it (joined) before they go,
  // then the connections.
  service_->stop();
  // Reset by hand because members are destroyed in reverse order of declaration: service_ is
  // declared first and would otherwise go last, after http_ and media_.
  service_.reset();
}

void web_manager::register_routes() {
  using namespace std::placeholders;
  using handler = bool (web_manager::*)(const std::string&, http_params, http_reply&, const std::string&,
                                        const std::string&, uint64_t, int, const std::string&);
  // One handler per path of web_api_paths, in its order; the API is
  // registered before any stream path, and the first registration of a path wins.
  static const handler handlers[] = {
      &web_manager::get_version, &web_manager::get_sys,      &web_manager::get_adv,
      &web_manager::get_input,   &web_manager::get_output,   &web_manager::get_osd,
      &web_manager::set_output,  &web_manager::set_adv,      &web_manager::set_input,
      &web_manager::set_osd,     &web_manager::set_sys,      &web_manager::get_status,
      &web_manager::up_progress, &web_manager::reboot,       &web_manager::reset,
      &web_manager::index,       &web_manager::set_misc,     &web_manager::set_misc,
      &web_manager::get_wifi,    &web_manager::get_record_files, &web_manager::threads,
      &web_manager::debug,
  };
  // This catches a missing or surplus handler, but not two swapped ones: they all share one
  // signature, so a wrong order still compiles.
  static_assert(sizeof handlers / sizeof handlers[0] == web_api_path_count, "one handler per API path");
  for (size_t i = 0; i < web_api_path_count; ++i)
    http_.add_route(web_api_paths[i], std::bind(handlers[i], this, _1, _2, _3, _4, _5, _6, _7, _8));
}

int web_manager::start(unsigned http_port, unsigned http_port2, unsigned https_port, unsigned https_port2) {
  service_->set_handle(this);
  // With HTTPS off, start_web passes 0 and 0 for its ports; they compare equal and stay 0. HTTP
  // ports are not compared with HTTPS ports.
  if (http_port2 == http_port) http_port2 = 0;
  if (https_port2 == https_port) https_port2 = 0;
  return service_->start(int(http_port), int(http_port2), int(https_port), int(https_port2)) ? 0 : -1;
}

void web_manager::stop() { service_->stop(); }

void web_manager::close_all() { service_->close_all(); }

void web_manager::on_accept(conn_id id, int port) {
  log_debug("on_tcp_accept %u, port:%d", id, port);
  http_.on_accept(id, port, service_.get());
}

void web_manager::on_close(conn_id id) {
  log_debug("on_tcp_close %u", id);
  http_.on_close(id);
  // Called for each closed connection, including those that never asked for a stream.
  media_.remove_client(id);
}

void web_manager::on_data(conn_id id, varn::shared_buffer& chunk) { http_.on_data(id, chunk); }

web_manager* the_web_manager() { return instance; }

int start_web() {
  if (instance) return 0;
  instance = new web_manager();
  // Published before the ports open, so the stream is in place when the first connection arrives.
  install_http_stream(&instance->media());
  const box_config& box = box_cfg();
  unsigned https1 = box.https_enable ? box.p_https_port : 0;
  unsigned https2 = box.https_enable ? box.https_port : 0;
  if (instance->start(box.p_http_port, box.http_port, https1, https2) != 0) {
    // The second attempt drops both second ports and keeps the first ones, so a clash on http_port
    // or https_port alone does not cost the box its web pages.
    if (instance->start(box.p_http_port, 0, https1, 0) == 0) {
      log_info("start web_manager 80 only");
    } else {
      log_error("start web_manager failed");
      reboot_system();
    }
  }
  log_info("http:%d, %d", int(box.p_http_port), int(box.http_port));
  if (box.https_enable) log_info("https:%d, %d", int(box.p_https_port), int(box.https_port));
  return 0;
}

void web_close_all() {
  if (instance) instance->close_all();
}

void stop_web() {
  if (!instance) return;
  // The published pointer leads into the manager, so it is withdrawn before the delete.
  install_http_stream(nullptr);
  instance->stop();
  delete instance;
  instance = nullptr;
}
