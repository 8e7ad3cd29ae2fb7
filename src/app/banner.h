// The console banner printed at start: where to open the dashboard. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tallyrig {

struct BannerInput {
  std::string host;                       // HOST
  long long port = 5050;                  // PORT
  std::string mdns_name;                  // MDNS_NAME
  std::optional<std::string> lan_ip;      // detect_lan_ip()
  bool published = false;                 // an mDNS publication was made
  std::string published_host;             // host name the publication carries; may be empty
  std::string start_command;              // how the program is started, for the sudo tip
};

// The banner's lines, without line ends (the first and last are empty).
std::vector<std::string> banner_lines(const BannerInput& in);

// A URL line: four blanks and the URL, padded with blanks to 40 characters, then the note.
std::string url_line(const std::string& url, const std::string& note);

}  // namespace tallyrig
