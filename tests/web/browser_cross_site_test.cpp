// A page of another site cannot change the box through a browser that holds
// the box's login, by any image, link, form or script, also when the browser
// names no origin (plain HTTP, referrerpolicy "no-referrer"); the box's own
// page and a program with the login still can. Headless Chromium, the box and
// the other site on addresses of a private network namespace.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/private_netns.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const char inside_env[] = "ENCODERD_BROWSER_TEST_IN_NETNS";
const char box_address[] = "10.77.0.1";
const char other_site_address[] = "10.77.0.2";
const char chromium[] = "/usr/bin/chromium-headless-shell";
// Debian's python, which has the Debian websocket module.
const char python[] = "/usr/bin/python3";

// The other site's page: every way a page makes a browser send a request
// that changes the box, none naming where it comes from where the browser
// lets it leave that out. Each step waits at most five seconds.
std::string other_site_page(const std::string& box) {
  return R"(<!doctype html><html><head><meta name="referrer" content="no-referrer"><title>loading</title></head>
<body><iframe name="f1"></iframe><iframe name="f2"></iframe>
<form id="form" method="POST" action=")" +
         box + R"(/set_sys" target="f1"><input name="hostname" value="evil3"></form>
<script>
const box = ")" + box + R"(";
const soap = '<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" ' +
  'xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Body><tds:SetHostname><tds:Name>evil5</tds:Name>' +
  '</tds:SetHostname></s:Body></s:Envelope>';
const bounded = (p) => Promise.race([p.catch(() => {}), new Promise((done) => setTimeout(done, 5000))]);
function img(src) {
  return bounded(new Promise((done) => {
    const i = new Image(); i.referrerPolicy = 'no-referrer'; i.onload = i.onerror = done; i.src = src;
  }));
}
function frame(name, start) {
  return bounded(new Promise((done) => { document.getElementsByName(name)[0].onload = done; start(); }));
}
(async () => {
  await img(box + '/set_sys?hostname=evil1');
  await bounded(fetch(box + '/set_sys?hostname=evil2', {mode: 'no-cors', credentials: 'include'}));
  await frame('f1', () => document.getElementById('form').submit());
  await frame('f2', () => {
    const a = document.createElement('a');
    a.href = box + '/set_sys?hostname=evil4'; a.rel = 'noreferrer'; a.target = 'f2';
    document.body.appendChild(a); a.click();
  });
  await img(box + '/onvif/device_service?xml=' + encodeURIComponent(soap));
  await bounded(fetch(box + '/onvif/device_service', {method: 'POST', mode: 'no-cors', credentials: 'include',
                                                      headers: {'Content-Type': 'text/plain'}, body: soap}));
  await img(box + '/set_misc?rm_record_file=1');
  await img(box + '/reboot');
  document.title = 'done';
})();
</script></body></html>
)";
}

// The box's own page: an image and a form POST of its own origin, as its
// settings pages send them.
const char own_page[] = R"(<!doctype html><html><head><title>loading</title></head><body><script>
(async () => {
  await new Promise((done) => {
    const i = new Image(); i.onload = i.onerror = done; i.src = '/set_sys?hostname=own1';
  });
  await fetch('/set_sys', {method: 'POST', body: new URLSearchParams('hostname=own2')}).catch(() => {});
  document.title = 'done';
})();
</script></body></html>
)";

TEST(browser_cross_site_inside, pages_of_other_sites_change_nothing_and_the_box_page_and_programs_do) {
  if (!getenv(inside_env)) GTEST_SKIP() << "started by the outer test inside a private network namespace";
  ASSERT_EQ(::access(chromium, X_OK), 0) << chromium << " (Debian package chromium-headless-shell) is missing";
  std::string root = make_temp_dir("browser-cross-site");
  int http = free_tcp_port(), site = free_tcp_port(), devtools = free_tcp_port();
  std::filesystem::create_directories(root + "/box");
  std::filesystem::create_directories(root + "/tmp/web");
  std::filesystem::create_directories(root + "/tmp/disk");
  std::filesystem::create_directories(root + "/site");
  write_whole_file(root + "/box/box.ini", "p_http_port:" + std::to_string(http) + "\nhttp_port:" +
                                              std::to_string(free_tcp_port()) + "\nrtsp_port:" +
                                              std::to_string(free_tcp_port()) +
                                              "\nhttps_enable:0\nhtml_username:admin\nhtml_password:pw\n"
                                              "hostname:studio1\nhttp_no_auth:0\n");
  write_whole_file(root + "/tmp/web/own.htm", own_page);
  write_whole_file(root + "/tmp/disk/20240101_120000.ts", "recording");
  const std::string box = "http://" + std::string(box_address) + ":" + std::to_string(http);
  const std::string other = "http://" + std::string(other_site_address) + ":" + std::to_string(site);
  write_whole_file(root + "/site/page.htm", other_site_page(box));

  child_process encoderd, site_server;
  ASSERT_TRUE(encoderd.start({ENCODERD_BINARY, "-t", std::to_string(free_tcp_port()), "-w", "0"},
                             {"ENCODERD_ROOT=" + root}, root + ".out"));
  ASSERT_TRUE(encoderd.wait_for_output("rtsp:", 30000)) << encoderd.output();
  ASSERT_TRUE(site_server.start({python, "-m", "http.server", std::to_string(site), "--bind", other_site_address,
                                 "--directory", root + "/site"},
                                {}, root + ".site"));
  std::string check;
  for (int i = 0; i < 50 && run_and_capture({"curl", "-s", "-o", "/dev/null", other + "/page.htm"}, check, 5) != 0;
       ++i)
    usleep(100 * 1000);

  // The summaries count the refusals: "<n> web changes refused: sent from
  // another site since the last report".
  auto refusals = [&] {
    const std::string text = " web changes refused: sent from another site";
    std::string log = encoderd.output();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      size_t begin = log.rfind(' ', at - 1);
      count += size_t(std::atol(log.c_str() + (begin == std::string::npos ? 0 : begin + 1)));
    }
    return count;
  };
  auto ini = [&] { return read_whole_file(root + "/box/box.ini"); };
  auto journal = [&] { return read_whole_file(root + "/commands.log"); };
  auto drive = [&](const std::string& url) {
    std::string out;
    run_and_capture({python, std::string(ENCODERD_SOURCE_DIR) + "/tests/web/browser_driver.py", chromium,
                     std::to_string(devtools), root + "/profile", "Basic YWRtaW46cHc=", url},
                    out, 120);
    return out;
  };

  // The other site's page, with the login the browser holds for the box.
  std::string visited = drive(other + "/page.htm");
  ASSERT_NE(visited.find("\"title\": \"done\""), std::string::npos) << visited;
  EXPECT_NE(visited.find("\"agent\": \"Mozilla/5.0"), std::string::npos) << visited;
  EXPECT_NE(ini().find("hostname:studio1"), std::string::npos) << ini();
  EXPECT_EQ(ini().find("evil"), std::string::npos) << ini();
  EXPECT_EQ(journal().find("reboot"), std::string::npos) << journal();
  EXPECT_TRUE(std::filesystem::exists(root + "/tmp/disk/20240101_120000.ts"));
  // What the summaries hold back is told within 10 s.
  ::sleep(11);
  size_t refused = refusals();
  EXPECT_GT(refused, 0u) << "the requests reached the box";

  // The box's own page, in the same browser with the same login.
  std::string own = drive(box + "/own.htm");
  ASSERT_NE(own.find("\"title\": \"done\""), std::string::npos) << own;
  EXPECT_NE(encoderd.output().find("hostname=own1"), std::string::npos);
  EXPECT_EQ(refusals(), refused) << "the image and the POST of the box's page were taken";
  EXPECT_NE(ini().find("hostname:own2"), std::string::npos) << ini();

  // A program with the login and no Origin or Referer.
  std::string reply;
  run_and_capture({"curl", "-s", "-u", "admin:pw", box + "/set_sys?hostname=prog1"}, reply, 20);
  EXPECT_EQ(reply, "succeed");
  EXPECT_NE(ini().find("hostname:prog1"), std::string::npos) << ini();
  if (HasFailure()) ADD_FAILURE() << encoderd.output().substr(0, 8000);
  encoderd.stop();
  site_server.stop();
  remove_box_root(root);
  ::unlink((root + ".site").c_str());
}

// Runs the test above inside a private network namespace with the box's and
// the other site's (private, not loopback) addresses on its loopback link; skips, saying so, only where no
// namespace may be made.
TEST(browser_cross_site, pages_of_other_sites_change_nothing_through_a_logged_in_browser) {
  run_in_private_netns(std::string("ip link set lo up && ip addr add ") + box_address + "/32 dev lo && ip addr add " +
                           other_site_address + "/32 dev lo",
                       inside_env,
                       "browser_cross_site_inside.pages_of_other_sites_change_nothing_and_the_box_page_and_programs_do",
                       300);
}

}  // namespace
