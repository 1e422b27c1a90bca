#pragma once

// Keyboard set-up of the login window: Caps Lock off, Num Lock kept, the US English layout for as
// long as the program has the keyboard.
// On X11 (Qt's xcb platform) this goes through XKB; on other platforms (offscreen, Wayland)
// the platform calls do nothing.

#include <QString>
#include <optional>

namespace quorvel {

// SetCapsLock(false), then the US English layout; both through the installed UiServices.
void PrepareKeyboard();
void SetCapsLock(bool on);

// The platform calls behind the Qt services. On X11 the US English layout is then held while a
// window of the program has the keyboard; PlatformGiveLayoutBack returns the display's own
// layout at once, for a process that ends without leaving its event loop.
void PlatformSetCapsLock(bool on);
void PlatformActivateUsEnglishLayout();
void PlatformGiveLayoutBack();

struct LockKeyState {
  bool caps_lock = false;
  bool num_lock = false;
};

// Reads and sets the lock keys of an X display by name (empty: $DISPLAY), for tools and tests
// that have no Qt connection to it. Nullopt / false where X11 is not available.
std::optional<LockKeyState> ReadX11LockKeys(const QString& display_name);
bool WriteX11LockKeys(const QString& display_name, const LockKeyState& state);
// The locked layout group (0 to 3) of that display.
std::optional<int> ReadX11LayoutGroup(const QString& display_name);

// True when the keymap's layout group name stands for the plain US English layout.
bool IsUsEnglishGroupName(const QString& name);

}  // namespace quorvel
