/*
 * Checks banner_lines line by line against fixed expectations, starting each case from defaults()
 * and changing one or two fields. defaults() sets all interfaces, port 5050, a LAN address and an
 * mDNS publication. The blank counts in the expected strings follow from url_line's 40-column
 * padding.
 */
#include "app/banner.h"

#include <gtest/gtest.h>

namespace tallyrig {
namespace {

// The 64-character rule that banner_lines puts around each block.
const std::string kRule(64, '=');

BannerInput defaults() {
  BannerInput in;
  in.host = "0.0.0.0";
  in.port = 5050;
  in.mdns_name = "tallyrig";
  in.lan_ip = "192.168.1.23";
  in.published = true;
  in.published_host = "tallyrig.local.";
  in.start_command = "/opt/tallyrig/build/tallyrig";
  return in;
}

TEST(BannerTest, AllInterfacesWithPublicationOnPort5050) {
  const std::vector<std::string> want = {
      "",
      kRule,
      "  Tallyrig  -  open the dashboard at:",
      "    http://localhost:5050" + std::string(15, ' ') + "(this machine)",
      "    http://192.168.1.23:5050" + std::string(12, ' ') + "(from any device on your LAN)",
      "    http://tallyrig.local:5050" + std::string(10, ' ') + "(via mDNS / Bonjour)",
      kRule,
      "  Bound to 0.0.0.0 - reachable from other devices on the network.",
      "  macOS may prompt about incoming connections on first run; allow it.",
      "  mDNS published as 'tallyrig.local' (Bonjour/Avahi).",
      "  Tip: run with sudo to bind port 80 and drop ':5050' from the URL",
      "       sudo /opt/tallyrig/build/tallyrig",
      kRule,
      "",
  };
  EXPECT_EQ(banner_lines(defaults()), want);
}

// A loopback host drops the whole advice block, leaving only the URL block between two rules.
TEST(BannerTest, LoopbackHostPrintsOnlyTheUrls) {
  BannerInput in = defaults();
  in.host = "127.0.0.1";
  in.published = false;
  const std::vector<std::string> want = {
      "",
      kRule,
      "  Tallyrig  -  open the dashboard at:",
      "    http://localhost:5050" + std::string(15, ' ') + "(this machine)",
      "    http://192.168.1.23:5050" + std::string(12, ' ') + "(from any device on your LAN)",
      kRule,
      "",
  };
  EXPECT_EQ(banner_lines(in), want);
}

// Still twelve lines, because the sudo tip and its command vanish while the other lines stay.
// Without ':80' the localhost part is 20 characters and gets 20 blanks.
TEST(BannerTest, Port80HasNoPortInUrlsAndNoTip) {
  BannerInput in = defaults();
  in.port = 80;
  const auto lines = banner_lines(in);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[3], "    http://localhost" + std::string(20, ' ') + "(this machine)");
  EXPECT_EQ(lines[5], "    http://tallyrig.local" + std::string(15, ' ') + "(via mDNS / Bonjour)");
  EXPECT_EQ(lines[9], "  mDNS published as 'tallyrig.local' (Bonjour/Avahi).");
  EXPECT_EQ(lines[10], kRule);
}

// With no LAN address and no publication, the placeholder stands at index 4 and no line mentions
// mDNS. The two tip lines keep the count at twelve.
TEST(BannerTest, NoLanAddressShowsThePlaceholderAndNoMdnsLines) {
  BannerInput in = defaults();
  in.lan_ip.reset();
  in.published = false;
  const auto lines = banner_lines(in);
  EXPECT_EQ(lines[4], "    http://<this-machine-ip>:5050" + std::string(7, ' ') + "(from other devices)");
  for (const auto& l : lines) EXPECT_EQ(l.find("mDNS"), std::string::npos) << l;
  EXPECT_EQ(lines.size(), 12u);
}

// Four blanks plus this URL already pass column 40, so url_line adds no padding and the note is
// glued to the port.
TEST(BannerTest, LongNamesAreNotCutAndTheNoteFollowsDirectly) {
  BannerInput in = defaults();
  in.mdns_name = "a-very-long-name-for-this-rig";
  in.published_host = "";  // the record carries no host name: MDNS_NAME + ".local."
  const auto lines = banner_lines(in);
  EXPECT_EQ(lines[5], "    http://a-very-long-name-for-this-rig.local:5050(via mDNS / Bonjour)");
  EXPECT_EQ(lines[9], "  mDNS published as 'a-very-long-name-for-this-rig.local' (Bonjour/Avahi).");
}

// Trailing dots are removed from the registered host, but the 'published as' line still uses
// mdns_name.
TEST(BannerTest, RenamedPublicationShowsTheRegisteredHostButTheConfiguredName) {
  BannerInput in = defaults();
  in.published_host = "tallyrig-2.local..";
  const auto lines = banner_lines(in);
  EXPECT_EQ(lines[5], "    http://tallyrig-2.local:5050" + std::string(8, ' ') + "(via mDNS / Bonjour)");
  EXPECT_EQ(lines[9], "  mDNS published as 'tallyrig.local' (Bonjour/Avahi).");
}

// A 36-character URL plus the four leading blanks reaches exactly 40, so no padding is added.
TEST(BannerTest, UrlLinePadsTo40) {
  EXPECT_EQ(url_line("x", "(n)"), "    x" + std::string(35, ' ') + "(n)");
  const std::string u36(36, 'u');
  EXPECT_EQ(url_line(u36, "(n)"), "    " + u36 + "(n)");
}

}  // namespace
}  // namespace tallyrig
