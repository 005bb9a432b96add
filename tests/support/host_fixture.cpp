// Test roots and strict command handling.
#include "tests/support/host_fixture.h"

#include "core/file_util.h"
#include "platform/audio_device.h"
#include "platform/command_runner.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <unistd.h>

std::string make_temp_dir(const std::string& tag) {
  // A test's name may hold a '/' (parameterised tests): it would name a
  // directory that is not there, and an empty root is the machine's own.
  std::string name = tag;
  for (char& c : name)
    if (c == '/') c = '_';
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/encoderd-" + name + "-XXXXXX";
  char* made = ::mkdtemp(&templ[0]);
  if (!made) {
    std::fprintf(stderr, "no temporary directory %s: %s\n", templ.c_str(), std::strerror(errno));
    std::abort();
  }
  return std::string(made);
}

void remove_tree(const std::string& path) {
  if (path.size() < 8) return;
  ::nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void remove_box_root(const std::string& root) {
  if (root.empty()) return;
  remove_tree(root);
  for (const char* beside : {".out", ".first", ".second"}) ::unlink((root + beside).c_str());
}

void use_strict_commands() {
  platform::set_command_strict(true, [](const std::string& command) {
    ADD_FAILURE() << "command without a host-mode rule: " << command;
  });
}

void host_fixture::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  root_ = make_temp_dir(info ? info->name() : "test");
  platform::set_box_root_for_tests(root_);
  // libasound in this process finds the emulated audio input of this root.
  platform::audio_device_prepare();
  platform::clear_command_journal();
  use_strict_commands();
  // What the emulated board answers (encoder tool, kernel log, converters),
  // as a started box has it.
  emu::install_command_rules();
  emu::install_board_services();
}

void host_fixture::TearDown() {
  use_strict_commands();  // also after a test that changed the handler
  platform::set_box_root_for_tests("");
  if (!::testing::Test::HasFailure()) remove_tree(root_);
}

std::string host_fixture::real(const std::string& box_path) const { return root_ + box_path; }

std::vector<std::string> host_fixture::journal() const { return platform::command_journal(); }

std::vector<std::string> host_fixture::commands_starting(const std::vector<std::string>& prefixes) const {
  std::vector<std::string> out;
  for (const auto& line : journal())
    for (const auto& p : prefixes)
      if (line.compare(0, p.size(), p) == 0) {
        out.push_back(line);
        break;
      }
  return out;
}

void host_fixture::put_file(const std::string& box_path, const std::string& text) const {
  std::string path = real(box_path);
  platform::make_parent_dirs(path);
  ASSERT_TRUE(write_whole_file(path, text)) << path;
}

std::string host_fixture::file(const std::string& box_path) const { return read_whole_file(real(box_path)); }
