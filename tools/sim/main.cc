// tallyrig-sim: serves simulated miners on loopback for tests, benchmarks and the demo.
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "sim/cli.h"
#include "sim/server.h"

namespace {

// Thousands of miners and their connections need thousands of descriptors.
void raise_descriptor_limit() {
  rlimit limit{};
  // Raises only the soft limit, and only up to the hard limit, which needs no privilege. If
  // getrlimit or setrlimit fails, the process runs on with its current limit.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tallyrig::sim;
  Options options;
  try {
    // Skips argv[0]. A parse error prints the message and usage and exits with 2, apart from the 1
    // used for runtime failures.
    options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "tallyrig-sim: " << e.what() << "\n" << kUsage;
    return 2;
  }
  if (options.help) {
    std::cout << kUsage;
    return 0;
  }
  raise_descriptor_limit();
  try {
    SimServer server(options);
    const std::vector<int> ports = server.ports();
    std::string out;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      out += "miner " + std::to_string(i) + " " + options.host + ":" + std::to_string(ports[i]) +
             " " + std::string(options.miners[i].profile->name) + " " +
             std::string(firmware_name(options.miners[i].firmware)) + "\n";
    }
    out += "ready\n";
    // The listing goes out in one write and is flushed before run() blocks, so a reader sees every
    // "miner" line and then "ready" only after all ports are bound.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    server.run();
  } catch (const std::exception& e) {
    std::cerr << "tallyrig-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
