#include "shell/keyboard.h"

#include <QGuiApplication>
#include <QPointer>
#include <QStringList>

#include "shell/ui_services.h"

#if QUORVEL_HAVE_X11
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#endif

namespace quorvel {

void PrepareKeyboard() {
  SetCapsLock(false);
  // Whether the layout exists is not looked at: without it the layout stays as it was.
  Ui().ActivateUsEnglishLayout();
}

void SetCapsLock(bool on) { Ui().SetCapsLock(on); }

bool IsUsEnglishGroupName(const QString& name) {
  // xkeyboard-config's description of the plain "us" layout, and the names older keymaps gave.
  static const QStringList kNames = {QStringLiteral("English (US)"), QStringLiteral("USA"),
                                     QStringLiteral("US/ASCII"), QStringLiteral("us")};
  return kNames.contains(name.trimmed());
}

#if QUORVEL_HAVE_X11
namespace {

bool HasXkb(Display* display) {
  int opcode = 0;
  int event = 0;
  int error = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  return XkbQueryExtension(display, &opcode, &event, &error, &major, &minor);
}

// The display Qt's xcb platform talks to; null on every other platform.
Display* QtDisplay() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 ? x11->display() : nullptr;
  return display && HasXkb(display) ? display : nullptr;
}

unsigned NumLockMask(Display* display) { return XkbKeysymToModifiers(display, XK_Num_Lock); }

// Only the Caps Lock bit of the locked modifiers changes, so Num Lock keeps its state.
void LockCaps(Display* display, bool on) {
  XkbLockModifiers(display, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
  XSync(display, False);
}

// The group (0 to 3) of the keymap's plain US English layout, if it has one.
std::optional<int> UsEnglishGroup(Display* display) {
  std::optional<int> found;
  XkbDescPtr keyboard = XkbAllocKeyboard();
  if (!keyboard) return found;
  if (XkbGetNames(display, XkbGroupNamesMask, keyboard) == Success && keyboard->names) {
    for (int group = 0; group < XkbNumKbdGroups && !found; ++group) {
      const Atom atom = keyboard->names->groups[group];
      if (atom == None) continue;
      char* name = XGetAtomName(display, atom);
      if (name && IsUsEnglishGroupName(QString::fromUtf8(name))) found = group;
      if (name) XFree(name);
    }
  }
  XkbFreeKeyboard(keyboard, 0, True);
  return found;
}

std::optional<int> LockedGroup(Display* display) {
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return std::nullopt;
  return state.locked_group;
}

void LockGroup(Display* display, int group) {
  XkbLockGroup(display, XkbUseCoreKbd, group);
  XSync(display, False);
}

// On X11 the layout belongs to the whole display, not to a program's own input. So the US
// English layout is held only while a window of the program has the keyboard: the layout the
// display had is given back when the keyboard goes to another program, and when this one ends.
class ProgramLayout : public QObject {
 public:
  explicit ProgramLayout(int us_group) : QObject(qApp), us_group_(us_group) {
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
              if (state == Qt::ApplicationActive) {
                Take();
              } else {
                GiveBack();
              }
            });
    connect(qApp, &QCoreApplication::aboutToQuit, this, &ProgramLayout::GiveBack);
  }

  void Take() {
    Display* display = QtDisplay();
    if (held_ || !display) return;
    const std::optional<int> current = LockedGroup(display);
    if (!current) return;
    previous_ = *current;
    held_ = true;
    if (previous_ != us_group_) LockGroup(display, us_group_);
  }

  void GiveBack() {
    Display* display = QtDisplay();
    if (!held_ || !display) return;
    held_ = false;
    if (previous_ != us_group_) LockGroup(display, previous_);
  }

 private:
  const int us_group_;
  int previous_ = 0;
  bool held_ = false;
};

QPointer<ProgramLayout> program_layout;

Display* OpenDisplay(const QString& display_name) {
  const QByteArray name = display_name.toLocal8Bit();
  Display* display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
  if (display && !HasXkb(display)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return display;
}

}  // namespace

void PlatformSetCapsLock(bool on) {
  if (Display* display = QtDisplay()) LockCaps(display, on);
}

void PlatformActivateUsEnglishLayout() {
  Display* display = QtDisplay();
  if (!display) return;
  // Without the layout in the keymap the display's layout stays as it is.
  const std::optional<int> us_group = UsEnglishGroup(display);
  if (!us_group) return;
  // The load comes just before the login window takes the keyboard, so the layout is taken now.
  if (!program_layout) program_layout = new ProgramLayout(*us_group);
  program_layout->Take();
}

void PlatformGiveLayoutBack() {
  if (program_layout) program_layout->GiveBack();
}

std::optional<LockKeyState> ReadX11LockKeys(const QString& display_name) {
  Display* display = OpenDisplay(display_name);
  if (!display) return std::nullopt;
  XkbStateRec state{};
  std::optional<LockKeyState> result;
  if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
    result = LockKeyState{(state.locked_mods & LockMask) != 0,
                          (state.locked_mods & NumLockMask(display)) != 0};
  }
  XCloseDisplay(display);
  return result;
}

bool WriteX11LockKeys(const QString& display_name, const LockKeyState& state) {
  Display* display = OpenDisplay(display_name);
  if (!display) return false;
  const unsigned num = NumLockMask(display);
  XkbLockModifiers(display, XkbUseCoreKbd, LockMask | num,
                   (state.caps_lock ? LockMask : 0) | (state.num_lock ? num : 0));
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

std::optional<int> ReadX11LayoutGroup(const QString& display_name) {
  Display* display = OpenDisplay(display_name);
  if (!display) return std::nullopt;
  const std::optional<int> group = LockedGroup(display);
  XCloseDisplay(display);
  return group;
}

#else  // no X11 at build time: nothing to set up

void PlatformSetCapsLock(bool) {}
void PlatformActivateUsEnglishLayout() {}
void PlatformGiveLayoutBack() {}
std::optional<LockKeyState> ReadX11LockKeys(const QString&) { return std::nullopt; }
bool WriteX11LockKeys(const QString&, const LockKeyState&) { return false; }
std::optional<int> ReadX11LayoutGroup(const QString&) { return std::nullopt; }

#endif

}  // namespace quorvel
