// Test ingest and certificates.
#include "tests/hls_upload/put_server.h"

#include "core/file_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

// Runs the Python HTTPS ingest as a child process for the upload tests and reads back what it
// recorded. start() launches the script and learns its port from a file; from then on results come
// through files under the test's directory. journal() parses the journal afresh on each call,
// wait_for_events() and requests() build on it, and stored() reads an uploaded file, so all of
// these need an earlier start(). The certificates come from the openssl program, and cert_file_env
// swaps SSL_CERT_FILE for the process while a test runs.
test_cert make_test_cert(const std::string& dir, const std::string& name, const std::string& alt_names) {
  test_cert c{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  std::string out;
  int r = run_and_capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-days", "2", "-subj", "/CN=upload test " + name, "-addext",
                           "subjectAltName=" + alt_names, "-keyout", c.key, "-out", c.cert},
                          out, 60);
  EXPECT_EQ(r, 0) << out;
  return c;
}

cert_file_env::cert_file_env() {
  const char* v = std::getenv("SSL_CERT_FILE");
  // Kept apart from the value, so that a variable set to the empty string is restored as empty and
  // not removed.
  had_ = v != nullptr;
  if (v) saved_ = v;
  ::unsetenv("SSL_CERT_FILE");
}

cert_file_env::~cert_file_env() {
  if (had_)
    ::setenv("SSL_CERT_FILE", saved_.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

void cert_file_env::trust(const std::string& cert_file) {
  if (cert_file.empty())
    ::unsetenv("SSL_CERT_FILE");
  else
    ::setenv("SSL_CERT_FILE", cert_file.c_str(), 1);
}

bool put_server::start(const std::string& dir, const test_cert& cert, const std::vector<std::string>& options) {
  store = dir + "/ingest";
  journal_path_ = dir + "/ingest-journal.txt";
  std::string port_file = dir + "/ingest-port";
  std::vector<std::string> argv = {"python3",   ENCODERD_SOURCE_DIR "/tests/hls_upload/put_server.py",
                                   "--cert",    cert.cert,
                                   "--key",     cert.key,
                                   "--dir",     store,
                                   "--journal", journal_path_,
                                   "--port-file", port_file};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!proc_.start(argv, {}, dir + "/ingest-output.txt")) return false;
  // 1500 rounds of 20 ms allow about 30 seconds of sleep; a child that exits early ends the wait
  // at once.
  for (int i = 0; i < 1500; ++i) {  // python starts slowly on a busy machine
    std::string text = read_whole_file(port_file);
    // An empty text means the port is not there yet. Once there is text the answer is final:
    // anything atoi does not turn into a positive number makes start() fail.
    if (!text.empty()) {
      port = std::atoi(text.c_str());
      return port > 0;
    }
    if (!proc_.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "ingest did not start: " << proc_.output();
  return false;
}

std::vector<ingest_event> put_server::journal() const {
  std::vector<ingest_event> events;
  std::istringstream lines(read_whole_file(journal_path_));
  std::string line;
  // The value part takes a backslash together with the character after it, so an escaped quote
  // does not end the value. The escapes are kept as written, not decoded.
  static const std::regex text_field(R"re("(\w+)": "((?:[^"\\]|\\.)*)")re");
  // A digit or minus sign must follow the colon and space, so a number in quotes is matched as
  // text only.
  static const std::regex number_field(R"re("(\w+)": (-?\d+))re");
  while (std::getline(lines, line)) {
    // A fresh event per line: a field the line lacks keeps its default, such as -1 for length,
    // which tells "not reported" from 0.
    ingest_event e;
    for (std::sregex_iterator it(line.begin(), line.end(), text_field), end; it != end; ++it) {
      std::string key = (*it)[1], value = (*it)[2];
      if (key == "event") e.event = value;
      if (key == "path") e.path = value;
      if (key == "host") e.host = value;
      if (key == "sni") e.sni = value;
      if (key == "content_type") e.content_type = value;
    }
    for (std::sregex_iterator it(line.begin(), line.end(), number_field), end; it != end; ++it) {
      std::string key = (*it)[1];
      long value = std::atol((*it)[2].str().c_str());
      if (key == "conn") e.conn = int(value);
      if (key == "length") e.length = value;
      if (key == "received") e.received = value;
    }
    events.push_back(e);
  }
  return events;
}

bool put_server::wait_for_events(size_t n, int timeout_ms) const {
  // The journal is checked before the time, so a timeout of 0 still gets one look. Only the sleeps
  // are counted, in steps of 20: with 50 ms it gives up at waited = 60, and the time spent parsing
  // comes on top.
  for (int waited = 0; journal().size() < n; waited += 20) {
    if (waited >= timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<ingest_event> put_server::requests() const {
  std::vector<ingest_event> out;
  for (auto& e : journal())
    if (e.event == "request") out.push_back(e);
  return out;
}

std::string put_server::stored(const std::string& name) const { return read_whole_file(store + "/" + name); }

std::string put_server::url(const std::string& host, const std::string& page) const {
  return "https://" + host + ":" + std::to_string(port) + page;
}
