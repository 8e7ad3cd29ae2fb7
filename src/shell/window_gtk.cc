// The desktop-window module: a GTK 3 window holding a WebKitGTK web view. Built as its own
// loadable module (see window_module.h); only this file sees the GTK and WebKit headers.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "shell/window_module.h"

namespace {

std::atomic<bool> g_close_requested{false};
GtkWidget* g_window = nullptr;  // main loop's thread only

gboolean close_window(gpointer) {
  if (g_window != nullptr) gtk_window_close(GTK_WINDOW(g_window));
  return G_SOURCE_REMOVE;
}

void on_destroy(GtkWidget*, gpointer) {
  g_window = nullptr;
  gtk_main_quit();
}

int fail(char* error, size_t size, const std::string& message) {
  std::snprintf(error, size, "%s", message.c_str());
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tallyrig_window_run(
    const TallyrigWindowSpec* shape, char* error, size_t error_size) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(error, error_size, "cannot open the desktop window: no display (is DISPLAY set?)");
  }
  GdkRGBA background;
  if (!gdk_rgba_parse(&background, shape->background)) {
    return fail(error, error_size, std::string("bad window background colour ") + shape->background);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), shape->title);
  gtk_window_set_default_size(GTK_WINDOW(window), shape->width, shape->height);
  GdkGeometry hints{};
  hints.min_width = shape->min_width;
  hints.min_height = shape->min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  // The window's own background shows until the page paints: no white flash.
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + shape->background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* view = webkit_web_view_new();
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  gtk_container_add(GTK_CONTAINER(window), view);

  g_window = window;
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), shape->url);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  // A close asked for while the window was being built is honoured as soon as the loop runs.
  if (g_close_requested.load()) g_idle_add(&close_window, nullptr);
  gtk_main();
  return 0;
}

extern "C" __attribute__((visibility("default"))) void tallyrig_window_close(void) {
  g_close_requested.store(true);
  g_idle_add(&close_window, nullptr);  // runs on the main loop's thread
}
