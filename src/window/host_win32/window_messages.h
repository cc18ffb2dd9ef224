// The window message that carries a posted call: WPARAM the UiCall's address,
// LPARAM its argument.
#pragma once

#include <windows.h>

namespace corvane {

inline constexpr UINT WM_UI_CALL = WM_APP + 1;
static_assert(WM_UI_CALL == 0x8001);

}  // namespace corvane
