// Size, style and placement arithmetic of the progress window, kept apart from
// the window system so it can be checked anywhere. Style values are Win32's.
#pragma once

#include <cstdint>

namespace corvane {

inline constexpr std::uint32_t ResizableFrameStyle = 0x00CF0000;   // WS_OVERLAPPEDWINDOW
inline constexpr std::uint32_t FixedFrameStyle = 0x00CA0000;       // overlapped, caption, system menu, minimize
inline constexpr std::uint32_t BorderlessPopupStyle = 0x900B0000;  // popup, visible, system menu, min/max boxes
inline constexpr std::uint32_t RestyleFlags = 0x16;                // SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE

struct WindowRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

struct WindowPlacement {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The creation style: the resizable frame for a non-zero flag, else the fixed one.
std::uint32_t frameStyle(std::int32_t resizable);

// Where the window goes: the outer size is the frame-adjusted rectangle's size
// (the frame of the resizable style, whatever the flag says), and it is centred
// on the desktop's client rectangle with each halving a truncating 32-bit
// division done on its own: left = desktop right / 2 - outer width / 2.
WindowPlacement centredPlacement(const WindowRect& adjustedFrame, const WindowRect& desktop);

}  // namespace corvane
