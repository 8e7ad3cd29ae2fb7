// The miner simulator as a child process for benchmarks: `count` healthy miners on ports the
// kernel chooses, their addresses read from the simulator's own output. Stopped on destruction.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallyrig::bench {

class Simulator {
 public:
  // `seed` makes the simulated noise repeatable.
  Simulator(const char* program, int count, int seed = 3) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      const std::string n = std::to_string(count);
      const std::string s = std::to_string(seed);
      ::execl(program, program, "--count", n.c_str(), "--base-port", "0", "--seed", s.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    while (text.find("ready\n") == std::string::npos) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    std::istringstream lines(text);
    std::string word, index, address, rest;
    while (lines >> word && word == "miner") {
      lines >> index >> address;
      std::getline(lines, rest);
      addresses_.push_back(address);
    }
    if (addresses_.size() != static_cast<std::size_t>(count)) {
      throw std::runtime_error("the simulator did not start its miners");
    }
  }
  ~Simulator() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> addresses_;
};

}  // namespace tallyrig::bench
