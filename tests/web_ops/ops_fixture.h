// A web server on a loopback port in a fresh host root, driven with curl.
#pragma once
#include "core/config/config.h"
#include "servers/web/web_manager.h"
#include "tests/support/host_fixture.h"

#include <memory>
#include <string>
#include <vector>

struct curl_result {
  int status = 0;  // HTTP status, 0 when curl failed
  std::string body;
  std::string log;
};

class ops_fixture : public host_fixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server on a free port (and a TLS port when asked).
  void start(bool tls = false);
  // Writes a file below the box root (parents made).
  void put_file(const std::string& box_path, const std::string& content);
  std::string box_file(const std::string& box_path) const;
  bool box_file_exists(const std::string& box_path) const;

  curl_result curl(const std::vector<std::string>& options, const std::string& target, bool https = false);
  // GET with the login.
  curl_result get(const std::string& target) { return curl({"-u", "admin:pw"}, target); }
  // Posts the file as the "upgrade" part under the given name, upload id id.
  curl_result upload(const std::string& local_file, const std::string& name, const std::string& id,
                     const std::vector<std::string>& login = {"-u", "admin:pw"},
                     const std::string& path = "/upload.cgi");
  // Polls /up_progress until the upload ends ("1" or a negative code); the
  // last reply.
  std::string final_progress(const std::string& id);
  // A local scratch file with this content.
  std::string scratch(const std::string& name, const std::string& content);
  bool xml_well_formed(const std::string& body);

  box_config saved_box_;
  group_config saved_group_;
  std::unique_ptr<web_manager> manager;
  int port = 0;
  int tls_port = 0;
};

// A PNG head (signature and IHDR) of the given size, padded to bytes long.
std::string png_of(uint32_t width, uint32_t height, size_t bytes = 64);
