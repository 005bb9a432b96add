// Files the box image carries, laid into a new root by the emulated platform.
#pragma once
#include <string>

namespace emu {

// Writes a new RSA key (PEM, mode 0600) and a self-signed certificate for
// localhost, 127.0.0.1 and ::1 (PEM). False with err when either fails.
bool make_certificate_pair(const std::string& cert_path, const std::string& key_path, std::string& err);

}  // namespace emu
