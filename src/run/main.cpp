// The entry point: one Updater performs the whole run.
#include "platform/platform.h"
#include "run/update_run.h"

#ifdef _WIN32
#include <windows.h>
#include <cstdlib>
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const corvane::RunOptions options = corvane::parseRunOptions(__argc, __argv);
#else
int main(int argc, char** argv) {
    const corvane::RunOptions options = corvane::parseRunOptions(argc, argv);
#endif
    corvane::platform::tuneAllocator();
    if (corvane::RunObject == nullptr) corvane::RunObject = new corvane::Updater(options);
    // Every way a run ends (RunEnd) ends the process here, with exit code 0. The
    // ticker and the transfer threads may still run: no static destructors run
    // under them.
    corvane::platform::exitProcess();
}
