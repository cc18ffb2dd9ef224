// The calls this program has posted to the window and not yet run. The window
// message that carries a call names a code address; only a call found here is
// run, so a message posted by another process cannot make the window call an
// address of its choosing.
#pragma once

#include "window/browser_window.h"

namespace corvane {

// Notes a call about to be posted; false when it could not be noted (no memory),
// and then it must not be posted. Any thread.
bool notePostedCall(UiCall call, void* argument);

// Takes one noted entry of this call and argument: true when there was one.
// Used by the window procedure for each message, and by the poster when the
// post failed. Any thread.
bool takePostedCall(UiCall call, void* argument);

}  // namespace corvane
