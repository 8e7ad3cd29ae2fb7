// The mDNS publisher over Avahi: the system's responder (avahi-daemon), reached through the
// system D-Bus by the Avahi client library. The client runs on Avahi's threaded poll; every call
// from our side holds the poll's lock, and the poll thread's callbacks run with it held.
#include "shell/mdns.h"

#if TALLYRIG_HAVE_AVAHI

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace tallyrig {
namespace {

// How long register_service waits for probing to finish (Avahi probes for about a second; a
// rename after a conflict starts another round).
constexpr std::chrono::seconds kRegisterWait{5};
// Conflicts in a row after which registration gives up.
constexpr int kMaxRenames = 32;

constexpr char kInstallHint[] =
    "sudo apt install avahi-daemon, then start it with: sudo systemctl enable --now avahi-daemon";

MdnsError avahi_error(const std::string& call, int code) {
  return MdnsError("AvahiError", call + ": " + avahi_strerror(code));
}

// Holds Avahi's poll lock for a scope.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

class AvahiPublisher final : public MdnsPublisher {
 public:
  AvahiPublisher() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) throw MdnsError("AvahiError", "avahi_threaded_poll_new failed");
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &on_client,
                               this, &error);
    if (client_ == nullptr) {
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
      if (error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DBUS_ERROR ||
          error == AVAHI_ERR_DISCONNECTED) {
        throw MdnsUnavailable(std::string("the Avahi daemon cannot be reached: ") +
                                  avahi_strerror(error),
                              kInstallHint);
      }
      throw avahi_error("avahi_client_new", error);
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
      avahi_client_free(client_);
      avahi_threaded_poll_free(poll_);
      client_ = nullptr;
      poll_ = nullptr;
      throw MdnsError("AvahiError", "avahi_threaded_poll_start failed");
    }
  }

  ~AvahiPublisher() override {
    try {
      close();
    } catch (...) {
    }
  }

  void register_service(MdnsServiceRecord& record) override {
    {
      PollLock lock(poll_);
      record_ = record;
      group_ = avahi_entry_group_new(client_, &on_group, this);
      if (group_ == nullptr) throw avahi_error("avahi_entry_group_new", avahi_client_errno(client_));
      {
        std::lock_guard<std::mutex> l(mu_);
        phase_ = Phase::kRegistering;
      }
      // A name already held by another client of the same responder is refused at once.
      int renames = 0;
      for (;;) {
        const int rc = add_records();
        if (rc == AVAHI_ERR_COLLISION && renames++ < kMaxRenames) {
          rename();
          avahi_entry_group_reset(group_);
          continue;
        }
        if (rc < 0) throw avahi_error(failed_call_, rc);
        break;
      }
      if (const int rc = avahi_entry_group_commit(group_); rc < 0) {
        throw avahi_error("avahi_entry_group_commit", rc);
      }
    }
    // Probing runs on the poll thread; a conflict found there renames and probes again. A
    // responder that is still probing when the wait ends carries on by itself: the record is
    // returned with the names it has so far.
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, kRegisterWait, [this] { return phase_ != Phase::kRegistering; });
    const bool failed = phase_ == Phase::kFailed;
    const int error = error_;
    l.unlock();
    PollLock lock(poll_);
    if (failed) throw avahi_error(failed_call_, error);
    record = record_;
  }

  void unregister_service() override {
    if (poll_ == nullptr) return;
    PollLock lock(poll_);
    if (group_ != nullptr) {
      avahi_entry_group_free(group_);  // the responder sends the goodbye packets
      group_ = nullptr;
    }
  }

  void close() override {
    if (poll_ == nullptr) return;
    avahi_threaded_poll_stop(poll_);
    group_ = nullptr;  // freed with the client
    avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
    client_ = nullptr;
    poll_ = nullptr;
  }

 private:
  enum class Phase { kIdle, kRegistering, kEstablished, kFailed };

  // Adds the service and the host's address record to group_. REQUIRES: poll lock held.
  // Returns an Avahi error code (negative) and sets failed_call_, or 0.
  int add_records() {
    const std::string host = record_.host_label() + ".local";
    AvahiStringList* txt = nullptr;
    for (const auto& [key, value] : record_.txt) {
      txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    }
    // The TXT record carries only our own properties: no Avahi cookie.
    int rc = avahi_entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_COOKIE,
        record_.instance_label().c_str(), "_http._tcp", nullptr, host.c_str(), record_.port, txt);
    avahi_string_list_free(txt);
    if (rc < 0) {
      failed_call_ = "avahi_entry_group_add_service";
      return rc;
    }
    AvahiAddress address{};
    address.proto = AVAHI_PROTO_INET;
    std::memcpy(&address.data.ipv4.address, record_.address.data(), 4);
    // No reverse (PTR) record: the address's reverse name belongs to the machine's own name.
    rc = avahi_entry_group_add_address(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                       AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &address);
    if (rc < 0) {
      failed_call_ = "avahi_entry_group_add_address";
      return rc;
    }
    return 0;
  }

  // Moves to the next alternative instance and host names ("name #2", "name-2").
  // REQUIRES: poll lock held.
  void rename() {
    char* instance = avahi_alternative_service_name(record_.instance_label().c_str());
    char* host = avahi_alternative_host_name(record_.host_label().c_str());
    record_.instance_name = std::string(instance) + "." + record_.type;
    record_.host_name = std::string(host) + ".local.";
    avahi_free(instance);
    avahi_free(host);
  }

  void finish(Phase phase, int error = 0) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (phase_ != Phase::kRegistering && phase == Phase::kFailed) return;
      phase_ = phase;
      error_ = error;
    }
    cv_.notify_all();
  }

  // Poll thread, poll lock held.
  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self_ptr) {
    auto* self = static_cast<AvahiPublisher*>(self_ptr);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->finish(Phase::kEstablished);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION: {
        // Someone on the network holds the name: take the next one and probe again.
        self->rename();
        avahi_entry_group_reset(group);
        int rc = self->add_records();
        if (rc == 0) {
          self->failed_call_ = "avahi_entry_group_commit";
          rc = avahi_entry_group_commit(group);
        }
        if (rc < 0) self->finish(Phase::kFailed, rc);
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->failed_call_ = "entry group";
        self->finish(Phase::kFailed, avahi_client_errno(avahi_entry_group_get_client(group)));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  // Poll thread, poll lock held (also called once from avahi_client_new, before client_ is set).
  static void on_client(AvahiClient* client, AvahiClientState state, void* self_ptr) {
    auto* self = static_cast<AvahiPublisher*>(self_ptr);
    switch (state) {
      case AVAHI_CLIENT_FAILURE:
        self->failed_call_ = "connection to the Avahi daemon";
        self->finish(Phase::kFailed, avahi_client_errno(client));
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The responder is renaming its own host; our records go back once it runs again.
        if (self->group_ != nullptr) avahi_entry_group_reset(self->group_);
        break;
      case AVAHI_CLIENT_S_RUNNING:
        if (self->group_ != nullptr && avahi_entry_group_is_empty(self->group_)) {
          if (self->add_records() == 0) avahi_entry_group_commit(self->group_);
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  // Guarded by the poll lock.
  AvahiEntryGroup* group_ = nullptr;
  MdnsServiceRecord record_;
  std::string failed_call_;

  std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::kIdle;  // guarded by mu_
  int error_ = 0;               // guarded by mu_
};

}  // namespace

MdnsConnector system_mdns_connector() {
  return []() -> std::unique_ptr<MdnsPublisher> { return std::make_unique<AvahiPublisher>(); };
}

}  // namespace tallyrig

#else  // !TALLYRIG_HAVE_AVAHI

namespace tallyrig {

MdnsConnector system_mdns_connector() {
  return []() -> std::unique_ptr<MdnsPublisher> {
    throw MdnsUnavailable("this build has no Avahi support",
                          "sudo apt install libavahi-client-dev avahi-daemon, then rebuild");
  };
}

}  // namespace tallyrig

#endif
