// What the endpoint handlers work with: the device table, the configuration file, the device
// client, the summary function and the template folder. Every member is borrowed and must
// outlive the handlers. Thread-safe as its members are.
#pragma once

#include <functional>
#include <iostream>
#include <string>

#include "app/config_store.h"
#include "common/clock.h"
#include "common/json.h"
#include "device/device_client.h"
#include "fleet/device_state.h"

namespace tallyrig {

// Builds one device's summary. REQUIRES: state_lock held by the caller.
using SummaryFn = Json (*)(const DeviceState& s, const Clock& clock);

struct WebContext {
  DeviceTable& table;
  ConfigStore& config;
  DeviceClient& client;
  SummaryFn summarize;
  std::string templates_dir;
  // Where the failures that end a request with the generic 500 are reported (one line each).
  std::function<void(const std::string&)> report_failure = [](const std::string& line) {
    std::cerr << line << std::endl;
  };
};

}  // namespace tallyrig
