// The script bridge on MSHTML: script evaluation through the page's eval,
// window.external's two working methods, posted calls and the loop step.
#include <exdisp.h>
#include <mshtml.h>

#include <memory>
#include <string>

#include "window/external_invoke.h"
#include "window/host_win32/browser_keys.h"
#include "window/host_win32/browser_site.h"
#include "window/host_win32/com_handles.h"
#include "window/host_win32/posted_calls.h"
#include "window/host_win32/ui_exceptions.h"
#include "window/host_win32/window_messages.h"
#include "window/script_text.h"

namespace corvane {

HRESULT SiteExternal::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    static_assert(sizeof(OLECHAR) == sizeof(char16_t));
    if (count == 0) return S_OK;
    if (names == nullptr || ids == nullptr) return E_POINTER;
    // Every name gets an answer: DISPID_UNKNOWN for one not known. The first
    // is the member, the others name its arguments, and invoke has no named
    // arguments.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (!resolvesToInvoke(reinterpret_cast<const char16_t* const*>(names), 1)) return DISP_E_UNKNOWNNAME;
    ids[0] = InvokeDispId;
    return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

namespace {

HRESULT invokeExternal(BrowserSite* site, DISPID member, DISPPARAMS* parameters) {
    auto* window = reinterpret_cast<BrowserWindow*>(GetWindowLongPtrA(site->frameWindow, GWLP_USERDATA));
    const std::size_t count = parameters ? parameters->cArgs : 0;
    const VARTYPE type = count == 1 ? parameters->rgvarg[0].vt : VARTYPE{VT_EMPTY};
    const InvokeAction action = classifyInvoke(member, count, type);
    if (action == InvokeAction::ignore) return S_OK;

    // A null BSTR is COM's empty string.
    const BSTR given = parameters->rgvarg[0].bstrVal;
    const wchar_t* wide = given != nullptr ? given : L"";
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return S_OK;
    std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<std::size_t>(bytes)]);
    if (!text || WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.get(), bytes, nullptr, nullptr) <= 0) return S_OK;
    if (action == InvokeAction::unknownMember) return S_FALSE;
    if (window != nullptr && window->invokeHandler != nullptr) window->invokeHandler(*window, text.get());
    return S_OK;
}

}  // namespace

// Called by the page's script engine: nothing may unwind into it.
HRESULT SiteExternal::Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* parameters, VARIANT*, EXCEPINFO*, UINT*) {
    try {
        return invokeExternal(owningSite(this, offsetof(BrowserSite, external)), member, parameters);
    } catch (...) {
        holdUiException();
        return S_OK;
    }
}

int evaluateScript(BrowserWindow& window, const char* script) {
    BrowserSite* site = window.site;
    auto webBrowser = win32::query<IWebBrowser2>(site ? site->browser : nullptr);
    if (!webBrowser) return -1;
    win32::ComPtr<IDispatch> document;
    if (FAILED(webBrowser->get_Document(document.put())) || !document) return -1;
    auto htmlDocument = win32::query<IHTMLDocument2>(document.get());
    if (!htmlDocument) return -1;
    win32::ComPtr<IDispatch> scriptObject;
    if (FAILED(htmlDocument->get_Script(scriptObject.put())) || !scriptObject) return -1;

    OLECHAR evalName[] = L"eval";
    LPOLESTR names[] = {evalName};
    DISPID evalMember = DISPID_UNKNOWN;
    if (FAILED(scriptObject->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &evalMember))) return -1;

    // The shared wrapper: script length + 18 bytes of text, + 1 for the terminator.
    const std::string wrapped = wrapScript(script);
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_BSTR;
    argument.bstrVal = win32::utf8ToBstr(wrapped.c_str()).release();
    if (argument.bstrVal == nullptr) return -1;
    DISPPARAMS parameters{&argument, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception{};
    UINT argumentError = static_cast<UINT>(-1);
    const HRESULT invoked = scriptObject->Invoke(evalMember, IID_NULL, 0, DISPATCH_METHOD, &parameters, &result,
                                                 &exception, &argumentError);
    VariantClear(&result);
    VariantClear(&argument);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    // The script may have called window.external, whose handler may have failed.
    rethrowHeldUiException();
    return FAILED(invoked) ? -1 : 0;
}

void postToUi(BrowserWindow& window, UiCall call, void* argument) {
    if (window.handle == nullptr || !notePostedCall(call, argument)) return;
    if (!PostMessageW(static_cast<HWND>(window.handle), WM_UI_CALL, reinterpret_cast<WPARAM>(call),
                      reinterpret_cast<LPARAM>(argument))) {
        takePostedCall(call, argument);
    }
}

namespace {

// Offers a key or command message to the browser's accelerators. True when the
// message is to be dispatched as usual (the browser answered S_FALSE); false
// when it is consumed (handled, refused, or no browser).
bool passesBrowserAccelerators(BrowserWindow& window, MSG& message) {
    BrowserSite* site = window.site;
    if (site == nullptr || site->browser == nullptr) return false;
    auto webBrowser = win32::query<IWebBrowser2>(site->browser);
    if (!webBrowser) return false;
    auto activeObject = win32::query<IOleInPlaceActiveObject>(webBrowser.get());
    if (!activeObject) return false;
    return activeObject->TranslateAccelerator(&message) == S_FALSE;
}

}  // namespace

int pumpMessage(BrowserWindow& window) {
    MSG message{};
    GetMessageA(&message, nullptr, 0, 0);
    if (message.message == WM_QUIT) return -1;
    if (isBrowserCommandKey(message)) return 0;
    const bool acceleratorCandidate =
        message.message == WM_KEYDOWN || message.message == WM_KEYUP || message.message == WM_COMMAND;
    if (acceleratorCandidate && !passesBrowserAccelerators(window, message)) return 0;
    TranslateMessage(&message);
    DispatchMessageA(&message);
    rethrowHeldUiException();
    return 0;
}

void postQuitMessage(BrowserWindow&) { PostQuitMessage(0); }

}  // namespace corvane
