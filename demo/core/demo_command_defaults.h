// Starting values of the overlay and crop commands' dialogs.
#pragma once

#include <string>

#include "demo_channel.h"
#include "ovixcapture.h"

namespace ovix::demo {

// "Add Text OSD...": a 400x80 text box at 20,20 reading "ovixcapture OSD".
OvixOsdItem DefaultTextOverlayItem();

// "Add Image OSD...": a 160x120 image at 20,20 with a transparent key colour.
OvixOsdItem DefaultImageOverlayItem();

// The live date/time overlay: a 520x60 text box at 20,20 with this id and text.
OvixOsdItem DateTimeOverlayItem(int id, const std::string& text);

// "Add Video Crop...": the channel's crop when it is live with a positive
// crop width, else 0,0 640x480.
OvixCropRect InitialCropRect(const OvixDemoChannel& channel);

}  // namespace ovix::demo
