// Start and stop of the box a whole test suite shares.
#include "tests/signal/whole_box.h"

#include "tests/support/host_fixture.h"

#include <fstream>
#include <sys/stat.h>

std::string whole_box_suite::root_;
int whole_box_suite::http_ = 0;
child_process* whole_box_suite::proc_ = nullptr;
bool whole_box_suite::ready_ = false;

void whole_box_suite::start_box(const std::string& tag, const std::string& input, const std::string& ini_lines,
                                int rtsp_port) {
  // The suite's statics are filled before the process starts, because it reads its input and
  // box.ini from this root; the temporary streams below are closed at the end of each statement,
  // so both files are complete by then.
  root_ = make_temp_dir(tag);
  http_ = free_tcp_port();
  ::mkdir((root_ + "/box").c_str(), 0755);
  ::mkdir((root_ + "/run").c_str(), 0755);
  std::ofstream(root_ + "/run/emu_input") << input << "\n";
  std::ofstream(root_ + "/box/box.ini") << "p_http_port:" << http_ << "\n"
                                        << "http_port:" << free_tcp_port() << "\n"
                                        << "rtsp_port:" << free_tcp_port() << "\n"
                                        << ini_lines;
  proc_ = new child_process;
  proc_->start({ENCODERD_BINARY, "-t", std::to_string(rtsp_port), "-w", "1"}, {"ENCODERD_ROOT=" + root_},
               root_ + ".out");
  // False after 60 s, or sooner when the process exits without printing the text; SetUp then fails
  // each test with the captured output.
  ready_ = proc_->wait_for_output("bsb_mem = ", 60000);
}

void whole_box_suite::stop_box() {
  delete proc_;
  proc_ = nullptr;
  // Failed() covers the whole test program so far, so a failure in an earlier suite keeps this
  // root too.
  if (!::testing::UnitTest::GetInstance()->Failed()) remove_box_root(root_);
}
