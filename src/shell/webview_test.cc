/*
 * Drives _run_webview with fake hooks and a publisher that only journals its withdrawal calls, so
 * one ordered event list shows the wait, the window, unregister and close. The serve hook fulfils
 * a promise with its thread id, and the wait hook checks that serve has already run, on another
 * thread, before it waits. run() collects the status, whether a WindowError escaped, the text on
 * err, the window shape and the wait arguments, and checks that the publication is empty
 * afterwards in every case.
 */
#include "shell/webview.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tallyrig {
namespace {

// Records the order of what happens; shared with the detached serving thread.
struct Journal {
  // The mutex is needed because serve runs on a detached thread; get returns a copy taken under
  // the lock.
  std::mutex mu;
  std::vector<std::string> events;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(e);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
};

class JournalPublisher : public MdnsPublisher {
 public:
  explicit JournalPublisher(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void register_service(MdnsServiceRecord&) override {}
  void unregister_service() override { j_->add("unregister"); }
  void close() override { j_->add("close"); }

 private:
  std::shared_ptr<Journal> j_;
};

// Uses the real build_service_record, so the publication is non-empty and stop_mdns has something
// to withdraw.
MdnsPublication publication_for(const std::shared_ptr<Journal>& j) {
  MdnsPublication p;
  p.publisher = std::make_shared<JournalPublisher>(j);
  p.record = build_service_record("tallyrig", "192.168.1.23", 5050);
  return p;
}

enum class Window { kCloses, kFails };

struct Outcome {
  int status = -1;
  bool threw = false;
  std::string err;
  std::vector<std::string> events;
  WindowSpec shown;
  std::string waited_for;
};

Outcome run(bool port_opens, Window window, long long port, bool published = true) {
  auto journal = std::make_shared<Journal>();
  // Held by shared_ptr because the detached serve thread keeps its own copy and may still touch
  // the promise after run() returns.
  auto served = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> served_on = served->get_future();
  Outcome o;
  WebviewHooks hooks{
      [journal, served] { served->set_value(std::this_thread::get_id()); },
      [&](const std::string& host, long long p, double timeout_s) {
        // The web service has been started on a thread of its own before the wait.
        EXPECT_EQ(served_on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_NE(served_on.get(), std::this_thread::get_id());
        // std::to_string(8.0) gives 8.000000, the form the test compares against.
        o.waited_for = host + ":" + std::to_string(p) + " " + std::to_string(timeout_s);
        journal->add("wait");
        return port_opens;
      },
      [&](const WindowSpec& shape) {
        o.shown = shape;
        journal->add("window");
        if (window == Window::kFails) throw WindowError("no display");
      }};
  // An empty publication lets EmptyPublicationIsFine show that withdrawal adds no events.
  MdnsPublication publication = published ? publication_for(journal) : MdnsPublication{};
  std::ostringstream err;
  try {
    o.status = _run_webview(publication, port, hooks, err);
  } catch (const WindowError&) {
    o.threw = true;
  }
  EXPECT_TRUE(publication.empty());
  o.err = err.str();
  o.events = journal->get();
  return o;
}

TEST(WebviewTest, ShowsTheDashboardWindowAndWithdrawsWhenItCloses) {
  struct {
    long long port;
    const char* url;
  } cases[] = {{5050, "http://127.0.0.1:5050"}, {80, "http://127.0.0.1:80"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    Outcome o = run(true, Window::kCloses, c.port);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.waited_for, "127.0.0.1:" + std::to_string(c.port) + " 8.000000");
    EXPECT_EQ(o.events, (std::vector<std::string>{"wait", "window", "unregister", "close"}));
    EXPECT_EQ(o.shown.title, "Tallyrig");
    EXPECT_EQ(o.shown.url, c.url);
    EXPECT_EQ(o.shown.width, 1440);
    EXPECT_EQ(o.shown.height, 900);
    EXPECT_EQ(o.shown.min_width, 960);
    EXPECT_EQ(o.shown.min_height, 600);
    EXPECT_EQ(o.shown.background, "#0a0d0c");
    EXPECT_EQ(o.err, "");
  }
}

TEST(WebviewTest, AbortsWithoutAWindowWhenThePortNeverOpens) {
  Outcome o = run(false, Window::kCloses, 5050);
  EXPECT_EQ(o.status, 1);
  // There is no window event: the abort path withdraws and returns 1 right after the failed wait.
  EXPECT_EQ(o.events, (std::vector<std::string>{"wait", "unregister", "close"}));
  EXPECT_EQ(o.err,
            "tallyrig: the web service did not start listening on 127.0.0.1:5050 within 8 "
            "seconds; aborting.\n");
}

TEST(WebviewTest, WindowFailureWithdrawsThenEndsWithTheError) {
  Outcome o = run(true, Window::kFails, 5050);
  EXPECT_TRUE(o.threw);
  EXPECT_EQ(o.events, (std::vector<std::string>{"wait", "window", "unregister", "close"}));
}

TEST(WebviewTest, EmptyPublicationIsFine) {
  Outcome o = run(true, Window::kCloses, 5050, /*published=*/false);
  EXPECT_EQ(o.status, 0);
  // There is no unregister or close: with nothing published, withdrawal reaches no publisher.
  EXPECT_EQ(o.events, (std::vector<std::string>{"wait", "window"}));
}

}  // namespace
}  // namespace tallyrig
