#pragma once

// Xvfb with an Xlib connection of the test's own: finds the program's windows by title, moves the
// keyboard between windows and sets the keymap's layouts. QUORVEL_TEST_HAVE_X11 tells whether the
// headers were there.

#include <QProcess>
#include <QString>
#include <QTest>
#include <optional>

#include "xvfb/xvfb_server.h"

#if __has_include(<X11/Xlib.h>)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#define QUORVEL_TEST_HAVE_X11 1

namespace quorvel::testing {

// Xvfb with a connection of the test's own, to find the program's windows.
class XvfbDisplay {
 public:
  XvfbDisplay() {
    if (!server_.name().isEmpty())
      display_ = XOpenDisplay(server_.name().toLocal8Bit().constData());
  }
  ~XvfbDisplay() {
    if (display_) XCloseDisplay(display_);
  }
  QString name() const { return server_.name(); }
  Display* display() const { return display_; }

  // A mapped top-level window whose title starts with the text, or equals it when exact.
  std::optional<Window> FindWindow(const QString& title_prefix, bool exact = false) const {
    Window root = DefaultRootWindow(display_);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, children[i], &attributes) ||
          attributes.map_state != IsViewable) {
        continue;
      }
      const QString title = Title(children[i]);
      if (exact ? title == title_prefix : title.startsWith(title_prefix)) found = children[i];
    }
    if (children) XFree(children);
    return found;
  }

  QString Title(Window window) const {
    XTextProperty property;
    QString title;
    const Atom net_wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
    if (XGetTextProperty(display_, window, &property, net_wm_name) && property.value) {
      title = QString::fromUtf8(reinterpret_cast<const char*>(property.value),
                                static_cast<int>(property.nitems));
      XFree(property.value);
    }
    return title;
  }

  // Gives the keyboard to the window, as a window manager does when it is clicked.
  void Focus(Window window) const {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  // A window of the test's own, on the screen and ready to take the keyboard; 0 on failure.
  Window MapOtherWindow() const {
    const Window window =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 50, 50, 0, 0, 0);
    XMapWindow(display_, window);
    XSync(display_, False);
    XWindowAttributes attributes;
    const bool mapped = QTest::qWaitFor(
        [&] {
          return XGetWindowAttributes(display_, window, &attributes) &&
                 attributes.map_state == IsViewable;
        },
        5000);
    return mapped ? window : 0;
  }

  // The keymap's layouts in order (setxkbmap -layout); false when that fails.
  bool SetLayouts(const QString& layouts) const {
    QProcess setxkbmap;
    setxkbmap.start(QStringLiteral("setxkbmap"),
                    {QStringLiteral("-display"), name(), QStringLiteral("-layout"), layouts});
    return setxkbmap.waitForFinished(10000) && setxkbmap.exitStatus() == QProcess::NormalExit &&
           setxkbmap.exitCode() == 0;
  }

  // What a window manager sends for the close button of the title bar.
  void SendCloseCommand(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  XvfbServer server_;
  Display* display_ = nullptr;
};

}  // namespace quorvel::testing

#endif
