// Where a request that changes the box may come from, told from its head
// alone: the box's own pages and programs pass, a page of another site does
// not, also when the browser names no origin.
#include "servers/web/setter_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string chromium =
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36";
const std::string firefox = "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0";

std::string head(const std::string& request_line, const std::vector<std::string>& headers) {
  std::string text = request_line + "\r\nHost: 10.77.0.1:8080\r\n";
  for (const std::string& h : headers) text += h + "\r\n";
  return text + "\r\n";
}

TEST(cross_site_guard, browsers_must_show_the_box_page_and_programs_need_not) {
  const std::string get = "GET /set_sys?hostname=x HTTP/1.1";
  const std::string post = "POST /set_sys HTTP/1.1";
  const std::string soap = "POST /onvif/device_service HTTP/1.1";
  const std::string self = "http://10.77.0.1:8080";
  struct row {
    const char* what;
    std::string line;
    std::vector<std::string> headers;
    bool refused;
  } rows[] = {
      // Programs: no origin named, and no browser's User-Agent.
      {"curl", get, {"User-Agent: curl/7.88.1"}, false},
      {"no User-Agent", get, {}, false},
      {"python", post, {"User-Agent: python-requests/2.28", "Content-Type: application/x-www-form-urlencoded"}, false},
      {"a program that names the box", get, {"User-Agent: curl/7.88.1", "Origin: " + self}, false},
      // Browsers over plain HTTP with a no-referrer page: nothing but the User-Agent.
      {"image, no referrer", get, {chromium}, true},
      {"image, Firefox", get, {firefox}, true},
      {"link, no referrer", "GET /reboot HTTP/1.1", {chromium}, true},
      {"HEAD", "HEAD /reboot HTTP/1.1", {chromium}, true},
      {"form, plain text", post, {chromium, "Content-Type: text/plain"}, true},
      {"form, urlencoded", post, {chromium, "Content-Type: application/x-www-form-urlencoded"}, true},
      {"form, multipart", post, {chromium, "Content-Type: multipart/form-data; boundary=x"}, true},
      {"beacon without a type", post, {chromium}, true},
      // What a page can send only after a preflight the box never approves.
      {"SOAP from a program with a browser's User-Agent", soap, {chromium, "Content-Type: application/soap+xml"},
       false},
      {"PUT", "PUT /set_sys HTTP/1.1", {chromium}, false},
      // The box's own page names it.
      {"own page, Referer", get, {chromium, "Referer: " + self + "/index.htm"}, false},
      {"own page, Origin", post, {chromium, "Origin: " + self, "Content-Type: text/plain"}, false},
      {"own page over HTTPS", get, {chromium, "Sec-Fetch-Site: same-origin"}, false},
      {"typed into the address bar over HTTPS", get, {chromium, "Sec-Fetch-Site: none"}, false},
      // Another site named.
      {"other Origin", post, {chromium, "Origin: http://10.77.0.2:8000"}, true},
      {"opaque Origin", post, {chromium, "Origin: null"}, true},
      {"other Referer", get, {chromium, "Referer: http://10.77.0.2:8000/page.htm"}, true},
      {"other Referer from a program", get, {"User-Agent: curl/7.88.1", "Referer: http://evil.example/"}, true},
      {"cross-site fetch metadata", get, {chromium, "Sec-Fetch-Site: cross-site"}, true},
      {"same-site is not the box", get, {chromium, "Sec-Fetch-Site: same-site"}, true},
      // The names in any letter case, as an HTTP/2 gateway writes them all.
      {"other origin, lower case", post, {"user-agent: curl/7.88.1", "origin: http://10.77.0.2:8000"}, true},
      {"other referer, upper case", get, {"USER-AGENT: curl/7.88.1", "REFERER: http://evil.example/"}, true},
      {"cross-site fetch metadata, lower case", get, {"sec-fetch-site: cross-site"}, true},
      {"a browser's agent, lower case", get, {"user-agent: " + chromium.substr(12)}, true},
      {"own page, origin in lower case", post, {chromium, "origin: " + self, "content-type: text/plain"}, false},
  };
  for (const row& r : rows)
    EXPECT_EQ(cross_site_request(head(r.line, r.headers)), r.refused) << r.what;
}

// Naming no origin, a request from a browser is refused and one from a
// program is not, told apart by the engine every browser's agent names;
// some programs' agents begin "Mozilla/" too.
TEST(cross_site_guard, a_browser_is_known_by_its_engine_and_not_by_mozilla) {
  struct row {
    const char* agent;
    bool browser;
  } rows[] = {
      {"Mozilla/5.0 (Windows NT; Windows NT 10.0; en-US) WindowsPowerShell/5.1.19041.3031", false},
      {"Mozilla/5.0 (Windows NT 10.0; Microsoft Windows 10.0.19045; en-US) PowerShell/7.4.0", false},
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", false},
      {"Wget/1.21.4", false},
      {"PostmanRuntime/7.36.0", false},
      {"VLC/3.0.20 LibVLC/3.0.20", false},
      {"Lavf/60.16.100", false},
      {"gSOAP/2.8", false},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4.1 "
       "Safari/605.1.15",
       true},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
       "Safari/537.36 Edg/124.0.2478.51",
       true},
      {"Mozilla/5.0 (Linux; Android 14; SM-S921B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/25.0 "
       "Chrome/121.0.0.0 Mobile Safari/537.36",
       true},
      {"Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko", true},
      {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)", true},
      {"Opera/9.80 (Windows NT 6.1; WOW64) Presto/2.12.388 Version/12.18", true},
      {"Mozilla/5.0 (Linux; x86_64) Ladybird/1.0", true},
  };
  for (const row& r : rows)
    EXPECT_EQ(cross_site_request(head("GET /set_adv HTTP/1.1", {std::string("User-Agent: ") + r.agent})), r.browser)
        << r.agent;
}

TEST(cross_site_guard, only_a_post_with_a_soap_type_is_a_soap_post) {
  const std::string post = "POST /onvif/device_service HTTP/1.1";
  struct row {
    std::string line;
    const char* type;  // nullptr: no Content-Type
    bool soap;
  } rows[] = {
      {post, "application/soap+xml; charset=utf-8; action=\"x\"", true},
      {post, "Application/SOAP+XML", true},
      {post, "text/xml; charset=utf-8", true},
      {post, "application/xml", true},
      {post, "text/plain", false},
      {post, "application/x-www-form-urlencoded", false},
      {post, "multipart/form-data; boundary=x", false},
      {post, "application/soap+xmlx", false},
      {post, nullptr, false},
      {"GET /onvif/device_service?xml=x HTTP/1.1", "application/soap+xml", false},
      {"PUT /onvif/device_service HTTP/1.1", "application/soap+xml", false},
  };
  for (const row& r : rows) {
    std::vector<std::string> headers;
    if (r.type) headers.push_back(std::string("Content-Type: ") + r.type);
    EXPECT_EQ(soap_post(head(r.line, headers)), r.soap) << r.line << " " << (r.type ? r.type : "(none)");
  }
}

}  // namespace
