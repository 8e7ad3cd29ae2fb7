// What the endpoint handlers work with: the device table, the configuration file, the device
// client, the summary functions and the template folder. Every member is borrowed and must
// outlive the handlers. Thread-safe as its members are.
#pragma once

#include <functional>
#include <string>

#include "analytics/summary.h"
#include "app/config_store.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/mutex.h"
#include "device/device_client.h"
#include "fleet/device_state.h"

namespace tallyrig {

// Builds one device's summary. REQUIRES: state_lock held by the caller.
using SummaryFn = Json (*)(const DeviceState& s, const Clock& clock);
// Builds one device's summary in parts, for the fleet list (written after the lock is released).
// REQUIRES: state_lock held by the caller.
using SummaryPartsFn = SummaryParts (*)(const DeviceState& s, const Clock& clock);

// Reports one line on the standard error stream.
void report_to_stderr(const std::string& line);

struct WebContext {
  WebContext(DeviceTable& table, ConfigStore& config, DeviceClient& client, SummaryFn summarize,
             SummaryPartsFn summarize_parts, std::string templates_dir,
             std::function<void(const std::string&)> report_failure = report_to_stderr)
      : table(table),
        config(config),
        client(client),
        summarize(summarize),
        summarize_parts(summarize_parts),
        templates_dir(std::move(templates_dir)),
        report_failure(std::move(report_failure)) {}

  DeviceTable& table;
  ConfigStore& config;
  DeviceClient& client;
  SummaryFn summarize;
  SummaryPartsFn summarize_parts;
  std::string templates_dir;
  // Where the failures that end a request with the generic 500 are reported (one line each).
  std::function<void(const std::string&)> report_failure;
  // Lets one request at a time build the whole fleet's summaries, so that the poller, which
  // takes state_lock once per result, waits for at most one such computation.
  Mutex fleet_read_lock;
};

}  // namespace tallyrig
