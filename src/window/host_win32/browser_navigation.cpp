// The first navigation: a data URL becomes a document written into
// "about:blank" (the control would not take a long data URL itself); any other
// URL is navigated to as it stands.
#include <exdisp.h>
#include <mshtml.h>

#include <string>

#include "window/data_url.h"
#include "window/host_win32/browser_site.h"
#include "window/host_win32/com_handles.h"

namespace corvane {
namespace {

struct SafeArrayDestroyer {
    void operator()(SAFEARRAY* array) const { SafeArrayDestroy(array); }
};

// Writes text as the whole document. Every failure is silent.
void writeDocument(IWebBrowser2* webBrowser, const std::string& text) {
    win32::ComPtr<IDispatch> document;
    if (FAILED(webBrowser->get_Document(document.put())) || !document) return;
    auto htmlDocument = win32::query<IHTMLDocument2>(document.get());
    if (!htmlDocument) return;
    std::unique_ptr<SAFEARRAY, SafeArrayDestroyer> lines(SafeArrayCreateVector(VT_VARIANT, 0, 1));
    if (!lines) return;
    win32::Bstr wide = win32::utf8ToBstr(text.c_str());
    if (!wide) return;
    VARIANT* element = nullptr;
    if (FAILED(SafeArrayAccessData(lines.get(), reinterpret_cast<void**>(&element)))) return;
    // The array owns the string from here and frees it when destroyed.
    element->vt = VT_BSTR;
    element->bstrVal = wide.release();
    SafeArrayUnaccessData(lines.get());
    if (FAILED(htmlDocument->write(lines.get()))) return;
    htmlDocument->close();
}

}  // namespace

int navigateBrowser(BrowserWindow& window) {
    const char* url = effectiveStartUrl(window.startUrl);
    BrowserSite* site = window.site;
    auto webBrowser = win32::query<IWebBrowser2>(site ? site->browser : nullptr);
    if (!webBrowser) return -5;

    const bool dataUrl = isDataUrl(url);
    win32::Bstr target = win32::utf8ToBstr(dataUrl ? "about:blank" : url);
    if (!target) return -6;
    VARIANT location;
    VariantInit(&location);
    location.vt = VT_BSTR;
    location.bstrVal = target.release();
    webBrowser->Navigate2(&location, nullptr, nullptr, nullptr, nullptr);
    VariantClear(&location);
    if (!dataUrl) return 0;

    writeDocument(webBrowser.get(), decodeDataUrlText(url + sizeof DataUrlPrefix - 1));
    return 0;
}

}  // namespace corvane
