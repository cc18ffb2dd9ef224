// The entry point: one Updater performs the whole run.
#include "platform/platform.h"
#include "run/update_run.h"

#ifdef _WIN32
#include <windows.h>
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
#else
int main() {
#endif
    corvane::platform::tuneAllocator();
    if (corvane::RunObject == nullptr) corvane::RunObject = new corvane::Updater();
    // The ticker and other detached threads may still run: end without running
    // static destructors under them.
    corvane::platform::exitProcess();
}
