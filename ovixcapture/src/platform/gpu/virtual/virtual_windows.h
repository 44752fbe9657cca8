// Virtual windows: handles the tests create with a client size of their
// choosing, resize and destroy, and whose presented pictures they read back
// (control.h). Their swap chains draw offscreen.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gpu/window_system.h"

namespace ovix::platform {

WindowSystem& VirtualWindowSystem();

// Keeps what a swap chain presented to the window (B, G, R, A rows, top row
// first); false when the window no longer exists.
bool StorePresentedPicture(void* window, int width, int height, const std::vector<uint8_t>& bgra);

}  // namespace ovix::platform
