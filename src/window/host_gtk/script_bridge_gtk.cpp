// The script bridge of the WebKitGTK host: evaluation in the page, the page's
// window.external.invoke, posted calls and the loop step.
//
// WebKit runs the page in a separate web process, so evaluation and the page's
// messages are asynchronous here. evaluateScript waits on the main context for
// its own reply; the page's invoke messages travel on the same ordered
// connection and so reach the handler before that reply when the evaluated
// script sent them. Posted calls stay in the host's queue during that wait and
// run only in pumpMessage.
#include <string>

#include "window/host_gtk/gtk_host.h"
#include "window/script_text.h"

namespace corvane {
namespace {

// The longest a single evaluation may take before it counts as failed; the
// page's scripts are short, a hung web process must not hang the run.
constexpr guint EvaluationBoundMs = 10000;

std::uint64_t InvokeDispatches = 0;  // UI thread only

// window.external as the page sees it: one frozen object whose only member is
// invoke. Arguments cross the channel as strings or null (anything else cannot
// be sent as is), so the handler side can apply the argument rules exactly.
std::string externalObjectScript() {
    return std::string("(function(){var channel=window.webkit.messageHandlers.") + gtkhost::InvokeChannel +
           ";var external=Object.freeze({invoke:function(){"
           "var shape=[];"
           "for(var i=0;i<arguments.length;++i)shape.push(typeof arguments[i]==='string'?arguments[i]:null);"
           "channel.postMessage(shape);"
           "}});"
           "Object.defineProperty(window,'external',{value:external,writable:false,configurable:false,"
           "enumerable:true});"
           "})();";
}

struct UserScriptRelease {
    void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};

// The argument rules of window.external.invoke: exactly one argument, a string.
// Any other shape is ignored, as is a call while no handler is set.
void onInvokeMessage(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
    auto* site = static_cast<BrowserSite*>(data);
    JSCValue* arguments = webkit_javascript_result_get_js_value(message);
    if (arguments == nullptr || !jsc_value_is_array(arguments)) return;
    gtkhost::GObjectPtr<JSCValue> length(jsc_value_object_get_property(arguments, "length"));
    if (!length || jsc_value_to_int32(length.get()) != 1) return;
    gtkhost::GObjectPtr<JSCValue> text(jsc_value_object_get_property_at_index(arguments, 0));
    if (!text || !jsc_value_is_string(text.get())) return;
    gtkhost::GCharPtr utf8(jsc_value_to_string(text.get()));
    BrowserWindow* record = site->record;
    ++InvokeDispatches;
    if (utf8 && record->invokeHandler != nullptr) record->invokeHandler(*record, utf8.get());
}

// One evaluation's outcome; shared with the reply callback, which may come after
// the caller has stopped waiting (bound reached, window destroyed).
struct Evaluation {
    bool finished = false;
    bool failed = true;
};

void onEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Evaluation>> evaluation(static_cast<std::shared_ptr<Evaluation>*>(data));
    GError* rawError = nullptr;
    gtkhost::GObjectPtr<JSCValue> value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &rawError));
    gtkhost::GErrorPtr error(rawError);
    (*evaluation)->failed = !value || error;
    (*evaluation)->finished = true;
}

}  // namespace

namespace gtkhost {

bool attachScriptBridge(BrowserSite& site) {
    WebKitUserContentManager* manager = site.contentManager.get();
    if (!webkit_user_content_manager_register_script_message_handler(manager, InvokeChannel)) return false;
    const std::string signal = std::string("script-message-received::") + InvokeChannel;
    site.invokeSignal = g_signal_connect(manager, signal.c_str(), G_CALLBACK(onInvokeMessage), &site);
    std::unique_ptr<WebKitUserScript, UserScriptRelease> script(
        webkit_user_script_new(externalObjectScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager, script.get());
    return true;
}

void detachScriptBridge(BrowserSite& site) {
    if (!site.contentManager || site.invokeSignal == 0) return;
    g_signal_handler_disconnect(site.contentManager.get(), site.invokeSignal);
    site.invokeSignal = 0;
    webkit_user_content_manager_unregister_script_message_handler(site.contentManager.get(), InvokeChannel);
}

std::uint64_t invokeDispatchCount() { return InvokeDispatches; }

}  // namespace gtkhost

int evaluateScript(BrowserWindow& window, const char* script) {
    BrowserSite* site = window.site;
    if (site == nullptr || script == nullptr) return -1;
    const std::string text = wrapScript(script);
    auto evaluation = std::make_shared<Evaluation>();
    webkit_web_view_evaluate_javascript(site->view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                        nullptr, onEvaluated, new std::shared_ptr<Evaluation>(evaluation));
    // The window may be destroyed while we wait (the user closed it); the site is
    // then gone and the evaluation has failed.
    gtkhost::iterateUntil([&] { return evaluation->finished || window.site != site; }, EvaluationBoundMs);
    return evaluation->finished && !evaluation->failed ? 0 : -1;
}

void postToUi(BrowserWindow&, UiCall call, void* argument) {
    if (call != nullptr) gtkhost::postUiCall(call, argument);
}

void postQuitMessage(BrowserWindow&) { gtkhost::postUiQuit(); }

int pumpMessage(BrowserWindow&) {
    for (;;) {
        if (std::optional<gtkhost::UiItem> item = gtkhost::takeUiItem()) {
            if (item->call == nullptr) return -1;
            item->call(*item->record, item->argument);
            return 0;
        }
        // Without a window nothing but a quit could ever arrive: report one
        // rather than wait for ever (a quit taken by a step whose result was
        // not looked at must not leave the caller blocked).
        if (!gtkhost::uiQueueOpen()) return -1;
        // GTK's own events (input, drawing, the web process's messages) are
        // handled along the way; a step ends on one of ours, and an invoke from
        // the page counts as one.
        const std::uint64_t invokesBefore = gtkhost::invokeDispatchCount();
        g_main_context_iteration(nullptr, TRUE);
        if (gtkhost::invokeDispatchCount() != invokesBefore) return 0;
    }
}

}  // namespace corvane
