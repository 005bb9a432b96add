// XML views: escaping, secrets, element order against golden documents, well-formedness.
#include "tests/config/config_test_support.h"

#include "core/config/config_xml.h"
#include "core/xml_writer.h"
#include "tests/support/process.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Renders configuration views to XML and compares them as exact text, element order and line ends
// included. In the golden test a box.ini is put in place and loaded, view functions fill an
// xml_writer, and check wraps the text in a root element, compares it with a stored document and
// runs xmllint over it. Other tests change the shared record behind box_cfg directly, or just
// validate it, and look at single elements. The fixture installs fixed IPv6 facts, so those blocks
// do not vary with the host.
const std::string fixtures = std::string(ENCODERD_SOURCE_DIR) + "/tests/fixtures/config/";

// A file that cannot be opened gives an empty string, so a missing golden document fails the
// comparison in check.
std::string read_fixture(const std::string& name) {
  std::ifstream in(fixtures + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The document a web getter sends around a view's body.
std::string document(const std::string& root, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<" + root + ">\r\n" + body + "</" + root + ">\r\n";
}

class views : public config_fixture {
 protected:
  void SetUp() override {
    config_fixture::SetUp();
    config_device_facts f;
    f.get_ipv6_addresses = [](std::vector<ipv6_address_entry>& out, const std::string& ifname) {
      if (ifname != "eth0") return;
      out.push_back({"fe80::211:22ff:fe33:4455", 64});
      out.push_back({"fd00::168", 60});
    };
    f.get_ipv6_gateways = [](std::vector<std::string>& out, const std::string& ifname) {
      if (ifname == "eth0") out.push_back("fe80::1");
    };
    install_config_device_facts(f);
  }

  // Checks a view against its golden document and with xmllint.
  void check(const std::string& name, const std::string& root, const std::string& body) {
    SCOPED_TRACE(name);
    std::string doc = document(root, body);
    std::string golden_path = fixtures + "views/" + name + ".xml";
    // With the variable set, the golden file is rewritten before it is read back, so the
    // comparison below holds by construction and xmllint is the remaining check. The temporary
    // stream closes at the end of its statement, which flushes the bytes in time.
    if (std::getenv("UPDATE_GOLDEN")) {
      std::ofstream(golden_path, std::ios::binary) << doc;
    }
    EXPECT_EQ(doc, read_fixture("views/" + name + ".xml"));
    std::string path = real("/" + name + ".xml");
    ASSERT_TRUE(write_whole_file(path, doc));
    std::string out;
    EXPECT_EQ(run_and_capture({"/usr/bin/xmllint", "--noout", path}, out), 0) << out;
  }

  std::string view(void (*fn)(xml_writer&)) {
    xml_writer w;
    fn(w);
    return w.take();
  }
};

TEST(xml_escape_rules, each_special_character_once) {
  // An entity in the input is plain text and is escaped again, while the ampersand that escaping
  // itself produces is not. Control bytes and UTF-8 pass through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<<", "&lt;&lt;"},
      {"&lt;", "&amp;lt;"},
      {"a>b&c'd\"e", "a&gt;b&amp;c&apos;d&quot;e"},
      {"\x01\xc3\xa9\t", "\x01\xc3\xa9\t"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
}

TEST(xml_writer_elements, numbers_and_strings) {
  xml_writer w;
  // 4294967295 is the largest 32-bit value; through a signed int it would print as -1.
  w.put_uint("u", 4294967295u);
  w.put_int("i", -1);
  w.put_string("s", "");
  w.put_string("t", "a&b");
  EXPECT_EQ(w.text(), "<u>4294967295</u>\r\n<i>-1</i>\r\n<s></s>\r\n<t>a&amp;b</t>\r\n");
}

TEST_F(views, fixture_box_ini_gives_the_known_views) {
  put_file("/box/box.ini", read_fixture("views_box.ini"));
  config_load();

  check("sys", "sys", view(config_network_xml));
  check("adv", "adv", view(config_advanced_xml));
  xml_writer input;
  config_input_audio_xml(input, 0);
  check("input", "input", input.take());
  xml_writer output;
  config_stream_xml(output, 0, 1);
  check("output1", "output", output.take());
  xml_writer osd;
  config_osd_xml(osd, 0, 1, 2);
  check("osd1_2", "osd", osd.take());
}

TEST_F(views, secrets_are_present_and_empty) {
  put_file("/box/box.ini", read_fixture("views_box.ini"));
  config_load();
  std::string all = view(config_network_xml) + view(config_advanced_xml);
  xml_writer w;
  config_input_audio_xml(w, 0);
  config_stream_xml(w, 0, 1);
  all += w.take();
  // The fixture's secret values are recognised by the word they contain, as in secret-web. Absence
  // alone would also hold if the elements were gone, so the loop requires each one to be present
  // and empty.
  EXPECT_EQ(all.find("secret"), std::string::npos);
  for (const char* empty : {"<html_password></html_password>", "<wifi_hostap_psk></wifi_hostap_psk>",
                            "<wifi_psk></wifi_psk>", "<g4_password></g4_password>",
                            "<https_private_pass></https_private_pass>", "<frp_token></frp_token>",
                            "<gb28181_user_pwd></gb28181_user_pwd>", "<srt_key></srt_key>",
                            "<trtc_publish_user_sig></trtc_publish_user_sig>",
                            "<agora_publish_token></agora_publish_token>"})
    EXPECT_NE(all.find(empty), std::string::npos) << empty;
  // The record itself keeps them.
  EXPECT_EQ(box_cfg().html_password, "secret-web");
}

TEST_F(views, indices_out_of_range_show_the_first_record) {
  config_validate();
  xml_writer nine, zero;
  config_stream_xml(nine, 3, 9);
  config_stream_xml(zero, 0, 0);
  EXPECT_EQ(nine.text(), zero.text());
  // Equality does not tell which record was shown; this pins it to input 0, output 0.
  EXPECT_NE(nine.text().find("<input>0</input>\r\n<output>0</output>\r\n"), std::string::npos);
  xml_writer a, b;
  config_osd_xml(a, 0, -1, 7);
  config_osd_xml(b, 0, 0, 0);
  EXPECT_EQ(a.text(), b.text());
}

TEST_F(views, osd_preview_address) {
  config_validate();
  auto preview_of = [](int stream) {
    xml_writer w;
    config_osd_xml(w, 0, stream, 0);
    size_t p = w.text().find("<preview>");
    // Cutting from the tag to the end of the text makes the comparisons also require that preview
    // is the last element.
    return p == std::string::npos ? std::string("none") : w.text().substr(p);
  };
  // Stream 0 is H.265, so its preview stream 5 is shown.
  EXPECT_EQ(preview_of(0), "<preview>http://192.168.1.168/0_preview.mjpg</preview>\r\n");
  EXPECT_EQ(preview_of(4), "<preview>http://192.168.1.168/vi_preview.mjpg</preview>\r\n");
  EXPECT_EQ(preview_of(2), "none");  // idle stream, preview off
  EXPECT_EQ(preview_of(8), "none");

  // With DHCP the lease address is shown.
  box_cfg().dhcp_enable = 1;
  // The line end in the lease file must not reach the address in the URL.
  put_file("/tmp/eth0_dhcp_ip", "10.9.8.7\r\n");
  EXPECT_EQ(preview_of(0), "<preview>http://10.9.8.7/0_preview.mjpg</preview>\r\n");
}

TEST_F(views, field_to_frame_shows_interlaced_2) {
  box_cfg().field_to_frame = 1;
  box_cfg().interlaced_only_bottom = 0;
  // Searching backwards from position 0 is a prefix test, so the element must also come first. The
  // record holds 0, so the 2 comes from field_to_frame.
  EXPECT_EQ(view(config_advanced_xml).rfind("<interlaced_only_bottom>2</interlaced_only_bottom>\r\n", 0), 0u);
}

TEST_F(views, empty_address_lists_give_only_the_block_lines) {
  // Drops the addresses that SetUp installed; both blocks must still be opened and closed.
  reset_config_device_facts();
  use_device(nullptr);
  std::string sys = view(config_network_xml);
  EXPECT_NE(sys.find("<ipv6_ips>\r\n</ipv6_ips>\r\n<ipv6_gateways>\r\n</ipv6_gateways>\r\n"), std::string::npos);
}

}  // namespace
