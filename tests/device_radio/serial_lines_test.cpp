// Line settings of the serial ports, the slots' readers and writers on the
// emulated board's ptys, and the serial-command learning request.
#include "platform/host/emulator/emu_serial.h"
#include "tests/device_radio/radio_fixture.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The cases judge the serial code by what comes out of it: terminal attributes read back from a
// fresh pty, return values, and the text the fake modem heard. For the modem, open_modem_tty opens
// slot 0, modem_write sends through it, and answers return by way of a reader that runs beside the
// test, so they are awaited with eventually and not read straight after the write. The fixture
// closes the slots and clears the learning state before a case starts, so the cases do not depend
// on one another.
class serial_lines : public radio_fixture {};

TEST_F(serial_lines, words_set_the_terminal_attributes) {
  struct row {
    const char* words;
    std::function<void(termios&)> before;  // attributes the line has first
    std::function<void(const termios& before, const termios& after)> check;
  } rows[] = {
      {"115200 raw",
       [](termios& t) {
         t.c_iflag = ICRNL | IXON;
         t.c_oflag = OPOST | ONLCR;
         t.c_lflag = ICANON | ECHO | ISIG;
         t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CREAD;
         // VMIN and VTIME start at values other than the 1 and 0 checked below, so the check shows
         // that raw really writes them.
         t.c_cc[VMIN] = 0;
         t.c_cc[VTIME] = 5;
       },
       [](const termios& b, const termios& a) {
         EXPECT_EQ(cfgetispeed(&a), speed_t(B115200));
         EXPECT_EQ(cfgetospeed(&a), speed_t(B115200));
         EXPECT_EQ(a.c_iflag, 0u);
         EXPECT_EQ(a.c_oflag, 0u);
         EXPECT_EQ(a.c_lflag, 0u);
         EXPECT_EQ(a.c_cc[VMIN], 1);
         EXPECT_EQ(a.c_cc[VTIME], 0);
         // On Linux the speed is kept inside c_cflag, so CBAUD is masked out on both sides before
         // the comparison; a change to size, parity or CREAD would still show.
         EXPECT_EQ(a.c_cflag & ~tcflag_t(CBAUD), b.c_cflag & ~tcflag_t(CBAUD)) << "control flags kept";
       }},
      {"-parenb cs8",
       [](termios& t) {
         t.c_lflag = ECHO;
         t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
       },
       [](const termios&, const termios& a) {
         EXPECT_EQ(a.c_cflag & PARENB, 0u);
         EXPECT_EQ(a.c_cflag & CSIZE, tcflag_t(CS8));
       }},
      {"-115200 -raw", [](termios& t) { t.c_lflag = ECHO; },
       [](const termios&, const termios& a) {
         EXPECT_EQ(cfgetospeed(&a), speed_t(B115200)) << "a negated speed still sets it";
         EXPECT_EQ(a.c_lflag, 0u) << "a negated raw is still raw";
         EXPECT_EQ(a.c_cc[VMIN], 1);
       }},
      {"bogus\t9600\n-echo  tab3", [](termios& t) { t.c_lflag = ECHO | ICANON; },
       [](const termios&, const termios& a) {
         EXPECT_EQ(cfgetospeed(&a), speed_t(B9600)) << "an unknown word is skipped, the rest applies";
         // The words above are parted by a tab, a newline and two blanks, and all of them still
         // apply. The -echo clears ECHO alone, so ICANON from the starting state has to survive.
         EXPECT_EQ(a.c_lflag, tcflag_t(ICANON));
         EXPECT_EQ(a.c_oflag & TABDLY, tcflag_t(TAB3));
       }},
      {"cr2 cr1",
       [](termios& t) {
         t.c_lflag = ECHO;
         // CR3 has both bits of the CRDLY field set. If cr2 and cr1 were only OR-ed in, the field
         // would stay CR3; ending at CR1 shows that a value replaces the field and that the last
         // word wins.
         t.c_oflag = CR3;
       },
       [](const termios&, const termios& a) { EXPECT_EQ(a.c_oflag & CRDLY, tcflag_t(CR1)) << "one value of the field"; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.words);
    emu::serial_device dev;
    std::string err;
    ASSERT_TRUE(emu::serial_device_create("/dev/ttyS9", dev, err)) << err;
    int fd = ::open(real("/dev/ttyS9").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t;
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    r.before(t);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    // tcsetattr reports success even when only part of the request was taken, so the state to
    // compare with is read back from the line and not assumed from t.
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_EQ(stty_apply(fd, r.words), 0);
    termios after;
    ASSERT_EQ(::tcgetattr(fd, &after), 0);
    r.check(t, after);
    ::close(fd);
    emu::serial_device_remove(dev);
  }
}

TEST_F(serial_lines, attributes_that_cannot_be_read_are_an_error) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // A pipe is no terminal, so tcgetattr fails on it and stty_apply has no attributes to start
  // from.
  EXPECT_EQ(stty_apply(p[0], "115200 raw"), -1);
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(serial_lines, a_missing_modem_port_leaves_the_slot_closed) {
  testing::internal::CaptureStdout();
  open_modem_tty();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("open /dev/ttyUSB0 failed"), std::string::npos) << log;
  EXPECT_FALSE(tty_is_open(0));
  // A closed slot takes 0 bytes and is not an error; the same holds for an index below the slots.
  // The -1 is kept for a write that reached a line and failed, as in the unplugged case.
  EXPECT_EQ(modem_write("AT\r\n", 4), 0);
  EXPECT_EQ(tty_write(3, "x", 1), 0);
  EXPECT_EQ(tty_write(-1, "x", 1), 0);
}

TEST_F(serial_lines, host_mode_opens_no_line_of_the_machine) {
  // A link under the root to a device of the machine is not followed onto it.
  platform::make_parent_dirs(real("/dev/ttyUSB0"));
  // /dev/null can be opened and accepts writes, so a followed link would show up as an open slot
  // and a write of 4.
  ASSERT_EQ(::symlink("/dev/null", real("/dev/ttyUSB0").c_str()), 0);
  open_modem_tty();
  EXPECT_FALSE(tty_is_open(0));
  EXPECT_EQ(modem_write("AT\r\n", 4), 0);
}

TEST_F(serial_lines, the_modem_port_carries_both_directions) {
  std::string err;
  ASSERT_TRUE(emu::modem_plug(emu::modem_scenario::normal, err)) << err;
  open_modem_tty();
  ASSERT_TRUE(tty_is_open(0));
  const char query[] = "AT^HCSQ?\r\n";
  // sizeof counts the closing NUL, so 11 - 1 sends the ten characters of the command with its CR
  // and LF.
  EXPECT_EQ(modem_write(query, sizeof query - 1), long(sizeof query - 1));
  // The modem hears the command; its answer comes back through the reader.
  EXPECT_TRUE(eventually([] { return g4_state_copy().signal == 52; }));
  auto heard = emu::modem_commands();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), "ttyUSB0 AT^HCSQ?");
}

TEST_F(serial_lines, an_unplugged_port_is_read_again_only_after_a_pause) {
  std::string err;
  ASSERT_TRUE(emu::modem_plug(emu::modem_scenario::normal, err)) << err;
  open_modem_tty();
  ASSERT_TRUE(tty_is_open(0));
  emu::modem_unplug();
  // Every read of a hung-up line fails at once; a reader that retried at
  // once would count thousands of failures in this time.
  ASSERT_TRUE(eventually([] { return tty_read_failures(0) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The count covers the first failure and the 1.5 s after it. At most 4 leaves room for pauses of
  // about half a second, while a tight loop would pass the limit at once.
  uint64_t failures = tty_read_failures(0);
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 4u);
  EXPECT_EQ(modem_write("AT\r\n", 4), -1) << "the write reaches the dead line and fails";
}

TEST_F(serial_lines, learning_request_states) {
  struct step {
    uint32_t request, index;
    int want;
  } steps[] = {
      {1, 20, -1},  // only 20 command slots
      {2, 25, -1},
      {1, 3, 0},    // learning slot 3
      {2, 3, 0},    // studying
      {2, 4, -1},   // not the slot being learned
      {7, 5, 0},    // another request changes nothing
      {2, 3, 0},
      {1, 4, 0},
      {2, 3, -1},
      {2, 4, 0},
  };
  // The steps share one learning state, so their order matters: slot 3 answers 0 while it is being
  // learned, and -1 once request 1 has moved learning to slot 4.
  for (const auto& s : steps)
    EXPECT_EQ(tty_cmd_learning(s.request, s.index), s.want) << "request " << s.request << " index " << s.index;
}

}  // namespace
