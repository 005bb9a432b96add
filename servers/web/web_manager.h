// The box's HTTP and HTTPS server: one per process, created by start_web.
#pragma once
#include <memory>
#include <string>

#include "servers/net/tcp_service.h"
#include "servers/web/http_service.h"
#include "servers/web/http_stream.h"
#include "servers/web/onvif_service.h"

// Turns the socket events of a tcp_service into HTTP replies and media streams. The constructor
// registers the routes, start makes the object the service's handler and opens the ports, and from
// then on the event methods feed http_, which calls the handler bound to a path. The handlers
// share one signature so that a single table can bind them; each fills the reply it is given. The
// object owns the service, and its destructor stops it before the parts that the service calls
// into are destroyed.
class web_manager : public tcp_handle {
 public:
  // Creates its socket service through the framework's factory; a test may
  // hand one in.
  web_manager();
  // Takes ownership. The pointer must not be null, since start, stop and the destructor call
  // through it unchecked. Routes are registered here, before start can open a port.
  explicit web_manager(std::unique_ptr<tcp_service> service);
  virtual ~web_manager();

  // Registers as the service's handler and starts it; a second port equal to
  // its first is passed as 0. 0 on success, -1 when no listener was bound.
  int start(unsigned http_port, unsigned http_port2, unsigned https_port, unsigned https_port2);
  // Leaves the object and its routes in place. The destructor stops the service again, so a second
  // stop has to be harmless to it.
  void stop();
  void close_all();

  http_service& http() { return http_; }
  http_stream& media() { return media_; }
  // Ownership stays here; the pointer is good only while the manager lives.
  tcp_service* service() { return service_.get(); }

  // Dispatcher thread only.
  void on_accept(conn_id id, int port) override;
  void on_close(conn_id id) override;
  // The chunk goes on to http_ by non-const reference, so the caller must not count on finding it
  // unchanged.
  void on_data(conn_id id, varn::shared_buffer& chunk) override;

  // Configuration getters.
  bool get_version(const std::string& path, http_params params, http_reply& reply, const std::string& user,
                   const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  bool get_sys(const std::string& path, http_params params, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  bool get_adv(const std::string& path, http_params params, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  // Shows input group 0 whatever group the request names.
  bool get_input(const std::string& path, http_params params, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  // The "output" parameter is clamped to 0 through 8: 12 shows stream 8, and an absent or
  // non-numeric value shows stream 0. Secrets are masked in the finished XML, not in the record.
  bool get_output(const std::string& path, http_params params, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  // Clamps "enc_chn" to 0 through 8 and "osd_chn" to 0 through 3, the same bounds as set_osd, so
  // both address the same overlay.
  bool get_osd(const std::string& path, http_params params, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);

  // Configuration setters (they need the login whatever http_no_auth says; see setter_guard.h).
  bool set_output(const std::string& path, http_params params, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  // Follow-up work such as the time zone, NTP or the remount starts only after the record was
  // saved. If audio_only and video_only would both end up as 1, both are stored as 0.
  bool set_adv(const std::string& path, http_params params, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  bool set_input(const std::string& path, http_params params, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  bool set_osd(const std::string& path, http_params params, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  // A new html_password is taken only with an old_password equal to the stored one; an empty new
  // one leaves it as it is.
  bool set_sys(const std::string& path, http_params params, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  // Status report, upload progress and operations routes.
  bool get_status(const std::string& path, http_params params, http_reply& reply, const std::string& user,
            const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  bool up_progress(const std::string& path, http_params params, http_reply& reply, const std::string& user,
            const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  bool reboot(const std::string& path, http_params params, http_reply& reply, const std::string& user,
            const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  bool reset(const std::string& path, http_params params, http_reply& reply, const std::string& user,
            const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  // Returns false, with the reply untouched, when the page file does not exist.
  bool index(const std::string& path, http_params params, http_reply& reply, const std::string& user,
            const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  // Bound to two paths of web_api_paths; it ignores the path argument, so both behave alike.
  bool set_misc(const std::string& path, http_params params, http_reply& reply, const std::string& user,
            const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  // Not a pure read: each call also resets the route check.
  bool get_wifi(const std::string& path, http_params params, http_reply& reply, const std::string& user,
            const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  bool get_record_files(const std::string& path, http_params params, http_reply& reply, const std::string& user,
            const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  bool threads(const std::string& path, http_params params, http_reply& reply, const std::string& user,
            const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);
  bool debug(const std::string& path, http_params params, http_reply& reply, const std::string& user,
            const std::string& password, uint64_t conn, int listen_port, const std::string& local_address);

 private:
  // Covers the paths of web_api_paths only; the ONVIF and stream routes are added by the
  // constructor afterwards.
  void register_routes();

  std::unique_ptr<tcp_service> service_;
  http_service http_;
  // Built from the address of http_ and the pointer in service_, so it must stay declared below
  // both: members are initialised in declaration order.
  http_stream media_;
  onvif_service onvif_;
};

// The process-wide web manager; null until start_web has run.
web_manager* the_web_manager();
// Stops and destroys it (start-up and the main loop never call this).
void stop_web();
