// Reflection of notifications that Windows sends to the parent dialog back
// to the child control they concern, so a control class can answer them
// itself (its colours, its own combo-box notifications).
#pragma once

#include <windows.h>

namespace korvel {

// A reflected message arrives at the child as kReflectBase + the original
// message, with the original wParam and lParam.
inline constexpr UINT kReflectBase = WM_APP + 0x1C00;

// The dialog procedure calls this for WM_CTLCOLOR*: the child's answer (a
// brush), or null when the child does not answer.
inline HBRUSH reflectCtlColor(UINT message, WPARAM wParam, LPARAM lParam) {
    HWND child = reinterpret_cast<HWND>(lParam);
    if (!child) return nullptr;
    return reinterpret_cast<HBRUSH>(SendMessageA(child, kReflectBase + message, wParam, lParam));
}

inline bool isReflectedCtlColor(UINT message) {
    return message >= kReflectBase + WM_CTLCOLORMSGBOX && message <= kReflectBase + WM_CTLCOLORSTATIC;
}

}  // namespace korvel
