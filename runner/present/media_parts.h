// Pictures and sounds in a run: the media cache's loader for images (BMP, JPEG, PNG into the
// display's format) and sounds (WAV into sound buffers), and the rendering steps of image
// frames: placement, drawing with or without the colour key, alpha blending against the
// pass's alpha source, and the common rectangle of an animated item.
#pragma once

#include "runner/base/frame.h"

namespace runner {

// Installs the loader, the render hooks (keeping an installed clear_all_buffers) and the
// scheduler's sound start.
void install_media_parts();

}  // namespace runner
