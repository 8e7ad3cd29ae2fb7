// A scripted HttpEngine for tests: answers from a table keyed by URL (anything else times out),
// reports completions in reverse order of the requests, and can let the overall limit pass after
// a number of completions. Records every run. Not thread-safe; for one test at a time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device/http_engine.h"

namespace tallyrig::lan_test {

class ScriptedEngine : public HttpEngine {
 public:
  struct Run {
    std::vector<HttpRequest> requests;
    std::size_t max_in_flight = 0;
    std::optional<double> overall_timeout;
  };

  void answer(const std::string& url, HttpResponse response) {
    answers_[url] = std::move(response);
  }
  // The overall limit passes once `n` requests have been reported.
  void expire_after(std::size_t n) { expire_after_ = n; }
  const std::vector<Run>& runs() const { return runs_; }

  bool run(const std::vector<HttpRequest>& requests, std::size_t max_in_flight,
           const std::function<void(std::size_t, HttpResponse)>& on_done,
           std::optional<double> overall_timeout) override {
    runs_.push_back({requests, max_in_flight, overall_timeout});
    std::size_t reported = 0;
    for (std::size_t i = requests.size(); i-- > 0;) {
      if (expire_after_ && reported == *expire_after_) return false;
      const auto it = answers_.find(requests[i].url);
      HttpResponse r;
      if (it != answers_.end()) {
        r = it->second;
      } else {
        r.error = "timed out";
      }
      on_done(i, std::move(r));
      ++reported;
    }
    return true;
  }

 private:
  std::map<std::string, HttpResponse> answers_;
  std::optional<std::size_t> expire_after_;
  std::vector<Run> runs_;
};

}  // namespace tallyrig::lan_test
