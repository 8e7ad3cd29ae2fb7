// Loads the desktop-window module on first use and hands the window to it.
#include "shell/window.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>

#include "app/folders.h"
#include "shell/window_module.h"

namespace tallyrig {
namespace {

// Set by request_window_close and never cleared. run_window checks it both before loading the
// module and after publishing the close function, so a request arriving at any point is honoured.
std::atomic<bool> g_close_requested{false};
// Holds null until dlsym has found both entry points, so a close requested before then only sets
// the flag.
std::atomic<TallyrigWindowCloseFn> g_close_fn{nullptr};

}  // namespace

// For exe_dir "/opt/t/bin" the list is "/opt/t/lib/tallyrig/tallyrig-window.so" and then
// "/opt/t/bin/tallyrig-window.so", tried in that order.
std::vector<std::string> window_module_paths(const std::string& exe_dir) {
  const std::filesystem::path bin(exe_dir);
  return {(bin.parent_path() / "lib" / "tallyrig" / kWindowModuleName).string(),
          (bin / kWindowModuleName).string()};
}

void run_window(const WindowSpec& shape) {
  if (g_close_requested.load()) return;
  void* module = nullptr;
  std::string tried;
  for (const std::string& path : window_module_paths(executable_dir())) {
    // RTLD_NOW resolves every symbol at load, so a missing library dependency fails here instead
    // of partway through a run.
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) break;
    const char* why = dlerror();
    // Each failed path adds an indented line with dlerror's text, or the path when dlerror has
    // none, to the thrown message.
    tried += "\n  " + (why ? std::string(why) : path);
  }
  if (module == nullptr) {
    throw WindowError("the desktop window module cannot be loaded (install the GTK 3 and "
                      "WebKitGTK 4.1 libraries, or rebuild with libgtk-3-dev and "
                      "libwebkit2gtk-4.1-dev):" + tried);
  }
  auto run = reinterpret_cast<TallyrigWindowRunFn>(dlsym(module, TALLYRIG_WINDOW_RUN));
  auto close = reinterpret_cast<TallyrigWindowCloseFn>(dlsym(module, TALLYRIG_WINDOW_CLOSE));
  if (run == nullptr || close == nullptr) {
    throw WindowError("the desktop window module lacks its entry points");
  }
  // The close function is published before the second flag check, so a request racing with this
  // line is seen either here or through close().
  g_close_fn.store(close);
  // A close asked for before the module was there: the window is not shown at all.
  if (g_close_requested.load()) return;

  const TallyrigWindowSpec c{shape.title.c_str(), shape.url.c_str(), shape.width,
                             shape.height,        shape.min_width,  shape.min_height,
                             shape.background.c_str()};
  // The module writes its message into this buffer; it stays empty unless run fails.
  char error[512] = "";
  if (run(&c, error, sizeof error) != 0) throw WindowError(error);
}

void request_window_close() {
  g_close_requested.store(true);
  // Before the module is loaded only the flag is set, and run_window's second check picks it up.
  if (TallyrigWindowCloseFn close = g_close_fn.load()) close();
}

}  // namespace tallyrig
