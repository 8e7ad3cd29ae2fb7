/*
 * Builds the start-up banner as a list of lines from a BannerInput, using _url for each address
 * and url_line to line the notes up in one column. The URL block always has the localhost line and
 * then either the LAN address or a placeholder, plus an mDNS line when a publication was made. The
 * advice block after it appears only when the host is 0.0.0.0.
 */
#include "app/banner.h"

#include "app/settings.h"

namespace tallyrig {

std::string url_line(const std::string& url, const std::string& note) {
  std::string line = "    " + url;
  // Pads to column 40; a line already 40 characters or longer gets no blanks, so the note follows
  // the URL directly.
  if (line.size() < 40) line.append(40 - line.size(), ' ');
  return line + note;
}

std::vector<std::string> banner_lines(const BannerInput& in) {
  const std::string rule(64, '=');
  const bool all_interfaces = in.host == "0.0.0.0";
  std::vector<std::string> lines;
  lines.push_back("");
  lines.push_back(rule);
  lines.push_back("  Tallyrig  -  open the dashboard at:");
  lines.push_back(url_line(_url("localhost", in.port), "(this machine)"));
  if (in.lan_ip) {
    lines.push_back(url_line(_url(*in.lan_ip, in.port), "(from any device on your LAN)"));
  } else {
    lines.push_back(url_line(_url("<this-machine-ip>", in.port), "(from other devices)"));
  }
  if (in.published) {
    // An empty published host falls back to MDNS_NAME plus ".local."; every trailing dot is then
    // stripped, so "tallyrig-2.local.." prints as "tallyrig-2.local".
    std::string host = in.published_host.empty() ? in.mdns_name + ".local." : in.published_host;
    while (!host.empty() && host.back() == '.') host.pop_back();
    lines.push_back(url_line(_url(host, in.port), "(via mDNS / Bonjour)"));
  }
  lines.push_back(rule);
  if (all_interfaces) {
    lines.push_back("  Bound to 0.0.0.0 - reachable from other devices on the network.");
    lines.push_back("  macOS may prompt about incoming connections on first run; allow it.");
    if (in.published) {
      lines.push_back("  mDNS published as '" + in.mdns_name + ".local' (Bonjour/Avahi).");
    }
    // On port 80 the URLs already carry no port, so the sudo tip and its command are left out.
    if (in.port != 80) {
      lines.push_back("  Tip: run with sudo to bind port 80 and drop ':" + std::to_string(in.port) +
                      "' from the URL");
      lines.push_back("       sudo " + in.start_command);
    }
    lines.push_back(rule);
  }
  lines.push_back("");
  return lines;
}

}  // namespace tallyrig
