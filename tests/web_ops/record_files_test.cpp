// The list of recordings as a browser fetches it: names that another machine
// left on the disk, with blanks, quotes and markup characters, come back as
// they are, and each URL is one that a client can open.
#include "outputs/record/record_disk.h"
#include "platform/host/emulator/emu_disk.h"
#include "platform/paths.h"
#include "tests/support/process.h"
#include "tests/web_ops/ops_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/time.h>

namespace {

class record_files : public ops_fixture {
 protected:
  void SetUp() override {
    ops_fixture::SetUp();
    emu::disk_reset();
    emu::install_disk();
    start();
  }
  void TearDown() override {
    emu::disk_reset();
    ops_fixture::TearDown();
  }
};

TEST_F(record_files, names_from_the_disk_are_escaped_and_their_urls_percent_encoded) {
  const std::vector<std::string> names = {"take \"one\" <two>.ts", "a b&c.mp4", "20261213_101010.ts"};
  // Written on the stick elsewhere, then plugged in.
  const std::string stick = platform::box_root() + "/run/emu_disk/usb/";
  std::filesystem::create_directories(stick);
  for (size_t i = 0; i < names.size(); ++i) {
    std::ofstream(stick + names[i]) << "recorded";
    timeval tv[2] = {{time_t(1800000000 + i), 0}, {time_t(1800000000 + i), 0}};
    ASSERT_EQ(::utimes((stick + names[i]).c_str(), tv), 0);
  }
  ASSERT_TRUE(emu::disk_insert(emu::disk_usb, uint64_t(2) << 30));
  mount_record_disk();
  {
    config_lock guard(config_mutex());
    box_cfg().ip = "192.0.2.7";
    box_cfg().dhcp_enable = 0;
  }
  curl_result list = get("/get_record_files");
  ASSERT_EQ(list.status, 200) << list.log;
  std::string xml = root_ + "/record_files.xml";
  std::ofstream(xml) << list.body;
  // Each name, its URL, and the file name that a client reads out of the URL.
  std::string out;
  ASSERT_EQ(run_and_capture({"python3", "-c",
                             "import re, sys, urllib.parse as u, xml.etree.ElementTree as t\n"
                             "for f in t.parse(sys.argv[1]).getroot().iter('file'):\n"
                             "  url = f.findtext('url')\n"
                             "  print(f.findtext('name')); print(url)\n"
                             "  print(bool(re.fullmatch(r'[A-Za-z0-9._~%:/-]+', url)))\n"
                             "  print(u.unquote(u.urlsplit(url).path))",
                             xml},
                            out),
            0)
      << out << list.body;
  const std::vector<std::string> encoded = {"take%20%22one%22%20%3Ctwo%3E.ts", "a%20b%26c.mp4", "20261213_101010.ts"};
  std::string want;
  for (size_t i = 0; i < names.size(); ++i)
    want += names[i] + "\nhttp://192.0.2.7:9588/disk/" + encoded[i] + "\nTrue\n/disk/" + names[i] + "\n";
  EXPECT_EQ(out, want) << list.body;
}

}  // namespace
