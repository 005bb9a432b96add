// What the code under test prints on stdout, for a test to read. A failure
// reported while stdout is taken is printed there too, so when the window
// closes with new failures in it the taken text goes to stderr: otherwise a
// test that fails inside the window shows "FAILED" and nothing else.
#pragma once
#include <string>

class stdout_capture {
 public:
  stdout_capture();
  ~stdout_capture();
  stdout_capture(const stdout_capture&) = delete;
  stdout_capture& operator=(const stdout_capture&) = delete;

  // Ends the window (the first call) and returns what was printed in it.
  const std::string& text();

 private:
  bool open_ = true;
  int failures_at_start_ = 0;
  std::string text_;
};
