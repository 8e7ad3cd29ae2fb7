// Program entry: settles folders and settings, loads the configuration, builds the device table,
// starts the poller, publishes by mDNS, prints the banner and runs the web service (source mode)
// or the desktop window (packaged mode) until it ends.
#pragma once

namespace tallyrig {

// Runs the program; returns the process exit status.
int run_app(int argc, char** argv);

}  // namespace tallyrig
