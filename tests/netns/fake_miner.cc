// A minimal stand-in for one miner (or for a host that is not a miner) on a given address, for
// tests that build their own network inside namespaces.
//
//   tallyrig_fake_miner --bind ADDR:PORT --mode MODE [--hashrate JSON] [--hostname TEXT] [--bare]
//
// Modes, for GET /api/system/info:
//   miner          200 with a telemetry object (hashRate from --hashrate, default 1062.87)
//   204            204 with no body
//   no-asic        200 with hashRate but no ASICModel
//   null-hashrate  200 with ASICModel and a null hashRate
//   silent         accepts connections (the kernel's backlog) and never answers
// --bare leaves hostname and version out of the telemetry.
// GET /__fake/requests answers the requests received so far: [{"method","path","user_agent"}].
// Prints "ready" once it listens; runs until killed, and dies with its parent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

struct Options {
  std::string host;
  int port = 0;
  std::string mode = "miner";
  Json hashrate = 1062.87;
  std::string hostname = "bitaxe";
  bool bare = false;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "tallyrig_fake_miner: " << why
            << "\nusage: tallyrig_fake_miner --bind ADDR:PORT --mode "
               "miner|204|no-asic|null-hashrate|silent [--hashrate JSON] [--hostname TEXT] "
               "[--bare]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--bind") {
      const std::string v = value();
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) usage("--bind wants ADDR:PORT");
      o.host = v.substr(0, colon);
      o.port = std::stoi(v.substr(colon + 1));
    } else if (arg == "--mode") {
      o.mode = value();
    } else if (arg == "--hashrate") {
      o.hashrate = Json::parse(value());
    } else if (arg == "--hostname") {
      o.hostname = value();
    } else if (arg == "--bare") {
      o.bare = true;
    } else {
      usage("unknown argument " + arg);
    }
  }
  if (o.host.empty()) usage("--bind is required");
  return o;
}

Json telemetry(const Options& o) {
  Json j = Json::object();
  j["power"] = 18.83;
  j["voltage"] = 5031.25;
  j["temp"] = 59.875;
  j["vrTemp"] = 49;
  j["hashRate"] = o.hashrate;
  j["expectedHashrate"] = 1071;
  j["sharesAccepted"] = 16602;
  j["sharesRejected"] = 11;
  j["uptimeSeconds"] = 274563;
  if (!o.bare) {
    j["hostname"] = o.hostname;
    j["version"] = "v2.15.0";
  }
  j["ASICModel"] = "BM1370";
  j["frequency"] = 525;
  j["coreVoltage"] = 1150;
  if (o.mode == "no-asic") j.erase("ASICModel");
  if (o.mode == "null-hashrate") j["hashRate"] = nullptr;
  return j;
}

// Listens and never accepts: connections complete in the backlog and no byte is ever answered.
int run_silent(const Options& o) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 512) != 0) {
    std::cerr << "tallyrig_fake_miner: cannot listen on " << o.host << ":" << o.port << ": "
              << std::strerror(errno) << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  while (true) pause();
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;  // the parent is already gone
  const Options o = parse(argc, argv);
  if (o.mode == "silent") return run_silent(o);
  if (o.mode != "miner" && o.mode != "204" && o.mode != "no-asic" && o.mode != "null-hashrate") {
    usage("unknown mode " + o.mode);
  }

  std::mutex mu;
  Json seen = Json::array();
  httplib::Server server;
  server.set_logger([&](const httplib::Request& req, const httplib::Response&) {
    if (req.path.rfind("/__fake/", 0) == 0) return;
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back({{"method", req.method},
                    {"path", req.path},
                    {"user_agent", req.get_header_value("User-Agent")}});
  });
  server.Get("/__fake/requests", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    res.set_content(seen.dump(), "application/json");
  });
  server.Get("/api/system/info", [&](const httplib::Request&, httplib::Response& res) {
    if (o.mode == "204") {
      res.status = 204;
      return;
    }
    res.set_content(telemetry(o).dump(), "application/json");
  });

  if (!server.bind_to_port(o.host, o.port)) {
    std::cerr << "tallyrig_fake_miner: cannot listen on " << o.host << ":" << o.port << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  server.listen_after_bind();
  return 0;
}
