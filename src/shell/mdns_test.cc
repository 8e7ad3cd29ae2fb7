/*
 * Checks start_mdns and stop_mdns against a scripted responder. fake_connector hands start_mdns a
 * FakePublisher bound to a FakeResponder that outlives it, so each test sets the responder's
 * switches before publish() and reads its counters, last record and call journal afterwards.
 * publish() captures both output streams as text, which lets the tests pin the exact notice on out
 * and the trace on err. The cases cover the published record's fields, a name changed by the
 * publisher, an unreachable responder, a missing address, failures while building or registering
 * the record, and the withdrawal order.
 */
#include "shell/mdns.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tallyrig {
namespace {

// What the fake responder saw, shared with the test after the publisher is gone.
struct FakeResponder {
  // False makes the connector throw MdnsUnavailable before any publisher exists; start_mdns
  // reports that case as a notice on out, not as a failure.
  bool available = true;
  // Thrown as given by the connector (open_error) or by register_service (register_error); left
  // empty, that step succeeds.
  std::optional<MdnsError> open_error;
  std::optional<MdnsError> register_error;
  std::string rename_to;  // when set, a conflict renames instance and host to this label
  // These make the withdrawal calls throw after they have logged and counted themselves, so
  // stop_mdns's handling of failing calls can be checked.
  bool unregister_throws = false;
  bool close_throws = false;

  // The counters let tests check that every publisher opened is closed again, and that nothing was
  // registered when there was no address.
  int opened = 0;
  int registered = 0;
  int unregistered = 0;
  int closed = 0;
  // A copy of the record as register_service left it, renames included; it stays empty until a
  // registration succeeds.
  std::optional<MdnsServiceRecord> record;
  // The calls in the order they happened, for example open, register, then unregister and close
  // after stop_mdns.
  std::vector<std::string> calls;
};

// Stands in for the Avahi publisher: each override first logs itself, then fails or edits the
// record according to the responder's switches.
class FakePublisher : public MdnsPublisher {
 public:
  explicit FakePublisher(FakeResponder& r) : r_(r) {}
  void register_service(MdnsServiceRecord& record) override {
    r_.calls.push_back("register");
    // Throws before counting, so on this path registered stays 0 and record stays empty.
    if (r_.register_error) throw *r_.register_error;
    // Renames the way a responder does after a conflict, through the by-reference record;
    // start_mdns learns the published name only from that parameter.
    if (!r_.rename_to.empty()) {
      record.instance_name = r_.rename_to + "." + record.type;
      record.host_name = r_.rename_to + ".local.";
    }
    ++r_.registered;
    r_.record = record;
  }
  void unregister_service() override {
    r_.calls.push_back("unregister");
    // Counted before the throw, so a failing withdrawal still shows up in calls and in the
    // counters.
    ++r_.unregistered;
    if (r_.unregister_throws) throw std::runtime_error("bus gone");
  }
  void close() override {
    r_.calls.push_back("close");
    ++r_.closed;
    if (r_.close_throws) throw std::runtime_error("bus gone");
  }

 private:
  // The responder must outlive the publisher; each test keeps it on its stack for the whole run.
  FakeResponder& r_;
};

// Each call of the returned connector logs open and checks availability before open_error, so an
// unavailable responder wins when both are set.
MdnsConnector fake_connector(FakeResponder& r) {
  return [&r]() -> std::unique_ptr<MdnsPublisher> {
    r.calls.push_back("open");
    if (!r.available) throw MdnsUnavailable("the Avahi daemon cannot be reached: Daemon not running",
                                            "sudo apt install avahi-daemon");
    if (r.open_error) throw *r.open_error;
    ++r.opened;
    return std::make_unique<FakePublisher>(r);
  };
}

// The result of one start_mdns run, with both streams captured as text.
struct Published {
  MdnsPublication publication;
  std::string out;
  std::string err;
};

Published publish(FakeResponder& r, const std::string& name, const std::optional<std::string>& lan_ip,
            long long port) {
  std::ostringstream out;
  std::ostringstream err;
  Published run;
  // The streams are read only after start_mdns returns, so everything it wrote is in run.out and
  // run.err.
  run.publication = start_mdns(fake_connector(r), name, lan_ip, port, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(MdnsTest, PublishesTheRecordForNameAddressAndPort) {
  struct {
    const char* name;
    const char* lan_ip;
    long long port;
    const char* instance;
    const char* host;
    std::array<std::uint8_t, 4> address;
  } cases[] = {
      {"tallyrig", "192.168.1.23", 5050, "tallyrig._http._tcp.local.", "tallyrig.local.",
       {192, 168, 1, 23}},
      {"tallyrig", "10.0.0.7", 80, "tallyrig._http._tcp.local.", "tallyrig.local.", {10, 0, 0, 7}},
      // The loopback fallback of the LAN lookup is published unchanged.
      {"tallyrig", "127.0.0.1", 5050, "tallyrig._http._tcp.local.", "tallyrig.local.",
       {127, 0, 0, 1}},
      // The name is used as given: no change of case, no check.
      {"Shed-Rig", "192.168.1.23", 8080, "Shed-Rig._http._tcp.local.", "Shed-Rig.local.",
       {192, 168, 1, 23}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.lan_ip + ":" + std::to_string(c.port));
    FakeResponder r;
    Published run = publish(r, c.name, c.lan_ip, c.port);
    // Non-empty means start_mdns kept a publisher; the record checks then compare exactly what the
    // fake was handed.
    ASSERT_FALSE(run.publication.empty());
    ASSERT_TRUE(r.record.has_value());
    EXPECT_EQ(r.record->type, "_http._tcp.local.");
    EXPECT_EQ(r.record->instance_name, c.instance);
    EXPECT_EQ(r.record->host_name, c.host);
    EXPECT_EQ(r.record->address, c.address);
    EXPECT_EQ(r.record->port, c.port);
    // Each publication carries one TXT pair, path=/, whatever the name or port.
    EXPECT_EQ(r.record->txt, (std::vector<std::pair<std::string, std::string>>{{"path", "/"}}));
    // The publication's host_name() matches the registered host, trailing dot included.
    EXPECT_EQ(run.publication.host_name(), c.host);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

// The fake rewrites the record inside register_service; the publication must then report
// tallyrig-2, not the requested tallyrig.
TEST(MdnsTest, ConflictKeepsTheNameThePublisherChose) {
  FakeResponder r;
  r.rename_to = "tallyrig-2";
  Published run = publish(r, "tallyrig", "192.168.1.23", 5050);
  ASSERT_FALSE(run.publication.empty());
  EXPECT_EQ(run.publication.host_name(), "tallyrig-2.local.");
  EXPECT_EQ(run.publication.record->instance_label(), "tallyrig-2");
  EXPECT_EQ(run.out, "");  // start-up goes on with no message
}

TEST(MdnsTest, UnavailableResponderPrintsTheNoticeFirstEvenWithoutAnAddress) {
  const std::string notice =
      "[mdns] mDNS support is not installed (the Avahi daemon cannot be reached: Daemon not "
      "running); skipping the mDNS publication. To install it: sudo apt install avahi-daemon\n";
  // Availability is tested before the address is looked at, so the notice appears even with no
  // address or an empty one.
  for (const std::optional<std::string>& lan_ip :
       {std::optional<std::string>("192.168.1.23"), std::optional<std::string>(),
        std::optional<std::string>("")}) {
    SCOPED_TRACE(lan_ip.value_or("<none>"));
    FakeResponder r;
    r.available = false;
    Published run = publish(r, "tallyrig", lan_ip, 5050);
    EXPECT_TRUE(run.publication.empty());
    EXPECT_EQ(run.out, notice);
    EXPECT_EQ(run.err, "");
  }
}

// With no usable address a publisher is still opened to test availability, then closed without
// registering and without any output.
TEST(MdnsTest, NoAddressPublishesNothingSilently) {
  for (const std::optional<std::string>& lan_ip :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    FakeResponder r;
    Published run = publish(r, "tallyrig", lan_ip, 5050);
    EXPECT_TRUE(run.publication.empty());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(r.registered, 0);
    EXPECT_EQ(r.closed, 1) << "the publisher opened for the availability test is closed";
  }
}

// Each case breaks a different step: the address or port while the record is built, the responder
// while registering, or the connector itself. Expected: one line on out with the error type and
// message, and a trace on err that begins with the start_mdns call and names the failing step.
TEST(MdnsTest, RegistrationFailurePrintsOneLineAndATrace) {
  struct {
    const char* what;
    const char* lan_ip;
    long long port;
    std::optional<MdnsError> open_error;
    std::optional<MdnsError> register_error;
    const char* line;
    const char* trace_step;
  } cases[] = {
      {"bad address", "192.168.1.300", 5050, {}, {},
       "[mdns] failed to register: AddressError: AddressError(not a dotted IPv4 address: "
       "\"192.168.1.300\")\n",
       "  step: build the service record\n"},
      {"address with port", "127.0.0.1:18001", 5050, {}, {},
       "[mdns] failed to register: AddressError: AddressError(not a dotted IPv4 address: "
       "\"127.0.0.1:18001\")\n",
       "  step: build the service record\n"},
      {"port out of range", "192.168.1.23", 70000, {}, {},
       "[mdns] failed to register: PortError: PortError(not a TCP port (0-65535): 70000)\n",
       "  step: build the service record\n"},
      {"responder refuses the record", "192.168.1.23", 5050, {},
       MdnsError("AvahiError", "avahi_entry_group_add_service: Invalid service name"),
       "[mdns] failed to register: AvahiError: AvahiError(avahi_entry_group_add_service: "
       "Invalid service name)\n",
       "  step: register \"tallyrig._http._tcp.local.\" on host \"tallyrig.local.\"\n"},
      {"publisher cannot be created", "192.168.1.23", 5050,
       MdnsError("AvahiError", "avahi_client_new: Access denied"), {},
       "[mdns] failed to register: AvahiError: AvahiError(avahi_client_new: Access denied)\n",
       "  step: connect to the mDNS responder\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeResponder r;
    r.open_error = c.open_error;
    r.register_error = c.register_error;
    Published run = publish(r, "tallyrig", c.lan_ip, c.port);
    EXPECT_TRUE(run.publication.empty());
    EXPECT_EQ(run.out, c.line);
    // rfind with start position 0 can only match at the very start, so this checks that err begins
    // with the trace header and the start_mdns call line.
    EXPECT_EQ(run.err.rfind("[mdns] trace (most recent step last):\n  start_mdns(name=\"tallyrig\", "
                            "lan_ip=\"" + std::string(c.lan_ip) + "\", port=" +
                                std::to_string(c.port) + ")\n",
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find(c.trace_step), std::string::npos) << run.err;
    // This also holds when opening failed: opened stays 0 then, and nothing is closed.
    EXPECT_EQ(r.closed, r.opened) << "an opened publisher is closed again";
  }
}

// The failure switches are set only after publishing, so start-up is unaffected; stop_mdns must
// call unregister and then close, swallow both errors, and empty the publication so that a second
// stop does nothing.
TEST(MdnsTest, StopUnregistersThenClosesOnceAndIgnoresFailures) {
  struct {
    bool unregister_throws;
    bool close_throws;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.unregister_throws) + std::to_string(c.close_throws));
    FakeResponder r;
    Published run = publish(r, "tallyrig", "192.168.1.23", 5050);
    r.unregister_throws = c.unregister_throws;
    r.close_throws = c.close_throws;
    // Clearing drops open and register, so only the withdrawal calls are compared.
    r.calls.clear();
    stop_mdns(run.publication);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"unregister", "close"}));
    EXPECT_TRUE(run.publication.empty());
    stop_mdns(run.publication);  // a second withdrawal does nothing
    EXPECT_EQ(r.calls.size(), 2u);
  }
}

TEST(MdnsTest, StopOnAnEmptyPublicationDoesNothing) {
  MdnsPublication empty;
  stop_mdns(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace tallyrig
