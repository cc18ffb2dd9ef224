/*
 * Converts in two passes, one to measure and one to fill.
 */
#include "window/host_win32/com_handles.h"

namespace corvane::win32 {

Bstr utf8ToBstr(const char* text) {
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (units <= 0) return nullptr;
    // units counts the terminator, which SysAllocStringLen adds itself: "abc" measures 4 and asks
    // for 3.
    Bstr result(SysAllocStringLen(nullptr, static_cast<UINT>(units - 1)));
    if (!result) return nullptr;
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, result.get(), units) <= 0) return nullptr;
    return result;
}

}  // namespace corvane::win32
