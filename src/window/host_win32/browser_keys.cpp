/*
 * Matches key messages by virtual key code, first keys that count alone, then letters that count
 * only with Ctrl.
 */
#include "window/host_win32/browser_keys.h"

namespace corvane {

bool isBrowserCommandKey(const MSG& message) {
    if (message.message != WM_KEYDOWN && message.message != WM_KEYUP) return false;
    const WPARAM key = message.wParam;
    if (key == VK_F5 || key == VK_BACK || (key >= VK_BROWSER_BACK && key <= VK_BROWSER_HOME)) return true;
    // The high bit means held down; the low bit is only the toggle state.
    if ((GetKeyState(VK_CONTROL) & 0x8000) == 0) return false;
    switch (key) {
        case 'R':
        case 'O':
        case 'L':
        case 'N':
        case 'P':
        case 'F':
            return true;
        default:
            return false;
    }
}

}  // namespace corvane
