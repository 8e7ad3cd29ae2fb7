#include "shell/mdns.h"

namespace tallyrig {

struct MdnsPublication::Impl {};

MdnsPublication start_mdns(const std::string&, const std::optional<std::string>&, long long) {
  // Publication arrives with the desktop-shell work; until then nothing is announced.
  return {};
}

void stop_mdns(MdnsPublication& publication) { publication.impl.reset(); }

}  // namespace tallyrig
