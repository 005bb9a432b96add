// The onvif, node-onvif and onvif-nvt npm clients as test peers (and, from
// the support library, SOAP envelopes for curl posts).
#pragma once
#include "tests/support/soap_envelope.h"

#include <string>
#include <vector>

// Installs the three clients under the build tree when missing; false with the
// reason in why when npm could not install them.
bool install_onvif_client(std::string& why);
// Runs tests/onvif/onvif_client.js with the steps; one JSON line per step.
std::string run_onvif_client(const std::string& host, int port, const std::string& user,
                             const std::string& password, const std::vector<std::string>& steps, int timeout_s = 60);
// The same with the port as text: "https:<port>" speaks TLS.
std::string run_onvif_client(const std::string& host, const std::string& port, const std::string& user,
                             const std::string& password, const std::vector<std::string>& steps, int timeout_s = 60);
// Runs tests/onvif/node_onvif_client.js against the device service address
// with the steps; one JSON line per step.
std::string run_node_onvif_client(const std::string& xaddr, const std::string& user, const std::string& password,
                                  const std::vector<std::string>& steps, int timeout_s = 60);
// Runs tests/onvif/onvif_nvt_client.js: it connects, then runs the steps;
// one JSON line per step.
std::string run_onvif_nvt_client(const std::string& host, int port, const std::string& user,
                                 const std::string& password, const std::vector<std::string>& steps,
                                 int timeout_s = 60);
// The output line of a step ("" when absent).
std::string client_step_line(const std::string& output, const std::string& step);
