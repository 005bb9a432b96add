// The line-set-up words of the serial ports ("115200 raw", "-parenb cs8", ...)
// applied to a terminal's attributes.
#include "device/radio/serial_ports.h"

#include <cstring>
#include <termios.h>

namespace {

// Reads a blank-separated list of set-up words and turns it into edits of one termios structure.
// stty_apply fetches the terminal's current attributes, looks each word up in the table and hands
// the first equal entry to apply_word, which changes only the local copy. The copy goes back to
// the terminal in a single call at the end, so the words act together, and a later word overrides
// an earlier one that touches the same bits.
enum word_kind { control_flags = 0, input_flags = 1, output_flags = 2, local_flags = 3, raw_mode = 4, line_speed = 5 };

// For the flag kinds, mask covers the bits the word owns and value the bits it turns on inside
// them. A plain switch such as parenb has the same bits in both, while cs7 owns the whole CSIZE
// field and sets just CS7 in it. For line_speed, mask is unused and value holds the speed
// constant.
struct stty_word {
  const char* word;
  word_kind kind;
  tcflag_t mask;
  tcflag_t value;
};

// Table order matters: the first equal entry applies ("tostop" is listed twice).
const stty_word words[] = {
    {"0", line_speed, 0, B0},
    {"50", line_speed, 0, B50},
    {"75", line_speed, 0, B75},
    {"110", line_speed, 0, B110},
    {"134", line_speed, 0, B134},
    {"150", line_speed, 0, B150},
    {"200", line_speed, 0, B200},
    {"300", line_speed, 0, B300},
    {"600", line_speed, 0, B600},
    {"1200", line_speed, 0, B1200},
    {"1800", line_speed, 0, B1800},
    {"2400", line_speed, 0, B2400},
    {"4800", line_speed, 0, B4800},
    {"9600", line_speed, 0, B9600},
    {"19200", line_speed, 0, B19200},
    {"38400", line_speed, 0, B38400},
    {"57600", line_speed, 0, B57600},
    {"115200", line_speed, 0, B115200},
    {"230400", line_speed, 0, B230400},
    {"cs7", control_flags, CSIZE, CS7},
    {"cs8", control_flags, CSIZE, CS8},
    {"cstopb", control_flags, CSTOPB, CSTOPB},
    {"cread", control_flags, CREAD, CREAD},
    {"parenb", control_flags, PARENB, PARENB},
    {"parodd", control_flags, PARODD, PARODD},
    {"hubcl", control_flags, HUPCL, HUPCL},
    {"clocal", control_flags, CLOCAL, CLOCAL},
    {"ignbrk", input_flags, IGNBRK, IGNBRK},
    {"brkint", input_flags, BRKINT, BRKINT},
    {"ignpar", input_flags, IGNPAR, IGNPAR},
    {"parmrk", input_flags, PARMRK, PARMRK},
    {"inpck", input_flags, INPCK, INPCK},
    {"istrip", input_flags, ISTRIP, ISTRIP},
    {"inlcr", input_flags, INLCR, INLCR},
    {"igncr", input_flags, IGNCR, IGNCR},
    {"icrnl", input_flags, ICRNL, ICRNL},
    {"iuclc", input_flags, IUCLC, IUCLC},
    {"ixon", input_flags, IXON, IXON},
    {"ixany", input_flags, IXANY, IXANY},
    {"ixoff", input_flags, IXOFF, IXOFF},
    {"imaxbel", input_flags, IMAXBEL, IMAXBEL},
    {"opost", output_flags, OPOST, OPOST},
    {"onlcr", output_flags, ONLCR, ONLCR},
    {"ocrnl", output_flags, OCRNL, OCRNL},
    {"onocr", output_flags, ONOCR, ONOCR},
    {"onlret", output_flags, ONLRET, ONLRET},
    {"ofil", output_flags, OFILL, OFILL},
    {"ofdel", output_flags, OFDEL, OFDEL},
    {"nl0", output_flags, NLDLY, NL0},
    {"nl1", output_flags, NLDLY, NL1},
    {"cr0", output_flags, CRDLY, CR0},
    {"cr1", output_flags, CRDLY, CR1},
    {"cr2", output_flags, CRDLY, CR2},
    {"cr3", output_flags, CRDLY, CR3},
    {"tab0", output_flags, TABDLY, TAB0},
    {"tab1", output_flags, TABDLY, TAB1},
    {"tab2", output_flags, TABDLY, TAB2},
    {"tab3", output_flags, TABDLY, TAB3},
    {"bs0", output_flags, BSDLY, BS0},
    {"bs1", output_flags, BSDLY, BS1},
    {"vt0", output_flags, VTDLY, VT0},
    {"vt1", output_flags, VTDLY, VT1},
    {"ff0", output_flags, FFDLY, FF0},
    {"ff1", output_flags, FFDLY, FF1},
    {"isig", local_flags, ISIG, ISIG},
    {"icanon", local_flags, ICANON, ICANON},
    {"xcase", local_flags, XCASE, XCASE},
    {"echo", local_flags, ECHO, ECHO},
    {"echoe", local_flags, ECHOE, ECHOE},
    {"echok", local_flags, ECHOK, ECHOK},
    {"echonl", local_flags, ECHONL, ECHONL},
    {"noflsh", local_flags, NOFLSH, NOFLSH},
    {"tostop", local_flags, TOSTOP, TOSTOP},
    {"echoctl", local_flags, ECHOCTL, ECHOCTL},
    {"echoprt", local_flags, ECHOPRT, ECHOPRT},
    {"echoke", local_flags, ECHOKE, ECHOKE},
    {"flusho", local_flags, FLUSHO, FLUSHO},
    {"pendin", local_flags, PENDIN, PENDIN},
    {"iexten", local_flags, IEXTEN, IEXTEN},
    {"tostop", local_flags, TOSTOP, TOSTOP},
    {"raw", raw_mode, 0, 0},
};
// Adding or removing a row stops the build until this number is changed with it.
static_assert(sizeof words / sizeof words[0] == 81, "the line-set-up table has 81 words");

// The pointer leads into the caller's t, so writing through it edits that structure. The default
// branch would also take raw_mode and line_speed, which is why apply_word handles those two kinds
// before it calls here.
tcflag_t* flag_word(termios& t, word_kind kind) {
  switch (kind) {
    case control_flags: return &t.c_cflag;
    case input_flags: return &t.c_iflag;
    case output_flags: return &t.c_oflag;
    default: return &t.c_lflag;
  }
}

void apply_word(termios& t, const stty_word& w, bool negated) {
  switch (w.kind) {
    // c_cflag is left alone, so character size and parity set by other words survive "raw". Order
    // counts for the rest: "raw echo" ends with echo on, "echo raw" with echo off.
    case raw_mode:
      t.c_iflag = 0;
      t.c_oflag = 0;
      t.c_lflag = 0;
      // With ICANON cleared above, these two govern read: it waits without a time limit until at
      // least one byte is there.
      t.c_cc[VTIME] = 0;
      t.c_cc[VMIN] = 1;
      break;
    // Both directions get the same speed. The calls only change the structure; the port keeps its
    // old speed until stty_apply writes the attributes back.
    case line_speed:
      cfsetispeed(&t, speed_t(w.value));
      cfsetospeed(&t, speed_t(w.value));
      break;
    default: {
      // The owned bits are cleared before the new ones are set, because the values of a field may
      // overlap. On Linux CS8 is 0x30 and CS7 is 0x20: going from cs8 to cs7 without the clearing
      // would give 0x30 | 0x20 = 0x30, still eight bits.
      tcflag_t* flags = flag_word(t, w.kind);
      *flags &= ~w.mask;
      // A leading '-' stops after the clearing, so "-parenb" turns parity off.
      if (!negated) *flags |= w.value;
    }
  }
}

}  // namespace

// Returns 0, or -1 when the attributes cannot be read or written. A word without a table entry
// changes nothing and does not affect the result; an empty list writes the attributes back as they
// were read.
int stty_apply(int fd, const std::string& word_list) {
  termios t;
  // Starting from the current attributes keeps every setting that no word names.
  if (::tcgetattr(fd, &t) != 0) return -1;
  size_t pos = 0;
  const char* blanks = " \t\n";
  // For "115200 raw" the first pass takes positions 0 to 6, the second starts at 7 and finds no
  // further blank, so pos becomes npos. A search from npos finds nothing, which ends the loop.
  while ((pos = word_list.find_first_not_of(blanks, pos)) != std::string::npos) {
    size_t end = word_list.find_first_of(blanks, pos);
    std::string word = word_list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end;
    // word has at least one character here, since pos stands on a non-blank. A lone "-" becomes
    // empty and equals no entry.
    bool negated = word[0] == '-';
    if (negated) word.erase(0, 1);
    for (const stty_word& w : words) {
      if (word != w.word) continue;
      apply_word(t, w, negated);
      break;
    }
  }
  // TCSANOW makes the change at once, without waiting for pending output to be sent.
  return ::tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}
