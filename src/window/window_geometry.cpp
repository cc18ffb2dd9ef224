/*
 * Picks the frame style and centres the outer window size on the desktop.
 */
#include "window/window_geometry.h"

namespace corvane {

std::uint32_t frameStyle(std::int32_t resizable) { return resizable != 0 ? ResizableFrameStyle : FixedFrameStyle; }

WindowPlacement centredPlacement(const WindowRect& adjustedFrame, const WindowRect& desktop) {
    WindowPlacement placement;
    placement.width = adjustedFrame.right - adjustedFrame.left;
    placement.height = adjustedFrame.bottom - adjustedFrame.top;
    // A desktop 1920 wide and a window 801 wide give 960 - 400 = 560.
    placement.left = desktop.right / 2 - placement.width / 2;
    placement.top = desktop.bottom / 2 - placement.height / 2;
    return placement;
}

}  // namespace corvane
