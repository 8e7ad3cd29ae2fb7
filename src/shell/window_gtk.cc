// GTK 3 + WebKitGTK implementation of the window. Only this file sees their headers.
#include "shell/window.h"

#include <atomic>

#if TALLYRIG_HAVE_WEBKIT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace tallyrig {

namespace {
std::atomic<bool> g_close_requested{false};
}  // namespace

#if TALLYRIG_HAVE_WEBKIT

namespace {

GtkWidget* g_window = nullptr;  // main thread only

gboolean close_window(gpointer) {
  if (g_window != nullptr) gtk_window_close(GTK_WINDOW(g_window));
  return G_SOURCE_REMOVE;
}

void on_destroy(GtkWidget*, gpointer) {
  g_window = nullptr;
  gtk_main_quit();
}

}  // namespace

void run_window(const WindowSpec& spec) {
  if (!gtk_init_check(nullptr, nullptr)) {
    throw WindowError("cannot open the desktop window: no display (is DISPLAY set?)");
  }
  if (g_close_requested.load()) return;

  GdkRGBA background;
  if (!gdk_rgba_parse(&background, spec.background.c_str())) {
    throw WindowError("bad window background colour " + spec.background);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  // The window's own background shows until the page paints, so no white flash.
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + spec.background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* view = webkit_web_view_new();
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  gtk_container_add(GTK_CONTAINER(window), view);

  g_window = window;
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  // A close requested while the window was being built is honoured once the loop runs.
  if (g_close_requested.load()) g_idle_add(&close_window, nullptr);
  gtk_main();
}

void request_window_close() {
  g_close_requested.store(true);
  g_idle_add(&close_window, nullptr);  // runs on the main loop's thread
}

#else  // !TALLYRIG_HAVE_WEBKIT

void run_window(const WindowSpec&) {
  throw WindowError(
      "this build has no desktop window (install libgtk-3-dev and libwebkit2gtk-4.1-dev, then "
      "rebuild)");
}

void request_window_close() { g_close_requested.store(true); }

#endif

}  // namespace tallyrig
