// skarnwold-window-probe: looks at the X screen from outside the launcher, for scripts/run, the
// benchmark and the window tests (under Xvfb; DISPLAY names the screen).
//
//   skarnwold-window-probe geometry TITLE TIMEOUT_MS   waits for a shown window with that title and
//                                                      prints its position, size, and smallest and
//                                                      largest size hints (0 for none):
//                                                      "X Y W H MIN_W MIN_H MAX_W MAX_H"
//   skarnwold-window-probe painted TITLE TIMEOUT_MS    waits until that window shows more than one
//                                                      colour (the page's first paint)
//   skarnwold-window-probe ready TITLE TIMEOUT_MS      waits until that window says its page is
//                                                      ready (the shell sets _SKARNWOLD_PAGE_READY
//                                                      once the page's start-up has been answered
//                                                      and drawn)
//   skarnwold-window-probe icon TITLE                  prints "WIDTHxHEIGHT" of the window's first
//                                                      icon (_NET_WM_ICON)
//   skarnwold-window-probe pids TITLE                  prints the process id (_NET_WM_PID) of each
//                                                      shown window with that title, bottom of the
//                                                      stack first, on one line (empty for none)
//   skarnwold-window-probe press TITLE KEYS            gives that window the keyboard focus and
//                                                      types KEYS there, such as "alt+q" or
//                                                      "Escape" (X key names joined by "+"; alt,
//                                                      ctrl and shift stand for the left modifier
//                                                      keys)
//   skarnwold-window-probe close TITLE                 asks the window to close, as a window
//                                                      manager's close button does
//   skarnwold-window-probe screenshot FILE             saves the whole screen as PNG
//   skarnwold-window-probe frames TITLE TIMEOUT_MS DIR films that window from when it appears
//                                                      until half a second after its page is
//                                                      ready: each frame that differs from the one
//                                                      before goes to DIR as NNN-MS.png, with a
//                                                      line "MS LIT MEAN" (milliseconds since the
//                                                      window appeared, the share of bright pixels
//                                                      where the masthead's sigil sits, and the
//                                                      mean brightness of the window, 0 to 255)
//
// Exit status 0 on success, 1 with a message on standard error otherwise.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns 1 after printing, so a verb can report and leave in one statement; main hands that value
// on as the exit status.
int failure(const std::string& text) {
  std::fprintf(stderr, "skarnwold-window-probe: %s\n", text.c_str());
  return 1;
}

// Compares the whole title, case included, so a window titled "Skarnwold 2" does not match
// "Skarnwold". A window without a name counts as no match.
bool has_title(Display* display, Window window, const std::string& title) {
  char* name = nullptr;
  bool matches = false;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    // The comparison reads the text itself, so it has to happen before XFree releases the name.
    matches = title == name;
    XFree(name);
  }
  return matches;
}

// A viewable window with that title, searched from the root down.
Window find_window(Display* display, Window parent, const std::string& title) {
  // The search goes depth first through the children and never tests the parent it was given, so
  // the root window itself cannot match. XQueryTree lists siblings from the bottom of the stack
  // up, so of two matching siblings the lower one is returned. The result 0 means not found, which
  // callers test for.
  Window root_return = 0;
  Window parent_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned int index = 0; index < count && found == 0; ++index) {
    XWindowAttributes attributes{};
    // A window can be destroyed between the tree query and this call; it is passed over and its
    // siblings are still searched.
    if (XGetWindowAttributes(display, children[index], &attributes) == 0) continue;
    if (attributes.map_state == IsViewable && has_title(display, children[index], title)) {
      found = children[index];
    } else {
      // Hidden or differently titled windows are still descended into, because window managers
      // commonly wrap an application's window in a frame of their own.
      found = find_window(display, children[index], title);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Every viewable window with that title, in the stacking order of their parents (bottom first).
void find_windows(Display* display, Window parent, const std::string& title,
                  std::vector<Window>& found) {
  Window root_return = 0;
  Window parent_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // A failed query leaves the list as it is, so windows gathered from other branches are kept.
  if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count) == 0) return;
  for (unsigned int index = 0; index < count; ++index) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[index], &attributes) == 0) continue;
    if (attributes.map_state == IsViewable && has_title(display, children[index], title)) {
      // The subtree of a match is not searched, so a child that repeats its parent's title adds no
      // second entry.
      found.push_back(children[index]);
    } else {
      find_windows(display, children[index], title, found);
    }
  }
  if (children != nullptr) XFree(children);
}

// The first value of a CARDINAL property, or nothing.
std::optional<unsigned long> cardinal_property(Display* display, Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  // False makes the server create the atom if no client has used the name yet, so an unset
  // property shows up below as a count of 0 and not as an invalid atom.
  const Atom property = XInternAtom(display, name, False);
  std::optional<unsigned long> value;
  // Offset 0 and length 1 ask for a single 32-bit item. A missing property, or one of another
  // type, can still return Success, but with no items, which is why the count and the format are
  // checked too.
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &left, &data) == Success &&
      data != nullptr && count >= 1 && format == 32) {
    // Xlib hands over format 32 items as C longs, even where a long has 64 bits, so the data must
    // be read as unsigned long and not as a 32-bit type. The value is copied out before the buffer
    // is freed.
    value = *reinterpret_cast<const unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

// Polls about every 10 ms and returns 0 once the time is up. The search comes before the clock
// check, so a timeout of 0 still makes one full attempt.
Window wait_for_window(Display* display, const std::string& title, long timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    if (Window window = find_window(display, DefaultRootWindow(display), title)) return window;
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Takes the top left pixel as the reference and looks for any sampled pixel that differs from it.
// A window that cannot be captured counts as blank, so painted keeps polling and does not fail at
// once.
bool shows_several_colours(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool several = false;
  // Sampling every second pixel in both directions reads a quarter of them: 800 by 600 needs at
  // most 120000 reads. Both loops stop at the first difference, so a painted window is usually
  // recognised early.
  for (int y = 0; y < attributes.height && !several; y += 2) {
    for (int x = 0; x < attributes.width && !several; x += 2) {
      several = XGetPixel(image, x, y) != first;
    }
  }
  // The image is a client-side copy of the window's pixels and painted captures one per poll, so
  // it has to be released on this path whatever the result.
  XDestroyImage(image);
  return several;
}

int geometry(Display* display, const std::string& title, long timeout_ms) {
  const Window window = wait_for_window(display, title, timeout_ms);
  if (window == 0) return failure("no window titled " + title);
  XSync(display, False);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  int x = 0;
  int y = 0;
  Window child = 0;
  // The position in the attributes is relative to the parent, which may be a window manager's
  // frame. Translating the window's own corner (0, 0) to the root gives the position on the
  // screen.
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  XSizeHints hints{};
  long supplied = 0;
  int min_width = 0;
  int min_height = 0;
  int max_width = 0;
  int max_height = 0;
  // The flags tell which hints the application really set. A limit whose flag is missing stays 0,
  // and so do all four when the window has no size hints.
  if (XGetWMNormalHints(display, window, &hints, &supplied) != 0) {
    if (hints.flags & PMinSize) {
      min_width = hints.min_width;
      min_height = hints.min_height;
    }
    if (hints.flags & PMaxSize) {
      max_width = hints.max_width;
      max_height = hints.max_height;
    }
  }
  std::printf("%d %d %d %d %d %d %d %d\n", x, y, attributes.width, attributes.height, min_width,
              min_height, max_width, max_height);
  return 0;
}

int painted(Display* display, const std::string& title, long timeout_ms) {
  // The deadline is fixed before the window is awaited, so both waits share one timeout: with 5000
  // ms and a window that appears after 3000, about 2000 remain for the first paint.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const Window window = wait_for_window(display, title, timeout_ms);
  if (window == 0) return failure("no window titled " + title);
  // The window is examined before the clock, so one that appears just as the time runs out still
  // gets one check.
  while (!shows_several_colours(display, window)) {
    if (std::chrono::steady_clock::now() > deadline) return failure("the window stayed blank");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

int ready(Display* display, const std::string& title, long timeout_ms) {
  // As in painted, the time spent waiting for the window is taken from the time left for the page.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const Window window = wait_for_window(display, title, timeout_ms);
  if (window == 0) return failure("no window titled " + title);
  // An absent property and a value of 0 both mean not ready yet; any other value ends the wait.
  while (cardinal_property(display, window, "_SKARNWOLD_PAGE_READY").value_or(0) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return failure("the page did not say it was ready");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

int pids(Display* display, const std::string& title) {
  std::vector<Window> windows;
  // Looks once and does not wait. Finding no window is a success here: an empty line is printed
  // and the status is 0.
  find_windows(display, DefaultRootWindow(display), title, windows);
  std::string line;
  for (const Window window : windows) {
    if (!line.empty()) line += ' ';
    // A window without a process id contributes a 0, so the line has as many entries as there are
    // matching windows.
    line += std::to_string(cardinal_property(display, window, "_NET_WM_PID").value_or(0));
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

int press(Display* display, const std::string& title, const std::string& keys) {
  const Window window = find_window(display, DefaultRootWindow(display), title);
  if (window == 0) return failure("no window titled " + title);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // The key events below are made by the XTEST extension, so its absence is reported before the
  // focus is touched.
  if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == 0) {
    return failure("the X server has no XTEST extension");
  }
  // The whole combination is translated before anything is sent, so an unknown name leaves the
  // focus and the keyboard as they were.
  std::vector<KeyCode> codes;
  std::stringstream names(keys);
  // "alt+q" splits into "alt" and "q", which become the key codes of Alt_L and q. Because "+" is
  // the separator, the plus key has to be given by its X name, "plus".
  for (std::string name; std::getline(names, name, '+');) {
    if (name == "alt") name = "Alt_L";
    if (name == "ctrl") name = "Control_L";
    if (name == "shift") name = "Shift_L";
    const KeySym symbol = XStringToKeysym(name.c_str());
    // A symbol may be known to Xlib and yet sit on no key of the current layout; XKeysymToKeycode
    // then gives 0, which is refused like a misspelt name. The code names a physical key without
    // its modifiers, so a capital letter needs "shift" in the list.
    const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
    if (code == 0) return failure("unknown key " + name);
    codes.push_back(code);
  }
  // Setting the focus requires a viewable window, and find_window returns no other kind.
  XRaiseWindow(display, window);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  // Without this the raise and focus requests could wait in Xlib's output buffer during the sleep,
  // and the window would not gain the focus before the keys.
  XSync(display, False);
  // The window hears of its focus before the keys come.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Keys go down in the order given and stay down, so the modifiers must come first in KEYS. They
  // are released in reverse: for "alt+q" the events are Alt_L down, q down, q up, Alt_L up. A key
  // left down would affect whatever is typed next on that display.
  for (const KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
  for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
    XTestFakeKeyEvent(display, *code, False, CurrentTime);
  }
  XSync(display, False);
  return 0;
}

int icon(Display* display, const std::string& title) {
  const Window window = find_window(display, DefaultRootWindow(display), title);
  if (window == 0) return failure("no window titled " + title);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display, "_NET_WM_ICON", False);
  // _NET_WM_ICON holds a width, a height and then the pixels, with further icons after them.
  // Asking for two items fetches just the first icon's size and leaves the pixel data on the
  // server.
  if (XGetWindowProperty(display, window, property, 0, 2, False, XA_CARDINAL, &type, &format,
                         &count, &left, &data) != Success ||
      data == nullptr || count < 2) {
    if (data != nullptr) XFree(data);
    return failure("the window has no icon");
  }
  // As in cardinal_property, the items arrive as C longs, so values[1] is the height on 32-bit and
  // 64-bit systems alike.
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  std::printf("%lux%lu\n", values[0], values[1]);
  XFree(data);
  return 0;
}

int close_window(Display* display, const std::string& title) {
  const Window window = find_window(display, DefaultRootWindow(display), title);
  if (window == 0) return failure("no window titled " + title);
  // This is the WM_DELETE_WINDOW message of the WM_PROTOCOLS convention. The application decides
  // what to do with it and may ask the user or stay open, so status 0 means that the request was
  // sent, not that the window has gone.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whichever events that client has selected.
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  return 0;
}

int screenshot(Display* display, const std::string& file) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  // Captures the root window, so the picture holds the windows as they are stacked on the screen,
  // overlaps included.
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return failure("cannot read the screen");
  const int width = attributes.width;
  const int height = attributes.height;
  // Three bytes a pixel, row after row without padding, which is the layout that the row length of
  // width * 3 promises to the pixbuf below.
  std::vector<guchar> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                             3);
  std::size_t at = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      // Each mask isolates one channel and the shift moves it into the low byte: with masks
      // ff0000, 00ff00 and 0000ff, the pixel 336699 becomes the bytes 33, 66 and 99. The shifts
      // are fixed, so they fit this arrangement of the masks.
      pixels[at++] = static_cast<guchar>((pixel & image->red_mask) >> 16);
      pixels[at++] = static_cast<guchar>((pixel & image->green_mask) >> 8);
      pixels[at++] = static_cast<guchar>(pixel & image->blue_mask);
    }
  }
  XDestroyImage(image);
  // The pixbuf borrows the vector's memory without copying it, and the null destroy function
  // leaves ownership with the vector. The vector must therefore outlive the pixbuf, which is
  // released before this function returns.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, FALSE, 8, width,
                                               height, width * 3, nullptr, nullptr);
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    const std::string text = error != nullptr ? error->message : "cannot save";
    if (error != nullptr) g_error_free(error);
    return failure(file + ": " + text);
  }
  return 0;
}

// Saves an X image as PNG.
bool save_image(XImage* image, int width, int height, const std::string& file) {
  // Uses the same packed RGB layout as screenshot, but leaves the image with the caller, who still
  // reads it afterwards and destroys it.
  std::vector<guchar> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                             3);
  std::size_t at = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      pixels[at++] = static_cast<guchar>((pixel & image->red_mask) >> 16);
      pixels[at++] = static_cast<guchar>((pixel & image->green_mask) >> 8);
      pixels[at++] = static_cast<guchar>(pixel & image->blue_mask);
    }
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, FALSE, 8, width,
                                               height, width * 3, nullptr, nullptr);
  // No error object is requested, so the reason for a failed save is dropped and the caller learns
  // only true or false.
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved != FALSE;
}

// The plain average of the three channels, rounded down, from 0 to 255: ff8000 gives (255 + 128 +
// 0) / 3 = 127. It reads red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7.
int brightness(unsigned long pixel) {
  const auto red = static_cast<int>((pixel >> 16) & 0xff);
  const auto green = static_cast<int>((pixel >> 8) & 0xff);
  const auto blue = static_cast<int>(pixel & 0xff);
  return (red + green + blue) / 3;
}

int frames(Display* display, const std::string& title, long timeout_ms, const std::string& folder) {
  // The timeout covers the wait for the window and the filming together, so it has to leave room
  // for the half second after the page is ready.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const Window window = wait_for_window(display, title, timeout_ms);
  if (window == 0) return failure("no window titled " + title);
  // The zero point of the times in the file names and the printed lines. It is the moment the
  // polling found the window, which can be some 10 ms after it was shown.
  const auto appeared = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> ready_at;
  // Starting from 0 makes the first captured frame count as a change, so the film opens with it.
  unsigned long long last_signature = 0;
  int saved = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = std::chrono::steady_clock::now();
    // The moment is recorded once and the property is not asked for again, so later changes to it
    // cannot lengthen the film.
    if (!ready_at && cardinal_property(display, window, "_SKARNWOLD_PAGE_READY").value_or(0) != 0) {
      ready_at = now;
    }
    // If the page is first seen ready at 1200 ms, filming ends with the first pass later than 1700
    // ms.
    if (ready_at && now - *ready_at > std::chrono::milliseconds(500)) return 0;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) return failure("window gone");
    XImage* image = nullptr;
    // XGetImage fails on a window that is not viewable, so a window hidden for a moment is skipped
    // and tried again 2 ms later.
    if (attributes.map_state == IsViewable) {
      image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                        static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    }
    if (image == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // The signature folds the sampled pixels in one after another, so their order matters as well
    // as their values; the unsigned product simply wraps on overflow. Comparing two numbers saves
    // keeping the previous image.
    unsigned long long signature = 1469598103934665603ull;
    unsigned long long total = 0;
    // Reading every third pixel in both directions covers about a ninth of the window and keeps
    // the passes short. A change that touches only skipped pixels does not make a new frame.
    for (int y = 0; y < attributes.height; y += 3) {
      for (int x = 0; x < attributes.width; x += 3) {
        const unsigned long pixel = XGetPixel(image, x, y);
        signature = (signature ^ pixel) * 1099511628211ull;
        total += static_cast<unsigned long long>(brightness(pixel));
      }
    }
    if (signature != last_signature) {
      last_signature = signature;
      // The sigil's square: 56 by 56 at (28, 22).
      int lit = 0;
      // The square ends before x = 84 and y = 78, and is cut off at the edge of a smaller window
      // so that no pixel outside the image is read.
      for (int y = 22; y < 78 && y < attributes.height; ++y) {
        for (int x = 28; x < 84 && x < attributes.width; ++x) {
          // The limit is exclusive: a grey of 3c3c3c has brightness 60 and is not lit, while
          // 3d3d3d is.
          if (brightness(XGetPixel(image, x, y)) > 60) ++lit;
        }
      }
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - appeared);
      // Adding 2 before dividing rounds up, which matches the loops above: a width of 800 is
      // sampled at 0, 3, up to 798, which makes 267 columns, and 802 / 3 is 267.
      const unsigned long long samples =
          static_cast<unsigned long long>((attributes.width + 2) / 3) *
          static_cast<unsigned long long>((attributes.height + 2) / 3);
      char name[64];
      // The leading slash joins the name to the folder. The first frame, taken at 42 ms, becomes
      // "/000-00042.png"; the zeros keep the files in order when sorted by name.
      std::snprintf(name, sizeof name, "/%03d-%05lld.png", saved++,
                    static_cast<long long>(since.count()));
      save_image(image, attributes.width, attributes.height, folder + name);
      // The lit share is always taken of the full 3136 pixels, so 784 lit ones print as 0.250.
      std::printf("%lld %.3f %llu\n", static_cast<long long>(since.count()), lit / (56.0 * 56.0),
                  samples > 0 ? total / samples : 0);
      // Output to a pipe or file is buffered, so without this a reader would not get the lines
      // while the filming goes on.
      std::fflush(stdout);
    }
    XDestroyImage(image);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // A null name makes Xlib take the screen from DISPLAY.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return failure("cannot open display");
  // Windows come and go while the probe walks the tree; a window that vanished is simply skipped.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const std::string verb = arguments.empty() ? "" : arguments[0];
  // Stays 2 unless a verb matches together with its number of arguments, so a usage mistake can be
  // told from a failed probe, which gives 1.
  int status = 2;
  // The count includes the verb itself. A timeout that is not a number becomes 0 through atol,
  // which leaves a single attempt to find the window.
  if (verb == "geometry" && arguments.size() == 3) {
    status = geometry(display, arguments[1], std::atol(arguments[2].c_str()));
  } else if (verb == "painted" && arguments.size() == 3) {
    status = painted(display, arguments[1], std::atol(arguments[2].c_str()));
  } else if (verb == "ready" && arguments.size() == 3) {
    status = ready(display, arguments[1], std::atol(arguments[2].c_str()));
  } else if (verb == "pids" && arguments.size() == 2) {
    status = pids(display, arguments[1]);
  } else if (verb == "press" && arguments.size() == 3) {
    status = press(display, arguments[1], arguments[2]);
  } else if (verb == "icon" && arguments.size() == 2) {
    status = icon(display, arguments[1]);
  } else if (verb == "frames" && arguments.size() == 4) {
    status = frames(display, arguments[1], std::atol(arguments[2].c_str()), arguments[3]);
  } else if (verb == "close" && arguments.size() == 2) {
    status = close_window(display, arguments[1]);
  } else if (verb == "screenshot" && arguments.size() == 2) {
    status = screenshot(display, arguments[1]);
  } else {
    std::fprintf(stderr,
                 "usage: skarnwold-window-probe geometry|painted|ready TITLE TIMEOUT_MS\n"
                 "       skarnwold-window-probe icon|close|pids TITLE\n"
                 "       skarnwold-window-probe press TITLE KEYS\n"
                 "       skarnwold-window-probe screenshot FILE\n"
                 "       skarnwold-window-probe frames TITLE TIMEOUT_MS DIR\n");
  }
  // The verbs return their status instead of exiting, so the connection is closed here after
  // failures and usage mistakes as well.
  XCloseDisplay(display);
  return status;
}
