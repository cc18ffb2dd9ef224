// The container's method tables and the embedding and teardown of the browser.
#include "window/host_win32/browser_site.h"

#include <exdisp.h>

#include <memory>
#include <new>

#include "window/host_win32/com_handles.h"

namespace corvane {
namespace {

// The fixed places of the block: one pointer each, in this order.
static_assert(offsetof(BrowserSite, browser) == 0 * sizeof(void*));
static_assert(offsetof(BrowserSite, clientSite) == 1 * sizeof(void*));
static_assert(offsetof(BrowserSite, inPlaceSite) == 2 * sizeof(void*));
static_assert(offsetof(BrowserSite, inPlaceFrame) == 3 * sizeof(void*));
static_assert(offsetof(BrowserSite, frameWindow) == 4 * sizeof(void*));
static_assert(offsetof(BrowserSite, uiHandler) == 5 * sizeof(void*));
static_assert(offsetof(BrowserSite, external) == 6 * sizeof(void*));
static_assert(sizeof(SiteClient) == sizeof(BareObjectSlot) && sizeof(SiteInPlace) == sizeof(BareObjectSlot) &&
                  sizeof(SiteFrame) == sizeof(BareObjectSlot) && sizeof(SiteUiHandler) == sizeof(BareObjectSlot) &&
                  sizeof(SiteExternal) == sizeof(BareObjectSlot),
              "a bare object is its method table pointer and nothing else");

// The client site, the in-place site and the UI handler answer alike.
HRESULT siteQueryInterface(BrowserSite* site, REFIID iid, void** out) {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleClientSite)) {
        *out = site->client();
    } else if (IsEqualIID(iid, IID_IOleInPlaceSite)) {
        *out = site->inPlace();
    } else if (IsEqualIID(iid, IID_IDocHostUIHandler)) {
        *out = site->ui();
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    return S_OK;
}

// Closes the browser, takes the client site back from it and drops our
// reference. The block may be freed only when that was the last reference: a
// control kept alive by someone else (its script engine holds window.external)
// may still call the site's methods, so the block then stays for the process's
// life, which is short and holds one such window.
bool releaseBrowser(BrowserSite* site) {
    IOleObject* browser = site->browser;
    if (browser == nullptr) return true;
    browser->Close(OLECLOSE_NOSAVE);
    browser->SetClientSite(nullptr);
    site->browser = nullptr;
    return browser->Release() == 0;
}

void discardSite(BrowserWindow& window) {
    BrowserSite* site = window.site;
    window.site = nullptr;
    if (releaseBrowser(site)) delete site;
}

}  // namespace

HRESULT SiteClient::QueryInterface(REFIID iid, void** out) {
    return siteQueryInterface(owningSite(this, offsetof(BrowserSite, clientSite)), iid, out);
}

HRESULT SiteClient::GetContainer(IOleContainer** out) {
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT SiteInPlace::QueryInterface(REFIID iid, void** out) {
    return siteQueryInterface(owningSite(this, offsetof(BrowserSite, inPlaceSite)), iid, out);
}

HRESULT SiteInPlace::GetWindow(HWND* out) {
    *out = owningSite(this, offsetof(BrowserSite, inPlaceSite))->frameWindow;
    return S_OK;
}

HRESULT SiteInPlace::GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, LPRECT position,
                                      LPRECT clip, LPOLEINPLACEFRAMEINFO frameInfo) {
    BrowserSite* site = owningSite(this, offsetof(BrowserSite, inPlaceSite));
    *frame = site->frame();
    *document = nullptr;
    // The control fills the window's client area and is clipped to it; a
    // control that reads the rectangles must not read what the caller left.
    RECT client{};
    GetClientRect(site->frameWindow, &client);
    if (position != nullptr) *position = client;
    if (clip != nullptr) *clip = client;
    // The size member stays as the caller set it.
    frameInfo->fMDIApp = FALSE;
    frameInfo->hwndFrame = site->frameWindow;
    frameInfo->haccel = nullptr;
    frameInfo->cAccelEntries = 0;
    return S_OK;
}

HRESULT SiteInPlace::OnPosRectChange(LPCRECT rect) {
    BrowserSite* site = owningSite(this, offsetof(BrowserSite, inPlaceSite));
    if (auto inPlaceObject = win32::query<IOleInPlaceObject>(site->browser)) inPlaceObject->SetObjectRects(rect, rect);
    return S_OK;
}

HRESULT SiteFrame::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleWindow) || IsEqualIID(iid, IID_IOleInPlaceUIWindow) ||
        IsEqualIID(iid, IID_IOleInPlaceFrame)) {
        *out = static_cast<IOleInPlaceFrame*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT SiteFrame::GetWindow(HWND* out) {
    *out = owningSite(this, offsetof(BrowserSite, inPlaceFrame))->frameWindow;
    return S_OK;
}

HRESULT SiteUiHandler::QueryInterface(REFIID iid, void** out) {
    return siteQueryInterface(owningSite(this, offsetof(BrowserSite, uiHandler)), iid, out);
}

HRESULT SiteUiHandler::GetHostInfo(DOCHOSTUIINFO* info) {
    info->cbSize = sizeof(DOCHOSTUIINFO);
    info->dwFlags = DOCHOSTUIFLAG_NO3DBORDER;
    info->dwDoubleClick = DOCHOSTUIDBLCLK_DEFAULT;
    return S_OK;
}

HRESULT SiteUiHandler::GetExternal(IDispatch** out) {
    *out = owningSite(this, offsetof(BrowserSite, uiHandler))->externalObject();
    return S_OK;
}

HRESULT SiteUiHandler::TranslateUrl(DWORD, LPWSTR, LPWSTR* out) {
    *out = nullptr;
    return S_FALSE;
}

HRESULT SiteUiHandler::FilterDataObject(IDataObject*, IDataObject** out) {
    *out = nullptr;
    return S_FALSE;
}

HRESULT SiteExternal::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    // Every object answers IUnknown: COM compares identities through it.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
        *out = this;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT SiteExternal::GetTypeInfoCount(UINT* count) {
    *count = 0;
    return S_OK;
}

HRESULT SiteExternal::GetTypeInfo(UINT, LCID, ITypeInfo** out) {
    if (out == nullptr) return E_POINTER;
    // There is no type information (GetTypeInfoCount says 0): a success here
    // would hand the caller a null pointer to use.
    *out = nullptr;
    return DISP_E_BADINDEX;
}

int attachBrowser(BrowserWindow& window) {
    auto* site = new (std::nothrow) BrowserSite{};
    if (site == nullptr) return -1;
    window.site = site;
    new (&site->clientSite) SiteClient;
    new (&site->inPlaceSite) SiteInPlace;
    new (&site->inPlaceFrame) SiteFrame;
    new (&site->uiHandler) SiteUiHandler;
    new (&site->external) SiteExternal;
    site->frameWindow = static_cast<HWND>(window.handle);

    auto fail = [&window] {
        discardSite(window);
        return -1;
    };

    win32::ComPtr<IClassFactory> factory;
    if (FAILED(CoGetClassObject(CLSID_WebBrowser, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, nullptr,
                                IID_IClassFactory, factory.putVoid())) ||
        !factory) {
        return fail();
    }
    const HRESULT created = factory->CreateInstance(nullptr, IID_IOleObject, reinterpret_cast<void**>(&site->browser));
    factory.reset();
    if (FAILED(created) || site->browser == nullptr) {
        site->browser = nullptr;
        return fail();
    }
    IOleObject* browser = site->browser;
    if (FAILED(browser->SetClientSite(site->client()))) return fail();
    browser->SetHostNames(L"My Host Name", nullptr);
    if (FAILED(OleSetContainedObject(browser, TRUE))) return fail();

    RECT client{};
    GetClientRect(site->frameWindow, &client);
    if (FAILED(browser->DoVerb(OLEIVERB_SHOW, nullptr, site->client(), -1, site->frameWindow, &client))) return fail();

    auto webBrowser = win32::query<IWebBrowser2>(browser);
    if (!webBrowser) return fail();
    webBrowser->put_Left(0);
    webBrowser->put_Top(0);
    webBrowser->put_Width(client.right);
    webBrowser->put_Height(client.bottom);
    return 0;
}

void detachBrowser(BrowserWindow& window) {
    if (window.site != nullptr) discardSite(window);
}

}  // namespace corvane
