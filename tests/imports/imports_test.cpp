// What the PC program is built from and what it imports: host mode can never
// reach a shell, because the shell back end is not in the PC build at all.
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

// The names of the dynamic symbols the binary imports, versions cut off.
std::set<std::string> undefined_dynamic_symbols(const std::string& binary, std::string& listing) {
  int status = run_and_capture({"/usr/bin/nm", "-D", "--undefined-only", binary}, listing);
  EXPECT_EQ(status, 0) << listing;
  std::set<std::string> names;
  std::istringstream lines(listing);
  std::string kind, name;
  while (lines >> kind >> name) {
    if (kind != "U" && kind != "w") continue;
    names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

TEST(pc_binary, imports_no_shell_entry) {
  struct stat st;
  ASSERT_EQ(::stat(ENCODERD_BINARY, &st), 0) << ENCODERD_BINARY << " is missing";
  std::string listing;
  std::set<std::string> imports = undefined_dynamic_symbols(ENCODERD_BINARY, listing);
  // A listing that names nothing the program surely needs says nm read nothing.
  ASSERT_TRUE(imports.count("malloc") || imports.count("pthread_create")) << listing;
  for (const char* shell : {"system", "popen", "pclose"})
    EXPECT_EQ(imports.count(shell), 0u) << "the PC program imports " << shell;
}

// The build's compile database lists every source compiled into this build:
// none of the board's back ends.
TEST(pc_binary, built_without_the_board_back_ends) {
  std::string binary = ENCODERD_BINARY;
  std::string database = binary.substr(0, binary.rfind('/')) + "/compile_commands.json";
  std::ifstream in(database);
  ASSERT_TRUE(in) << database << " is missing";
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  EXPECT_NE(all.find("/platform/host/command_runner_host.cpp"), std::string::npos);
  EXPECT_EQ(all.find("/platform/box/"), std::string::npos) << "a board back end is compiled into the PC build";
}

}  // namespace
