// X helper for the window test, on the display named by DISPLAY:
//   xshot close <window-id>      ask the window to close as a window manager would
//                                (WM_DELETE_WINDOW), i.e. the user's close button
//   xshot shot <out.png> <window-id> <#rrggbb>
//                                save the window's pixels as PNG and print
//                                "<width>x<height> colours=<n> foreground=<fraction>", where
//                                foreground is the share of pixels that differ from the colour
//   xshot serve <port> <file.html>
//                                answer every HTTP request on 127.0.0.1:<port> with the page
//                                (another program holding the dashboard's port)
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Builds a 32-bit ClientMessage of type WM_PROTOCOLS with the WM_DELETE_WINDOW atom in the first
// data word; returns 2 when no display opens.
int close_window(Window id) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "xshot: cannot open the display\n");
    return 2;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = id;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask and no propagation, Xlib delivers the event to the client that
  // created the window.
  XSendEvent(d, id, False, NoEventMask, &ev);
  // XSync waits until the server has handled the send, so closing the display right after does not
  // drop it.
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}

int shot(const char* out, Window id, const char* colour) {
  if (!gdk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "xshot: cannot open the display\n");
    return 2;
  }
  GdkRGBA bg;
  if (!gdk_rgba_parse(&bg, colour)) return 2;
  // The id is wrapped as a foreign GdkWindow, so the window can belong to another process.
  GdkWindow* window = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), id);
  if (window == nullptr) {
    std::fprintf(stderr, "xshot: no window %lu\n", id);
    return 2;
  }
  const int w = gdk_window_get_width(window);
  const int h = gdk_window_get_height(window);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(window, 0, 0, w, h);
  if (pixbuf == nullptr) return 2;
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, out, "png", &error, nullptr)) {
    std::fprintf(stderr, "xshot: %s\n", error->message);
    return 2;
  }
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  // gdk_rgba_parse gives channels from 0 to 1; each is rounded to a byte, e.g. #1e1e1e gives
  // 0.1176 * 255 + 0.5 = 30.5, truncated to 30.
  const int r0 = static_cast<int>(bg.red * 255 + 0.5);
  const int g0 = static_cast<int>(bg.green * 255 + 0.5);
  const int b0 = static_cast<int>(bg.blue * 255 + 0.5);
  std::set<unsigned> colours;
  long foreground = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Rows lie stride bytes apart and pixels channels bytes apart, so an alpha channel, if
      // present, is skipped.
      const guchar* p = px + y * stride + x * channels;
      // RGB is packed into one 24-bit key, so the set counts distinct colours.
      colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
      if (p[0] != r0 || p[1] != g0 || p[2] != b0) ++foreground;
    }
  }
  // e.g. 48000 differing pixels in 800x600 print foreground=0.1000.
  std::printf("%dx%d colours=%zu foreground=%.4f\n", w, h, colours.size(),
              static_cast<double>(foreground) / (static_cast<double>(w) * h));
  return 0;
}

int serve(int port, const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  const std::string page = body.str();
  // The page is read once and the reply built up front; Content-Length with Connection: close
  // tells the client where the body ends.
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                            "Content-Length: " + std::to_string(page.size()) +
                            "\r\nConnection: close\r\n\r\n" + page;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  // SO_REUSEADDR lets a rerun bind the port while an earlier connection on it is still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    std::perror("xshot: serve");
    return 2;
  }
  // Serves until the process is killed; a failed accept is retried rather than ending the loop.
  for (;;) {
    const int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char buf[4096];
    (void)!read(c, buf, sizeof buf);  // the request itself does not matter
    (void)!write(c, reply.data(), reply.size());
    close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "close") == 0) {
    // strtoul with base 0 takes the window id in decimal, 0x hex or leading-0 octal.
    return close_window(std::strtoul(argv[2], nullptr, 0));
  }
  if (argc == 5 && std::strcmp(argv[1], "shot") == 0) {
    return shot(argv[2], std::strtoul(argv[3], nullptr, 0), argv[4]);
  }
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) {
    return serve(std::atoi(argv[2]), argv[3]);
  }
  std::fprintf(stderr,
               "usage: xshot close <id> | xshot shot <out.png> <id> <#rrggbb> | "
               "xshot serve <port> <file.html>\n");
  return 2;
}
