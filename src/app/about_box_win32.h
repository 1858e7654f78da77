// The About box: product name with the version text, and the legal notice
// with the company, both from the program's version resource.
#pragma once

#include <windows.h>

namespace korvel {

class AboutBox {
public:
    // Shows the box modally over owner; returns how it ended.
    INT_PTR run(HWND owner);
};

}  // namespace korvel
