#pragma once

namespace quorvel {

// Caps Lock off, Num Lock kept, the US English input layout where the platform has one.
void PrepareKeyboard();
void SetCapsLock(bool on);

}  // namespace quorvel
