/*
 * Writes a minimal configuration and runs nginx as a child until its RTMP port accepts a
 * connection; dir must exist and port be set before start() is called.
 */
#include "tests/support/nginx_rtmp.h"

#include "core/file_util.h"

#include <chrono>
#include <thread>

bool nginx_rtmp::start() {
  std::string conf = dir + "/nginx.conf";
  // Without daemon and master process, the pid that proc holds is the serving nginx itself, so
  // stopping proc stops the server.
  write_whole_file(conf, "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                             "/error.log info;\nload_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                             "events { worker_connections 64; }\n"
                             "rtmp { server { listen 127.0.0.1:" +
                             std::to_string(port) + "; application live { live on; } } }\n");
  if (!proc.start({"/usr/sbin/nginx", "-p", dir, "-c", conf, "-e", dir + "/error.log"}, {}, dir + "/nginx.out"))
    return false;
  for (int i = 0; i < 100; ++i) {
    if (tcp_port_answers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}
