// Keys the browser control would turn into a reload, a navigation or one of its
// own modal dialogs. The window shows one written document: a reload or
// navigation replaces it with an empty one that no later refresh can fill, and a
// dialog runs its own message loop inside a loop step, stalling the run.
#pragma once

#include <windows.h>

namespace corvane {

// True for a key message (down or up) of such a key: F5 and the browser keys
// alone or with modifiers; Backspace (back); Ctrl with R (reload), O or L (open),
// N (new window), P (print) or F (find). The Ctrl state is the thread's key state.
bool isBrowserCommandKey(const MSG& message);

}  // namespace corvane
