// Log line format, levels and the thread list.
#include "core/log.h"
#include "core/stats.h"
#include "core/thread_registry.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace {
// Captures what the logger prints to standard output and checks whole lines: time stamp, level
// tag, message and a single line end. Emitters are plain function pointers, so the lambdas passed
// here capture nothing. The thread list tests name a thread from inside it, read the list while it
// is registered, and look again after it has unregistered and been joined.
std::string capture_log(void (*fn)()) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(log, lines_carry_time_and_level_tag) {
  struct row {
    void (*emit)();
    const char* expected;  // regex of the whole output
  } rows[] = {
      {[] { log_info("hello %d", 5); }, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[info \] hello 5\n)"},
      {[] { log_info("with break\n"); }, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[info \] with break\n)"},
      {[] { log_error("%s", "bad"); }, R"(\S+ \S+ \[error\] bad\n)"},
      {[] { log_info("%s", ""); }, R"(\S+ \S+ \[info \] \n)"},
      {[] { log_debug("hidden"); }, R"()"},
      {[] {
         va_list none{};
         (void)none;
         log_error("x");
       },
       R"(\S+ \S+ \[error\] x\n)"},
  };
  for (const auto& r : rows) {
    std::string out = capture_log(r.emit);
    // The whole output must match, so a doubled line end fails, and the empty pattern for the
    // debug line means that nothing at all was printed.
    EXPECT_TRUE(std::regex_match(out, std::regex(r.expected))) << "got: " << out;
  }
}

// A line is built on the stack up to a bound and in a block of its own past
// it: messages around and well past that bound come out whole, once, with
// one line end, whether the format ends with its own or not.
TEST(log, long_messages_come_out_whole) {
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  for (size_t length : {0u, 1u, 511u, 512u, 609u, 610u, 611u, 612u, 613u, 640u, 5000u}) {
    for (bool own_end : {false, true}) {
      std::string message(length, 'x');
      // Puts a changing letter at every seventh place, so that a lost, repeated or shifted piece
      // shows up in the comparison.
      for (size_t i = 0; i < length; i += 7) message[i] = char('a' + i % 26);
      testing::internal::CaptureStdout();
      if (own_end)
        log_info("%s\n", message.c_str());
      else
        log_info("%s", message.c_str());
      std::string out = testing::internal::GetCapturedStdout();
      std::string tail = " [info ] " + message + "\n";
      // Without this stop, a short output would make the subtraction below wrap around.
      ASSERT_GE(out.size(), tail.size()) << length;
      EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << length << (own_end ? " with the format's own end" : "");
      // What precedes the tail must be the stamp and nothing else, which rules out a message
      // printed twice.
      EXPECT_TRUE(std::regex_match(out.substr(0, out.size() - tail.size()), stamp)) << length;
    }
  }
}

TEST(log, other_levels_get_the_unknown_tag) {
  log_set_threshold(5);
  std::string out = capture_log([] {
    va_list args{};
    (void)args;
    log_debug("now shown");
  });
  testing::internal::CaptureStdout();
  // log_write takes a va_list, so this wrapper is needed to call it with levels that have no
  // function of their own here, one of them negative.
  auto write_level = [](int level, const char* fmt, ...) {
    va_list a;
    va_start(a, fmt);
    log_write(level, fmt, a);
    va_end(a);
  };
  write_level(3, "three");
  write_level(-1, "negative");
  std::string odd = testing::internal::GetCapturedStdout();
  // The threshold outlives this test, and the line format test expects debug lines to be hidden.
  log_set_threshold(1);
  EXPECT_NE(out.find("[debug] now shown"), std::string::npos);
  EXPECT_NE(odd.find("[?????] three"), std::string::npos);
  EXPECT_NE(odd.find("[?????] negative"), std::string::npos);
}

TEST(thread_registry, list_shows_named_threads_once_under_their_first_name) {
  std::string xml;
  // Names belong to the calling thread, so a separate one is used and takes itself off the list
  // before it ends. The list is checked after the join, when the string is no longer being
  // written.
  std::thread t([&] {
    set_thread_name("first");
    set_thread_name("second");
    xml = thread_list_xml();
    unregister_thread(false);
  });
  t.join();
  EXPECT_EQ(xml.rfind("<list>\r\n<xrun>", 0), 0u);
  EXPECT_NE(xml.find("<name>first</name>\r\n"), std::string::npos);
  EXPECT_EQ(xml.find("<name>second</name>"), std::string::npos);
  EXPECT_EQ(xml.substr(xml.size() - 9), "</list>\r\n");
  EXPECT_EQ(thread_list_xml().find("<name>first</name>"), std::string::npos);
}

TEST(thread_registry, connection_threads_are_counted) {
  // Compared as a difference, so connection threads counted earlier do not matter.
  int before = thread_registry::instance().tcp_count();
  std::thread t([&] {
    set_thread_name_n("conn", 7, true);
    EXPECT_NE(thread_list_xml().find("<name>conn7</name>"), std::string::npos);
    EXPECT_EQ(thread_registry::instance().tcp_count(), before + 1);
    // Passes the same flag as the naming call, so that the count goes back down.
    unregister_thread(true);
  });
  t.join();
  EXPECT_EQ(thread_registry::instance().tcp_count(), before);
}

TEST(thread_registry, times_are_seconds_and_hundredths) {
  EXPECT_EQ(format_90khz_seconds(135000), "1.50");
  EXPECT_EQ(format_90khz_seconds(0), "0.00");
  // The 900 extra ticks are 900 / 90000 = 0.01 seconds, and an hour stays 3600 seconds, with no
  // split into minutes.
  EXPECT_EQ(format_90khz_seconds(90000ULL * 3600 + 900), "3600.01");
}
