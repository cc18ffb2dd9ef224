// The GTK host's entry when it is built as a module: the table of its
// operations, the only symbol the module exports.
#include "window/browser_host_table.h"

namespace {

const corvane::BrowserHostTable GtkHostTable = {
    corvane::BrowserHostTableVersion,
    corvane::createBrowserWindow,
    corvane::restyleAndHideWindow,
    corvane::showBrowserWindow,
    corvane::evaluateScript,
    corvane::postToUi,
    corvane::pumpMessage,
    corvane::postQuitMessage,
    corvane::shutdownBrowserHost,
    corvane::showFailureDialog,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const corvane::BrowserHostTable* corvaneBrowserHost(
    std::uint32_t version) {
    return version == corvane::BrowserHostTableVersion ? &GtkHostTable : nullptr;
}
