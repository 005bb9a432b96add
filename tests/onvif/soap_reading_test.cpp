// Reading requests: which operation a body asks for, the values setters take,
// the envelope checks, the UsernameToken and which datagrams are Probes.
#include "core/config/config.h"
#include "platform/clock.h"
#include "servers/onvif/soap_request.h"
#include "servers/onvif/ws_discovery.h"
#include "servers/onvif/ws_security.h"
#include "servers/web/http_parse.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

// Feeds hand-written XML to the readers behind the ONVIF service and compares what they make of
// it, without starting a box. Most tests are tables of a text and its expected result, with the
// text itself as the failure message where no label is given. This helper wraps header and body in
// a SOAP 1.2 envelope for the tests that need a whole document. The UsernameToken tests also
// depend on state that lasts between calls, namely the configuration, the clock and the remembered
// nonces, so their fixture sets these up and their order of checks matters.
std::string envelope(const std::string& header, const std::string& body) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>" + header +
         "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

TEST(onvif_actions, names_that_prefix_others_are_not_mistaken_for_them) {
  // Each body goes to both the device and the media reader, and an empty list means that the
  // reader does not know the operation. The result can hold more than one action: SetOSD with
  // GetUsers gives both, while GetOSDs with SetOSD gives get_osds alone.
  struct row {
    const char* body;
    std::vector<onvif_action> device, media;
  } rows[] = {
      {"<GetProfile><ProfileToken>XProfile0</ProfileToken></GetProfile>", {}, {onvif_action::get_profile}},
      {"<GetProfiles/>", {}, {onvif_action::get_profiles}},
      {"<trt:GetVideoSourceConfiguration/>", {}, {onvif_action::get_video_source_configuration}},
      {"<trt:GetVideoSourceConfigurations/>", {}, {onvif_action::get_video_source_configurations}},
      {"<GetAudioEncoderConfigurationOptions/>", {}, {onvif_action::get_audio_encoder_configuration_options}},
      {"<GetAudioEncoderConfiguration/>", {}, {onvif_action::get_audio_encoder_configuration}},
      {"<GetSnapshotUri/>", {}, {onvif_action::get_snapshot_uri}},
      // Two names: the list's order decides, not the body's.
      {"<GetHostname/><GetCapabilities/>", {onvif_action::get_capabilities}, {}},
      {"<SetOSD/><GetUsers/>", {}, {onvif_action::set_osd, onvif_action::get_users}},
      {"<GetOSDs/><SetOSD/>", {}, {onvif_action::get_osds}},
      {"<SystemReboot/>", {onvif_action::system_reboot}, {}},
      {"<tptz:ContinuousMove/>", {}, {}},
  };
  for (const row& r : rows) {
    EXPECT_EQ(device_actions(r.body), r.device) << r.body;
    EXPECT_EQ(media_actions(r.body), r.media) << r.body;
  }
  // Operations outside the device and media lists have a reader of their own, which also returns
  // an empty list for a name it does not take.
  EXPECT_EQ(other_actions("<GetMoveOptions/>"), std::vector<onvif_action>{onvif_action::get_move_options});
  EXPECT_TRUE(other_actions("<GetStatus/>").empty());
}

// The number is read right behind the prefix. No digits count as 0, and -1 stands for a missing
// prefix or a number out of range: "XProfile12" gives -1 and is not cut down to 1.
TEST(onvif_actions, token_numbers_are_accepted_from_zero_to_eight) {
  struct row {
    const char* body;
    int number;
  } rows[] = {
      {"<ProfileToken>XProfile2</ProfileToken>", 2}, {"token=\"XProfile8\"", 8},
      {"<ProfileToken>XProfile</ProfileToken>", 0},  {"XProfile12", -1},
      {"XProfile9", -1},                             {"XProfile-1", -1},
      {"<ProfileToken>Profile1</ProfileToken>", -1}, {"XProfile", 0},
  };
  for (const row& r : rows) EXPECT_EQ(token_number(r.body, "XProfile"), r.number) << r.body;
}

TEST(onvif_actions, setters_read_their_values) {
  // The request has the time before the date and lacks its closing tag; the values are found by
  // element name all the same.
  date_time_request t = read_date_time_request(
      "<SetSystemDateAndTime><DateTimeType>Manual</DateTimeType><UTCDateTime><Time><Hour>7</Hour><Minute>5</Minute>"
      "<Second>0</Second></Time><Date><Year>2024</Year><Month>3</Month><Day>9</Day></Date></UTCDateTime>");
  EXPECT_TRUE(t.manual);
  // Comparing the six values as one list shows all of them when a single one is wrong.
  EXPECT_EQ(std::vector<int64_t>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
            std::vector<int64_t>({2024, 3, 9, 7, 5, 0}));
  // A type other than Manual leaves manual false, even though an hour is present.
  EXPECT_FALSE(read_date_time_request("<DateTimeType>NTP</DateTimeType><Hour>7</Hour>").manual);

  EXPECT_EQ(read_set_hostname("<tds:SetHostname><tds:Name>studio</tds:Name></tds:SetHostname>"), "studio");
  // "Username" ends in "name", but its text must not be taken for the new host name: a request
  // without a Name element gives an empty string.
  EXPECT_EQ(read_set_hostname("<Username>admin</Username><SetHostname/>"), "");
  // The part behind "name:" is the result when the scope has one; otherwise, as in the next check,
  // the whole scope text comes back.
  EXPECT_EQ(read_set_scopes("<SetScopes><Scopes>x name:studio1</Scopes></SetScopes>"), "studio1");
  EXPECT_EQ(read_set_scopes("<SetScopes><Scopes>onvif://www.onvif.org/location/x</Scopes></SetScopes>"),
            "onvif://www.onvif.org/location/x");

  // Escapes are handed on as they were written: "&amp;" is not turned into "&" at this stage.
  element_text osd = read_set_osd_text("<OSD token=\"OsdToken_100\"><tt:PlainText>Cam &amp; 1</tt:PlainText>");
  EXPECT_TRUE(osd.found);
  EXPECT_EQ(osd.value, "Cam &amp; 1");
  // The text counts for the token OsdToken_100; the same text under OsdToken_101 is reported as
  // not found.
  EXPECT_FALSE(read_set_osd_text("<OSD token=\"OsdToken_101\"><tt:PlainText>x</tt:PlainText>").found);
}

// Clients write the same request with the namespace prefixes of their own
// choosing, or none, or a default namespace.
TEST(onvif_actions, setters_find_their_elements_whatever_the_prefix) {
  // A row holds the same four requests in one client's spelling, so the expected values below are
  // the same for all rows.
  struct row {
    const char* what;
    std::string date_time, hostname, scopes, osd;
  } rows[] = {
      {"no prefix",
       "<SetSystemDateAndTime><DateTimeType>Manual</DateTimeType><UTCDateTime><Time><Hour>7</Hour><Minute>5</Minute>"
       "<Second>1</Second></Time><Date><Year>2031</Year><Month>3</Month><Day>9</Day></Date></UTCDateTime>"
       "</SetSystemDateAndTime>",
       "<SetHostname><Name>studio</Name></SetHostname>", "<SetScopes><Scopes>x name:studio</Scopes></SetScopes>",
       "<SetOSD><OSD token=\"OsdToken_100\"><TextString><PlainText>Cam</PlainText></TextString></OSD></SetOSD>"},
      {"node-onvif prefixes",
       "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType><tds:DaylightSavings>false</"
       "tds:DaylightSavings><tds:UTCDateTime><tt:Time><tt:Hour>7</tt:Hour><tt:Minute>5</tt:Minute><tt:Second>1</"
       "tt:Second></tt:Time><tt:Date><tt:Year>2031</tt:Year><tt:Month>3</tt:Month><tt:Day>9</tt:Day></tt:Date></"
       "tds:UTCDateTime></tds:SetSystemDateAndTime>",
       "<tds:SetHostname><tds:Name>studio</tds:Name></tds:SetHostname>",
       "<tds:SetScopes><tds:Scopes>x name:studio</tds:Scopes></tds:SetScopes>",
       "<trt:SetOSD><trt:OSD token=\"OsdToken_100\"><tt:TextString><tt:PlainText>Cam</tt:PlainText></tt:TextString>"
       "</trt:OSD></trt:SetOSD>"},
      {"other prefixes and attributes",
       "<d:SetSystemDateAndTime xmlns:d=\"urn:d\"><d:DateTimeType> Manual </d:DateTimeType><d:UTCDateTime><s:Time "
       "xmlns:s=\"urn:s\"><s:Hour>7</s:Hour><s:Minute>5</s:Minute><s:Second>1</s:Second></s:Time><s:Date "
       "xmlns:s=\"urn:s\"><s:Year> 2031</s:Year><s:Month>3</s:Month><s:Day>9</s:Day></s:Date></d:UTCDateTime></"
       "d:SetSystemDateAndTime>",
       "<ns0:SetHostname xmlns:ns0=\"urn:d\"><ns0:Name xml:lang=\"en\">studio</ns0:Name></ns0:SetHostname>",
       "<ns0:SetScopes><ns0:Scopes>x name:studio</ns0:Scopes></ns0:SetScopes>",
       "<m:SetOSD><m:OSD token=\"OsdToken_100\"><x:TextString><x:PlainText>Cam</x:PlainText></x:TextString></m:OSD>"
       "</m:SetOSD>"},
  };
  for (const row& r : rows) {
    date_time_request t = read_date_time_request(r.date_time);
    // The last row has blanks around "Manual" and before "2031"; they must not keep the type from
    // being recognised or the year from being read.
    EXPECT_TRUE(t.manual) << r.what;
    EXPECT_EQ(std::vector<int64_t>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
              std::vector<int64_t>({2031, 3, 9, 7, 5, 1}))
        << r.what;
    // In the last row the Name element carries an attribute, so its opening tag is more than the
    // bare name.
    EXPECT_EQ(read_set_hostname(r.hostname), "studio") << r.what;
    EXPECT_EQ(read_set_scopes(r.scopes), "studio") << r.what;
    element_text osd = read_set_osd_text(r.osd);
    EXPECT_TRUE(osd.found) << r.what;
    EXPECT_EQ(osd.value, "Cam") << r.what;
  }
}

// The web server hands a POST body to the ONVIF service when it is an XML
// document, however the document starts.
TEST(onvif_envelope, the_request_reader_takes_every_start_of_a_soap_document) {
  // Shared by the rows, which vary what stands in front of it: a declaration, white space, a
  // byte-order mark or nothing.
  const std::string envelope_only =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><GetDeviceInformation/></s:Body>"
      "</s:Envelope>";
  struct row {
    const char* what;
    std::string body;
    bool xml;
  } rows[] = {
      {"declaration", "<?xml version=\"1.0\"?>" + envelope_only, true},
      {"no declaration", envelope_only, true},
      {"other prefix",
       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\"><SOAP-ENV:Body/></"
       "SOAP-ENV:Envelope>",
       true},
      {"default namespace", "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Body/></Envelope>", true},
      {"white space first", "\r\n  \t<?xml version=\"1.0\"?>" + envelope_only, true},
      {"byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?>" + envelope_only, true},
      {"byte-order mark and white space", "\xEF\xBB\xBF\n" + envelope_only, true},
      {"a form", "user=admin&pass=x", false},
      {"another element", "<html><body/></html>", false},
      {"a longer name", "<s:EnvelopeX/>", false},
  };
  for (const row& r : rows) {
    // Content-Length is the size in bytes, so the three bytes of a byte-order mark are counted
    // too.
    std::string request = "POST /onvif/device_service HTTP/1.1\r\nHost: box\r\nContent-Type: application/soap+xml"
                          "\r\nContent-Length: " +
                          std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
    std::string method, path, xml;
    http_params params;
    ASSERT_TRUE(parse_request_params(request, method, path, params)) << r.what;
    // An XML body is filed under the parameter "xml", the name a query string would use. For other
    // bodies, such as a form or an element called EnvelopeX, there must be no such parameter.
    EXPECT_EQ(query_param(params, "xml", xml), r.xml) << r.what;
    if (r.xml) {
      // The body arrives unchanged, with any byte-order mark or leading white space still in
      // front.
      EXPECT_EQ(xml, r.body) << r.what;
    }
  }
}

TEST(onvif_envelope, bodies_that_cannot_be_answered_are_named) {
  // Covers what makes an envelope unanswerable. A document type is refused in upper and lower
  // case, even when a good envelope follows. The old SOAP 1.1 namespace has a result apart from
  // that of an unknown one. The cut at 90 characters falls inside the opening Body tag, and the
  // last row lacks nothing but the final ">".
  struct row {
    std::string body;
    soap_problem problem;
  } rows[] = {
      {envelope("", "<GetProfiles/>"), soap_problem::none},
      {"<?xml version=\"1.0\"?><!DOCTYPE lol [<!ENTITY a \"aaaa\">]>" + envelope("", "<GetHostname>&a;</GetHostname>"),
       soap_problem::doctype},
      {"<!doctype x SYSTEM \"file:///etc/passwd\">" + envelope("", ""), soap_problem::doctype},
      {"<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><GetProfiles/></s:Body></"
       "s:Envelope>",
       soap_problem::soap11},
      {"<s:Envelope xmlns:s=\"urn:other\"><s:Body><GetProfiles/></s:Body></s:Envelope>", soap_problem::not_soap12},
      {envelope("", "<GetProfiles/>").substr(0, 90), soap_problem::truncated},
      {"<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><GetProfiles/></s:Body></s:Envelope",
       soap_problem::truncated},
  };
  for (const row& r : rows) EXPECT_EQ(soap_envelope_problem(r.body), r.problem) << r.body;
}

// SHA-1 gives 20 bytes, which become 28 base64 characters plus a closing zero, so 64 bytes are
// enough. EVP_EncodeBlock returns the length without that zero.
std::string sha1_base64(const std::string& text) {
  unsigned char sha[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), sha, &n, EVP_sha1(), nullptr);
  unsigned char out[64];
  int len = EVP_EncodeBlock(out, sha, int(n));
  return std::string(reinterpret_cast<char*>(out), size_t(len));
}

// Builds a WS-Security header. The digest is the base64 of SHA-1 over raw nonce, Created and
// password, while the message carries the nonce in base64, so callers pass both forms and must
// keep them in step. With another type the password is put in as plain text.
std::string token_header(const std::string& user, const std::string& password, const std::string& nonce_b64,
                         const std::string& nonce_raw, const std::string& created,
                         const char* type = "PasswordDigest") {
  return "<Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
         "<UsernameToken><Username>" +
         user + "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-"
                "token-profile-1.0#" +
         type + "\">" + (std::string(type) == "PasswordDigest" ? sha1_base64(nonce_raw + created + password) : password) +
         "</Password><Nonce>" + nonce_b64 + "</Nonce><wsu:Created>" + created + "</wsu:Created></UsernameToken></Security>";
}

// Gives the token checks a known login, a clock that stands still and an empty nonce memory, and
// puts configuration and clock back afterwards.
class username_tokens : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    // The whole configuration is copied, because box_cfg() is shared with the other tests in this
    // program.
    saved_ = box_cfg();
    box_cfg().html_username = "admin";
    box_cfg().html_password = "pw";
    // Nonces accepted earlier are remembered outside the fixture; left there, they would make a
    // first use look like a replay.
    reset_username_token_nonces();
    platform::set_clock(&clock_);
    int64_t seconds = 0;
    ASSERT_TRUE(parse_utc_time("2026-03-09T07:05:00Z", seconds));
    // The clock takes microseconds. It now stands at 07:05:00 and moves when a test advances it,
    // so the ages of the tokens do not depend on the speed of the run.
    clock_.set_realtime_us(seconds * 1000000);
  }
  void TearDown() override {
    // The manual clock is a member of this fixture, so it must be withdrawn before the object is
    // destroyed.
    platform::set_clock(nullptr);
    box_cfg() = saved_;
    host_fixture::TearDown();
  }
  // Runs a header through both stages, reading the token from an envelope and then judging it. An
  // accepted token is remembered, so calling this twice with the same header gives different
  // results.
  token_check check(const std::string& header) {
    return check_username_token(read_username_token(envelope(header, "<SetHostname/>")));
  }
  platform::manual_clock clock_;
  box_config saved_;
};

TEST_F(username_tokens, digest_time_and_nonce_decide) {
  // "MTIzNDU2Nzg5MGFiY2RlZg==" is "1234567890abcdef".
  const std::string nonce = "MTIzNDU2Nzg5MGFiY2RlZg==", raw = "1234567890abcdef";
  // Against a clock at 07:05:00, a Created 50 seconds old passes, and one ten minutes early or
  // late is out of time. The second row has a new Created and therefore a new digest, yet counts
  // as replayed: the nonce alone decides that.
  struct row {
    const char* what;
    std::string header;
    token_check result;
  } rows[] = {
      {"right", token_header("admin", "pw", nonce, raw, "2026-03-09T07:04:10.250Z"), token_check::accepted},
      {"same nonce again", token_header("admin", "pw", nonce, raw, "2026-03-09T07:04:11Z"), token_check::replayed},
      {"wrong password", token_header("admin", "px", "QUJDRA==", "ABCD", "2026-03-09T07:05:00Z"), token_check::wrong},
      {"other user", token_header("root", "pw", "QUJDRQ==", "ABCE", "2026-03-09T07:05:00Z"), token_check::wrong},
      {"created long ago", token_header("admin", "pw", "QUJDRg==", "ABCF", "2026-03-09T06:55:00Z"),
       token_check::out_of_time},
      {"created in the future", token_header("admin", "pw", "QUJDRw==", "ABCG", "2026-03-09T07:15:00Z"),
       token_check::out_of_time},
      {"plain text password", token_header("admin", "pw", "QUJDSA==", "ABCH", "2026-03-09T07:05:00Z", "PasswordText"),
       token_check::bad_form},
      {"nonce not base64", token_header("admin", "pw", "A*B", "", "2026-03-09T07:05:00Z"), token_check::bad_form},
      {"no time zone form", token_header("admin", "pw", "QUJDSQ==", "ABCI", "09/03/2026 07:05"),
       token_check::bad_form},
      {"no token", "", token_check::absent},
  };
  // The rows must run in this order, since the replay in the second depends on the first having
  // been accepted.
  for (const row& r : rows) EXPECT_EQ(check(r.header), r.result) << r.what;

  // The same nonce bytes spelt another way are the same nonce: the last digit
  // before "==" carries four unused bits, so 16 bytes have 16 spellings.
  const std::string other = "QUJDREVGR0hJSktMTU5PUA==", other_raw = "ABCDEFGHIJKLMNOP";
  EXPECT_EQ(check(token_header("admin", "pw", other, other_raw, "2026-03-09T07:05:00Z")), token_check::accepted);
  const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int k = 1; k < 16; ++k) {  // "A" is 0: "B" to "P" differ only in the unused bits
    std::string spelt = other;
    // For k = 1 the text ends in "UB==" where the first had "UA==", and both decode to the same 16
    // bytes. The digest therefore stays right, and a memory that compared the text instead of the
    // bytes would let the token through again.
    spelt[21] = digits[k];
    EXPECT_EQ(check(token_header("admin", "pw", spelt, other_raw, "2026-03-09T07:05:00Z")), token_check::replayed)
        << spelt;
  }

  // A nonce that failed is not remembered; one that passed is forgotten
  // once its window has gone by, and then its stale Created is refused.
  EXPECT_EQ(check(token_header("admin", "pw", "QUJDRA==", "ABCD", "2026-03-09T07:05:00Z")), token_check::accepted);
  // Moves the clock on by two windows and ten seconds, given in milliseconds. The token from the
  // first row is now refused for its age, and the result is out_of_time, not replayed.
  clock_.advance_ms((2 * username_token_window_s + 10) * 1000);
  EXPECT_EQ(check(token_header("admin", "pw", nonce, raw, "2026-03-09T07:04:10.250Z")), token_check::out_of_time);
}

TEST(ws_discovery_probe, only_probes_with_an_id_are_answered) {
  // A Probe that uses default namespaces and declares its prefixes on the elements themselves, so
  // it cannot be recognised by fixed prefixes.
  const std::string client_probe =
      "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:dn=\"http://www.onvif.org/ver10/network/"
      "wsdl\"><Header><wsa:MessageID xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">urn:uuid:1234</"
      "wsa:MessageID><wsa:Action xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">http://"
      "schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action></Header><Body><Probe xmlns=\"http://"
      "schemas.xmlsoap.org/ws/2005/04/discovery\"><Types>dn:NetworkVideoTransmitter</Types><Scopes /></Probe></"
      "Body></Envelope>";
  probe_request p = read_probe(client_probe);
  EXPECT_TRUE(p.is_probe);
  EXPECT_EQ(p.message_id, "urn:uuid:1234");

  // An answer made by the code under test. It is the first datagram below that must be ignored,
  // and its contents are checked at the end.
  std::string our_answer = probe_matches_message(new_message_id(), "urn:uuid:1234", wired_endpoint_id("00:11"),
                                                 device_service_xaddr("10.0.0.5", 8080));
  // Each datagram misses one condition. A Probe element is not enough if the id is missing or the
  // Action names another message, an id outside its element does not count, and a document type
  // rules out an otherwise complete Probe.
  struct row {
    const char* what;
    std::string datagram;
  } rows[] = {
      {"our own answer", our_answer},
      {"a Hello", envelope("<a:MessageID>urn:uuid:9</a:MessageID>", "<d:Hello><d:Types>x</d:Types></d:Hello>")},
      {"a Resolve", envelope("<a:MessageID>urn:uuid:9</a:MessageID>", "<d:Resolve/>")},
      {"a Probe without an id", envelope("", "<d:Probe/>")},
      {"a Probe with another action",
       envelope("<a:MessageID>uuid:9</a:MessageID><a:Action>http://x/ProbeMatches</a:Action>", "<d:Probe/>")},
      {"a bare id", "uuid:1234</x>"},
      {"entities", "<!DOCTYPE x [<!ENTITY e \"e\">]>" + envelope("<a:MessageID>&e;</a:MessageID>", "<d:Probe/>")},
  };
  for (const row& r : rows) EXPECT_FALSE(read_probe(r.datagram).is_probe) << r.what;

  // RelatesTo repeats the id of the Probe, which lets the asker match the answer to its question.
  EXPECT_NE(our_answer.find("<wsa:RelatesTo>urn:uuid:1234</wsa:RelatesTo>"), std::string::npos);
  EXPECT_NE(our_answer.find("<wsdd:XAddrs>http://10.0.0.5:8080/onvif/device_service</wsdd:XAddrs>"),
            std::string::npos);
  // Two calls in a row must differ, so that receivers do not take a second message for a copy of
  // the first.
  EXPECT_NE(new_message_id(), new_message_id());
  // The last group is the hardware address in lower case without colons, so the id stays the same
  // for the same address.
  EXPECT_EQ(wired_endpoint_id("00:11:22:AA:BB:CC"), "urn:uuid:99e68065-39b6-cd88-b8ea-001122aabbcc");
  // The wireless id differs in the fourth group, b89a against b8ea, so the two stay apart even for
  // one and the same hardware address.
  EXPECT_EQ(wifi_endpoint_id("00:11:22:AA:BB:CC"), "urn:uuid:99e68065-39b6-cd88-b89a-001122aabbcc");
}

}  // namespace
