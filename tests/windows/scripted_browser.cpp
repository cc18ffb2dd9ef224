// The stand-in control as plain COM: C method tables filled with one shared
// E_NOTIMPL stub, then the slots the host uses set one by one. Every object is
// a single instance; their reference counts are checked by the tests.
#define CINTERFACE
#define COBJMACROS
#include "scripted_browser.h"

#include <ole2.h>
#include <exdisp.h>
#include <mshtml.h>
#include <mshtmhst.h>

#include <cstring>

namespace scripted {
namespace {

// The shared stub takes no parameters: on x64 the caller owns the stack and the
// argument registers, so a method of any signature may land here.
static_assert(sizeof(void*) == 8, "the shared stub relies on the x64 calling convention");
// A slot left on this stub touches no out parameter, so the caller must test the HRESULT before it
// uses what it asked for.
HRESULT STDMETHODCALLTYPE notImplemented() { return E_NOTIMPL; }

// Returns the table by value with the stub in each slot; buildTables keeps the copy in a static
// and then overwrites the slots that need an answer.
template <typename Table>
Table stubbedTable() {
    // A table that was not a whole number of pointers would leave a tail the loop never fills.
    // Three methods, for example, are 24 bytes and give slots 0 to 2.
    static_assert(sizeof(Table) % sizeof(void (*)()) == 0);
    Table table;
    auto stub = reinterpret_cast<void (*)()>(&notImplemented);
    for (std::size_t slot = 0; slot < sizeof(Table) / sizeof stub; ++slot) {
        // The slots are members of differing function pointer types, not an array, so the stub's
        // address is copied in as bytes at each offset.
        std::memcpy(reinterpret_cast<char*>(&table) + slot * sizeof stub, &stub, sizeof stub);
    }
    return table;
}

// The behaviour asked for by the last install. The methods read it at call time, so it must be set
// before the host makes its calls.
Script Current;
Record Calls;
// One count for all five browser interfaces: a reference taken through one may be released through
// another. It starts at zero, so the first successful query makes it 1, and nothing is freed when
// it returns to zero.
long BrowserReferences = 0;
long DocumentReferences = 0;
long ScriptReferences = 0;
// Moved by COM's registration as well as by callers; install does not reset it with the other
// counts.
long FactoryReferences = 0;
// Zero means that nothing is registered, which is what lets uninstall run at any time.
DWORD Registration = 0;
bool ExtraReferenceHeld = false;

// In the C form of the headers each object is just a pointer to its method table, null until
// buildTables has run.
IOleObject OleObject;
IWebBrowser2 WebBrowser;
IOleInPlaceObject InPlaceObject;
IOleInPlaceActiveObject ActiveObject;
IRunnableObject Runnable;
IDispatch DocumentDispatch;
IHTMLDocument2 Document;
IDispatch ScriptObject;
IClassFactory Factory;

void note(const char* call) { Calls.calls.emplace_back(call); }

// --- the control: one identity behind five interfaces ---

template <typename Interface>
HRESULT STDMETHODCALLTYPE browserQuery(Interface*, REFIID iid, void** out) {
    void* found = nullptr;
    // COM compares objects by their IUnknown pointer, so a query through any of the five
    // interfaces must give this same address.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleObject)) {
        found = &OleObject;
    } else if (IsEqualIID(iid, IID_IWebBrowser2) || IsEqualIID(iid, IID_IWebBrowserApp) ||
               IsEqualIID(iid, IID_IWebBrowser) || IsEqualIID(iid, IID_IDispatch)) {
        // One pointer serves all four IIDs because IWebBrowser2 derives from the other three and
        // its table begins with theirs. In the failing case found stays null, so IDispatch is
        // refused too.
        if (Current.failing != Failing::WebBrowser2) found = &WebBrowser;
    } else if (IsEqualIID(iid, IID_IOleInPlaceObject) || IsEqualIID(iid, IID_IOleWindow)) {
        found = &InPlaceObject;
    } else if (IsEqualIID(iid, IID_IOleInPlaceActiveObject)) {
        found = &ActiveObject;
    } else if (IsEqualIID(iid, IID_IRunnableObject)) {
        found = &Runnable;
    }
    *out = found;
    // The count rises only after this test: a refused query hands out null and owes no Release.
    if (found == nullptr) return E_NOINTERFACE;
    ++BrowserReferences;
    return S_OK;
}

template <typename Interface>
ULONG STDMETHODCALLTYPE browserAddRef(Interface*) {
    return static_cast<ULONG>(++BrowserReferences);
}

template <typename Interface>
ULONG STDMETHODCALLTYPE browserRelease(Interface*) {
    // Creation gives 1 and a query for IWebBrowser2 gives 2; the two releases leave 1, then 0.
    // Only the step to 0 looks at the site, so the host must have called SetClientSite(null)
    // before it for siteHeldAtLastRelease to stay false.
    const long left = --BrowserReferences;
    if (left == 0) {
        Calls.lastReleaseSeen = true;
        Calls.siteHeldAtLastRelease = Calls.clientSite != nullptr;
    }
    return static_cast<ULONG>(left);
}

HRESULT STDMETHODCALLTYPE setClientSite(IOleObject*, IOleClientSite* site) {
    note(site ? "SetClientSite" : "SetClientSite(null)");
    // Only a real site is refused; clearing with null still succeeds, so the host's cleanup can
    // run. The refused call is already in the call list, but clientSite keeps its former value.
    if (Current.failing == Failing::SetClientSite && site != nullptr) return E_FAIL;
    // Kept without an AddRef: the site must stay alive until null or another site replaces it,
    // because closeObject calls through this pointer.
    Calls.clientSite = site;
    if (site != nullptr && Calls.firstClientSite == nullptr) Calls.firstClientSite = site;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE setHostNames(IOleObject*, LPCOLESTR container, LPCOLESTR object) {
    note("SetHostNames");
    // A null name is recorded as empty text, since a wstring cannot be assigned from a null
    // pointer.
    Calls.hostName = container ? container : L"";
    Calls.objectNameGiven = object != nullptr;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE closeObject(IOleObject*, DWORD) {
    note("Close");
    // A real control deactivates through the site it holds while closing.
    if (auto* site = static_cast<IOleClientSite*>(Calls.clientSite)) {
        IOleInPlaceSite* inPlace = nullptr;
        // The deactivation reaches the host only while a site is set, so a SetClientSite(null)
        // before Close would skip it. The query adds a reference on the site, given back below;
        // the site itself stays set after Close.
        if (SUCCEEDED(IOleClientSite_QueryInterface(site, IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace)))) {
            IOleInPlaceSite_OnInPlaceDeactivate(inPlace);
            IOleInPlaceSite_Release(inPlace);
        }
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE doVerb(IOleObject*, LONG verb, LPMSG message, IOleClientSite* activeSite, LONG index,
                                 HWND parent, LPCRECT rect) {
    note("DoVerb");
    // The rectangle is copied because the pointer is only good during the call; a null one is
    // recorded as all zeros. The arguments are kept even when the verb is made to fail.
    Calls.doVerb = {verb, message != nullptr, activeSite, index, parent, rect ? *rect : RECT{}};
    return Current.failing == Failing::DoVerb ? E_FAIL : S_OK;
}

HRESULT STDMETHODCALLTYPE setContainedObject(IRunnableObject*, BOOL contained) {
    note("SetContainedObject");
    Calls.contained = contained;
    return Current.failing == Failing::SetContainedObject ? E_FAIL : S_OK;
}

// The four position setters leave no entry in the call list. Record starts their fields at -1, so
// a value of 0 shows that the host did set it.
HRESULT STDMETHODCALLTYPE putLeft(IWebBrowser2*, LONG value) {
    Calls.left = value;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE putTop(IWebBrowser2*, LONG value) {
    Calls.top = value;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE putWidth(IWebBrowser2*, LONG value) {
    Calls.width = value;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE putHeight(IWebBrowser2*, LONG value) {
    Calls.height = value;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE navigate2(IWebBrowser2*, VARIANT* url, VARIANT* flags, VARIANT* frame, VARIANT* postData,
                                    VARIANT* headers) {
    note("Navigate2");
    // The optional arguments must be null pointers; even a pointer to an empty VARIANT counts as
    // unexpected. The placeholder text keeps such a call in the list, where a comparison with the
    // wanted URL fails visibly.
    const bool plain = flags == nullptr && frame == nullptr && postData == nullptr && headers == nullptr;
    Calls.navigations.push_back(url && url->vt == VT_BSTR && plain ? url->bstrVal : L"<unexpected arguments>");
    return S_OK;
}

HRESULT STDMETHODCALLTYPE getDocument(IWebBrowser2*, IDispatch** out) {
    note("get_Document");
    if (!Current.hasDocument) {
        *out = nullptr;
        // S_FALSE passes SUCCEEDED, so a caller must test the pointer as well before using the
        // document.
        return S_FALSE;
    }
    // This reference belongs to the caller, who gives it back through documentRelease.
    ++DocumentReferences;
    *out = &DocumentDispatch;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE setObjectRects(IOleInPlaceObject*, LPCRECT position, LPCRECT clip) {
    note("SetObjectRects");
    // Stored by value as position first, clip second; both pointers must be non-null.
    Calls.objectRects.emplace_back(*position, *clip);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE translateAccelerator(IOleInPlaceActiveObject*, LPMSG message) {
    note("TranslateAccelerator");
    Calls.acceleratorKeys.push_back(message->wParam);
    // S_OK tells the host that the control consumed the key, S_FALSE that the host should go on
    // handling it.
    return Current.acceleratorAnswer;
}

// --- the document: IDispatch and IHTMLDocument2 of one object ---

template <typename Interface>
HRESULT STDMETHODCALLTYPE documentQuery(Interface*, REFIID iid, void** out) {
    void* found = nullptr;
    // Both interfaces share DocumentReferences, and IUnknown is answered with the same address
    // from either, which keeps them one object to COM.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) found = &DocumentDispatch;
    if (IsEqualIID(iid, IID_IHTMLDocument2)) found = &Document;
    *out = found;
    if (found == nullptr) return E_NOINTERFACE;
    ++DocumentReferences;
    return S_OK;
}
template <typename Interface>
ULONG STDMETHODCALLTYPE documentAddRef(Interface*) {
    return static_cast<ULONG>(++DocumentReferences);
}
template <typename Interface>
ULONG STDMETHODCALLTYPE documentRelease(Interface*) {
    return static_cast<ULONG>(--DocumentReferences);
}

HRESULT STDMETHODCALLTYPE writeDocument(IHTMLDocument2*, SAFEARRAY* lines) {
    note("write");
    VARIANT* element = nullptr;
    // The order matters: the null test guards the dimension test, and the access, which locks the
    // array, comes last, so the error return never leaves a lock behind.
    if (lines == nullptr || SafeArrayGetDim(lines) != 1 ||
        FAILED(SafeArrayAccessData(lines, reinterpret_cast<void**>(&element)))) {
        return E_INVALIDARG;
    }
    // Only the first element is read. Its text is copied into the record, so it outlives the
    // caller's array.
    Calls.written.push_back(element->vt == VT_BSTR ? element->bstrVal : L"<not a string>");
    // Without this the array would stay locked and the caller's SafeArrayDestroy would fail.
    SafeArrayUnaccessData(lines);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE closeDocument(IHTMLDocument2*) {
    // Counted here and not noted, so "Close" in the call list is always the one from IOleObject.
    ++Calls.documentCloses;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE getScript(IHTMLDocument2*, IDispatch** out) {
    ++ScriptReferences;
    *out = &ScriptObject;
    return S_OK;
}

// --- the page's script object: only eval ---

constexpr DISPID EvalMember = 7;

HRESULT STDMETHODCALLTYPE scriptQuery(IDispatch*, REFIID iid, void** out) {
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch)) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ++ScriptReferences;
    *out = &ScriptObject;
    return S_OK;
}
ULONG STDMETHODCALLTYPE scriptAddRef(IDispatch*) { return static_cast<ULONG>(++ScriptReferences); }
ULONG STDMETHODCALLTYPE scriptRelease(IDispatch*) { return static_cast<ULONG>(--ScriptReferences); }

HRESULT STDMETHODCALLTYPE scriptNames(IDispatch*, REFIID, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) {
    Calls.lookupLocale = locale;
    for (UINT i = 0; i < count; ++i) Calls.namesLookedUp.emplace_back(names[i]);
    // The match is case-sensitive and takes a single name: "Eval", or "eval" with an argument name
    // after it, is unknown. Names are recorded above in either case.
    if (count == 1 && std::wcscmp(names[0], L"eval") == 0) {
        ids[0] = EvalMember;
        return S_OK;
    }
    return DISP_E_UNKNOWNNAME;
}

HRESULT STDMETHODCALLTYPE scriptInvoke(IDispatch*, DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* parameters,
                                       VARIANT* result, EXCEPINFO* exception, UINT* argumentError) {
    note("eval");
    // A refused call is already noted as "eval" but adds nothing to evaluated and does not run
    // duringEval.
    if (member != EvalMember || parameters == nullptr || parameters->cArgs != 1 || parameters->cNamedArgs != 0 ||
        parameters->rgvarg[0].vt != VT_BSTR) {
        return DISP_E_BADPARAMCOUNT;
    }
    Calls.evaluated.emplace_back(parameters->rgvarg[0].bstrVal);
    Calls.evalFlags = flags;
    // The value the caller left in the variable before the call, read because this method never
    // writes it.
    Calls.evalArgumentErrorPreset = argumentError ? *argumentError : 0;
    // Runs after the call is recorded and before it is answered, so the callback can inspect the
    // record or re-enter the host. It must not call install, which would replace the function
    // while it runs.
    if (Current.duringEval) Current.duringEval();
    if (Current.evalResult == DISP_E_EXCEPTION && exception != nullptr) {
        // Both strings pass to the caller, who must free them; result is left untouched on this
        // path.
        exception->bstrSource = SysAllocString(L"page");
        exception->bstrDescription = SysAllocString(L"a script error");
        return DISP_E_EXCEPTION;
    }
    if (result != nullptr) {
        // A value the caller must clear.
        result->vt = VT_BSTR;
        result->bstrVal = SysAllocString(L"result");
    }
    return Current.evalResult;
}

// --- the class object ---

HRESULT STDMETHODCALLTYPE factoryQuery(IClassFactory*, REFIID iid, void** out) {
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ++FactoryReferences;
    *out = &Factory;
    return S_OK;
}
ULONG STDMETHODCALLTYPE factoryAddRef(IClassFactory*) { return static_cast<ULONG>(++FactoryReferences); }
ULONG STDMETHODCALLTYPE factoryRelease(IClassFactory*) { return static_cast<ULONG>(--FactoryReferences); }

HRESULT STDMETHODCALLTYPE createInstance(IClassFactory*, IUnknown* outer, REFIID iid, void** out) {
    note("CreateInstance");
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if (Current.failing == Failing::CreateInstance) return E_OUTOFMEMORY;
    // Counted before the query, so a creation that fails on the requested IID counts too, while
    // the two refusals above do not.
    ++Calls.instancesCreated;
    const HRESULT answer = browserQuery(&OleObject, iid, out);
    // The count goes from 0 to 1 in the query and to 2 here. When the host has released its own, 1
    // is left and lastReleaseSeen stays false until dropExtraReference.
    if (SUCCEEDED(answer) && Current.holdExtraReference) {
        ++BrowserReferences;
        ExtraReferenceHeld = true;
    }
    return answer;
}

HRESULT STDMETHODCALLTYPE lockServer(IClassFactory*, BOOL) { return S_OK; }

// The tables are static because the objects keep pointing at them after this returns; later calls
// leave them as they are.
void buildTables() {
    static bool built = false;
    if (built) return;
    built = true;

    static IOleObjectVtbl oleObject = stubbedTable<IOleObjectVtbl>();
    oleObject.QueryInterface = browserQuery<IOleObject>;
    oleObject.AddRef = browserAddRef<IOleObject>;
    oleObject.Release = browserRelease<IOleObject>;
    oleObject.SetClientSite = setClientSite;
    oleObject.SetHostNames = setHostNames;
    oleObject.Close = closeObject;
    oleObject.DoVerb = doVerb;
    OleObject.lpVtbl = &oleObject;

    // Slots not set here keep the stub: the older Navigate, for one, answers E_NOTIMPL, so only
    // Navigate2 gets a page recorded.
    static IWebBrowser2Vtbl webBrowser = stubbedTable<IWebBrowser2Vtbl>();
    webBrowser.QueryInterface = browserQuery<IWebBrowser2>;
    webBrowser.AddRef = browserAddRef<IWebBrowser2>;
    webBrowser.Release = browserRelease<IWebBrowser2>;
    webBrowser.put_Left = putLeft;
    webBrowser.put_Top = putTop;
    webBrowser.put_Width = putWidth;
    webBrowser.put_Height = putHeight;
    webBrowser.Navigate2 = navigate2;
    webBrowser.get_Document = getDocument;
    WebBrowser.lpVtbl = &webBrowser;

    static IOleInPlaceObjectVtbl inPlaceObject = stubbedTable<IOleInPlaceObjectVtbl>();
    inPlaceObject.QueryInterface = browserQuery<IOleInPlaceObject>;
    inPlaceObject.AddRef = browserAddRef<IOleInPlaceObject>;
    inPlaceObject.Release = browserRelease<IOleInPlaceObject>;
    inPlaceObject.SetObjectRects = setObjectRects;
    InPlaceObject.lpVtbl = &inPlaceObject;

    static IOleInPlaceActiveObjectVtbl activeObject = stubbedTable<IOleInPlaceActiveObjectVtbl>();
    activeObject.QueryInterface = browserQuery<IOleInPlaceActiveObject>;
    activeObject.AddRef = browserAddRef<IOleInPlaceActiveObject>;
    activeObject.Release = browserRelease<IOleInPlaceActiveObject>;
    activeObject.TranslateAccelerator = translateAccelerator;
    ActiveObject.lpVtbl = &activeObject;

    static IRunnableObjectVtbl runnable = stubbedTable<IRunnableObjectVtbl>();
    runnable.QueryInterface = browserQuery<IRunnableObject>;
    runnable.AddRef = browserAddRef<IRunnableObject>;
    runnable.Release = browserRelease<IRunnableObject>;
    runnable.SetContainedObject = setContainedObject;
    Runnable.lpVtbl = &runnable;

    // Only the IUnknown slots are set, so a caller has to query for IHTMLDocument2 to do anything
    // with the document.
    static IDispatchVtbl documentDispatch = stubbedTable<IDispatchVtbl>();
    documentDispatch.QueryInterface = documentQuery<IDispatch>;
    documentDispatch.AddRef = documentAddRef<IDispatch>;
    documentDispatch.Release = documentRelease<IDispatch>;
    DocumentDispatch.lpVtbl = &documentDispatch;

    static IHTMLDocument2Vtbl document = stubbedTable<IHTMLDocument2Vtbl>();
    document.QueryInterface = documentQuery<IHTMLDocument2>;
    document.AddRef = documentAddRef<IHTMLDocument2>;
    document.Release = documentRelease<IHTMLDocument2>;
    document.write = writeDocument;
    document.close = closeDocument;
    document.get_Script = getScript;
    Document.lpVtbl = &document;

    static IDispatchVtbl script = stubbedTable<IDispatchVtbl>();
    script.QueryInterface = scriptQuery;
    script.AddRef = scriptAddRef;
    script.Release = scriptRelease;
    script.GetIDsOfNames = scriptNames;
    script.Invoke = scriptInvoke;
    ScriptObject.lpVtbl = &script;

    static IClassFactoryVtbl factory = stubbedTable<IClassFactoryVtbl>();
    factory.QueryInterface = factoryQuery;
    factory.AddRef = factoryAddRef;
    factory.Release = factoryRelease;
    factory.CreateInstance = createInstance;
    factory.LockServer = lockServer;
    Factory.lpVtbl = &factory;
}

}  // namespace

void install(const Script& script) {
    // Must come before the registration, since COM calls AddRef through the factory's table while
    // registering.
    buildTables();
    // Revoking first keeps a repeated install from losing the cookie of the earlier registration.
    uninstall();
    Current = script;
    Calls = Record{};
    // References still out from an earlier test are forgotten here; releasing one afterwards would
    // take its count to -1.
    BrowserReferences = DocumentReferences = ScriptReferences = 0;
    ExtraReferenceHeld = false;
    // The state is already reset and Registration is zero, so a later uninstall has nothing to
    // revoke.
    if (script.failing == Failing::ClassObject) return;
    // Multiple use lets one registration serve repeated creations. The cast is needed because the
    // C structs do not inherit; the first three slots are those of IUnknown.
    CoRegisterClassObject(CLSID_WebBrowser, reinterpret_cast<IUnknown*>(&Factory), CLSCTX_INPROC_SERVER,
                          REGCLS_MULTIPLEUSE, &Registration);
}

void uninstall() {
    if (Registration != 0) CoRevokeClassObject(Registration);
    Registration = 0;
}

// The live record, not a copy: a reference kept across install stays valid but then shows the
// emptied record.
Record& record() { return Calls; }

// The factory's count is left out because the registration itself holds references on it.
long controlReferences() { return BrowserReferences + DocumentReferences + ScriptReferences; }

long classObjectReferences() { return FactoryReferences; }

void dropExtraReference() {
    if (!ExtraReferenceHeld) return;
    ExtraReferenceHeld = false;
    // Goes through the ordinary release, so if this is the last reference it also records whether
    // the site was still held.
    browserRelease(&OleObject);
}

}  // namespace scripted
