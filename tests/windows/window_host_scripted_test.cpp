// The window host run against the stand-in control: embedding, every answer of
// the container objects reached through the site the control was given,
// navigation, script evaluation, the loop step, posted calls, exceptions,
// teardown and the ticker.
#include <ole2.h>
#include <mshtmhst.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/lifelong_thread.h"
#include "scripted_browser.h"
#include "window/host_win32/window_messages.h"
#include "run/progress/progress_report.h"
#include "run/download/download_state.h"
#include "window/window_geometry.h"
#include "window_host_support.h"

namespace corvane::test {
namespace {

using scripted::Failing;

// Fixture shared by the tests. Each test calls create() itself, because the script and start
// address differ. Interface pointers obtained here are borrowed and never released: the site
// objects answer a constant count of 1 to AddRef and Release, so there is no reference to give
// back.
class WindowHostScripted : public ::testing::Test {
protected:
    // The script is installed before the window is created, since the control is created and
    // embedded inside createBrowserWindow and the recorded calls start there. An ASSERT that fails
    // here leaves this helper but not the test that called it. A test may call create() again
    // after tearDownHost; window_ and client_ are then replaced.
    void create(const scripted::Script& script = {}, const char* startUrl = RunStartUrl) {
        scripted::install(script);
        window_ = runRecord(startUrl);
        ASSERT_EQ(createBrowserWindow(window_), 0);
        ASSERT_NE(window_.site, nullptr);
        client_ = static_cast<IOleClientSite*>(scripted::record().clientSite);
        ASSERT_NE(client_, nullptr);
    }
    // Also runs after tests that have already torn down or destroyed their window, so tearDownHost
    // has to accept a record whose window is gone.
    void TearDown() override { tearDownHost(window_); }

    HWND handle() const { return static_cast<HWND>(window_.handle); }
    // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. If the
    // query fails, the test goes on with whatever was left in out, normally null.
    template <typename Interface>
    Interface* sibling(REFIID iid) {
        void* out = nullptr;
        EXPECT_EQ(client_->QueryInterface(iid, &out), S_OK);
        return static_cast<Interface*>(out);
    }
    // Takes the same route as the control: client site, then UI handler, then GetExternal. The
    // pointer belongs to the current site, so it has to be fetched again after another create().
    IDispatch* external() {
        IDispatch* out = nullptr;
        EXPECT_EQ(sibling<IDocHostUIHandler>(IID_IDocHostUIHandler)->GetExternal(&out), S_OK);
        return out;
    }

    // The window keeps the address of this record in its user data, so the record must stay in
    // place as long as the window lives.
    BrowserWindow window_;
    IOleClientSite* client_ = nullptr;
};

TEST_F(WindowHostScripted, EmbedsTheControlInTheCreatedWindow) {
    create();
    const scripted::Record& calls = scripted::record();
    // Compares the first five calls, whose order is the embedding sequence; whatever the control
    // is asked to do afterwards is left to other tests. The iterator range needs at least five
    // recorded calls.
    const std::vector<std::string> embedding(calls.calls.begin(), calls.calls.begin() + 5);
    EXPECT_EQ(embedding, (std::vector<std::string>{"CreateInstance", "SetClientSite", "SetHostNames",
                                                   "SetContainedObject", "DoVerb"}));
    EXPECT_EQ(calls.hostName, L"My Host Name");
    EXPECT_FALSE(calls.objectNameGiven);
    EXPECT_TRUE(calls.contained);
    EXPECT_EQ(calls.doVerb.verb, OLEIVERB_SHOW);
    EXPECT_FALSE(calls.doVerb.messageGiven);
    EXPECT_EQ(calls.doVerb.activeSite, calls.clientSite);
    EXPECT_EQ(calls.doVerb.index, -1);
    EXPECT_EQ(calls.doVerb.parent, handle());
    EXPECT_EQ(calls.doVerb.rect.left, 0);
    EXPECT_EQ(calls.doVerb.rect.top, 0);
    EXPECT_EQ(calls.left, 0);
    EXPECT_EQ(calls.top, 0);
    // The rectangle given to DoVerb starts at 0,0, so its right and bottom edges are also its
    // width and height and can be compared with the size set on the control.
    EXPECT_EQ(calls.width, calls.doVerb.rect.right);
    EXPECT_EQ(calls.height, calls.doVerb.rect.bottom);
    EXPECT_EQ(hostClassWindow(), handle());
    EXPECT_EQ(GetWindowLongPtrA(handle(), GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&window_));
    // Only the control's own reference stays.
    EXPECT_EQ(scripted::controlReferences(), 1);
}

// One expected answer: the label printed on failure, the call wrapped so that it runs inside
// expectRows, and the HRESULT it must return.
struct Row {
    const char* method;
    std::function<HRESULT()> call;
    HRESULT answer;
};

// Runs the calls in table order and carries on after a mismatch, so one run reports all wrong
// rows. The lambdas capture by reference, which lets a test check the out parameters once the
// table has run.
void expectRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) EXPECT_EQ(row.call(), row.answer) << row.method;
}

TEST_F(WindowHostScripted, SiblingsAnswerQueryInterfaceAlike) {
    create();
    // The three objects are separate pointers but must act as one COM object: whichever of them is
    // asked, a given interface id leads to the same pointer, and IUnknown leads to the client
    // site.
    IUnknown* objects[] = {client_, sibling<IOleInPlaceSite>(IID_IOleInPlaceSite),
                           sibling<IDocHostUIHandler>(IID_IDocHostUIHandler)};
    void* inPlace = objects[1];
    void* ui = objects[2];
    // A null object marks an interface that must be refused with E_NOINTERFACE. IOleWindow is
    // among them although IOleInPlaceSite derives from it: the siblings do not answer for that
    // base interface.
    const struct {
        const IID* iid;
        void* object;
    } answers[] = {{&IID_IUnknown, client_},     {&IID_IOleClientSite, client_},   {&IID_IOleInPlaceSite, inPlace},
                   {&IID_IDocHostUIHandler, ui}, {&IID_IOleInPlaceFrame, nullptr}, {&IID_IDispatch, nullptr},
                   {&IID_IOleWindow, nullptr}};
    for (IUnknown* object : objects) {
        for (const auto& a : answers) {
            // Starts as its own address, a value that is neither null nor one of the objects, so a
            // refused query that forgets to clear the pointer is noticed.
            void* out = &out;
            EXPECT_EQ(object->QueryInterface(*a.iid, &out), a.object ? S_OK : E_NOINTERFACE);
            EXPECT_EQ(out, a.object);
        }
        // Both calls answer 1, so these objects are not counted and a reference does not keep them
        // alive. The tests rely on this when they drop pointers without Release.
        EXPECT_EQ(object->AddRef(), 1u);
        EXPECT_EQ(object->Release(), 1u);
    }
}

TEST_F(WindowHostScripted, ClientSiteAndInPlaceSiteAnswers) {
    create();
    auto* site = sibling<IOleInPlaceSite>(IID_IOleInPlaceSite);
    IMoniker* moniker = nullptr;
    // A non-null start value: GetContainer must clear the pointer as well as refuse. The moniker
    // starts null and has to be null still after E_NOTIMPL.
    IOleContainer* container = reinterpret_cast<IOleContainer*>(&container);
    HWND window = nullptr;
    // Four different, uneven values, so that swapped or dropped edges show up when the control's
    // recorded rectangles are compared with this one.
    RECT moved{3, 4, 500, 300};
    expectRows({
        {"SaveObject", [&] { return client_->SaveObject(); }, E_NOTIMPL},
        {"GetMoniker", [&] { return client_->GetMoniker(OLEGETMONIKER_ONLYIFTHERE, OLEWHICHMK_OBJFULL, &moniker); },
         E_NOTIMPL},
        {"GetContainer", [&] { return client_->GetContainer(&container); }, E_NOINTERFACE},
        {"ShowObject", [&] { return client_->ShowObject(); }, S_OK},
        {"OnShowWindow", [&] { return client_->OnShowWindow(TRUE); }, E_NOTIMPL},
        {"RequestNewObjectLayout", [&] { return client_->RequestNewObjectLayout(); }, E_NOTIMPL},
        {"GetWindow", [&] { return site->GetWindow(&window); }, S_OK},
        {"ContextSensitiveHelp", [&] { return site->ContextSensitiveHelp(TRUE); }, E_NOTIMPL},
        {"CanInPlaceActivate", [&] { return site->CanInPlaceActivate(); }, S_OK},
        {"OnInPlaceActivate", [&] { return site->OnInPlaceActivate(); }, S_OK},
        {"OnUIActivate", [&] { return site->OnUIActivate(); }, S_OK},
        {"Scroll",
         [&] {
             return site->Scroll(SIZE{1, 1});
         },
         E_NOTIMPL},
        {"OnUIDeactivate", [&] { return site->OnUIDeactivate(FALSE); }, S_OK},
        {"OnInPlaceDeactivate", [&] { return site->OnInPlaceDeactivate(); }, S_OK},
        {"DiscardUndoState", [&] { return site->DiscardUndoState(); }, E_NOTIMPL},
        {"DeactivateAndUndo", [&] { return site->DeactivateAndUndo(); }, E_NOTIMPL},
        {"OnPosRectChange", [&] { return site->OnPosRectChange(&moved); }, S_OK},
    });
    EXPECT_EQ(moniker, nullptr);
    EXPECT_EQ(container, nullptr);
    EXPECT_EQ(window, handle());
    // One OnPosRectChange must lead to exactly one call on the control, with the same rectangle
    // passed as both position and clip. The size is asserted first because the next lines index
    // the list.
    ASSERT_EQ(scripted::record().objectRects.size(), 1u);
    for (const RECT& given : {scripted::record().objectRects[0].first, scripted::record().objectRects[0].second}) {
        EXPECT_TRUE(EqualRect(&given, &moved));
    }
    // Passing the rectangle on must not leave a reference to the control behind; the count has to
    // be back at the single one seen after embedding.
    EXPECT_EQ(scripted::controlReferences(), 1);

    // The window context: sentinels where the caller's values must stay.
    IOleInPlaceFrame* frame = nullptr;
    IOleInPlaceUIWindow* document = reinterpret_cast<IOleInPlaceUIWindow*>(&document);
    RECT position{11, 12, 13, 14}, clip{21, 22, 23, 24};
    OLEINPLACEFRAMEINFO info{};
    // Deliberately not the structure's size: the field is the caller's and must come back as
    // 0x5A5A. The fields set below start with wrong values instead and must be overwritten, for
    // example 9 accelerator entries become 0.
    info.cb = 0x5A5A;
    info.fMDIApp = TRUE;
    info.haccel = reinterpret_cast<HACCEL>(1);
    info.cAccelEntries = 9;
    ASSERT_EQ(site->GetWindowContext(&frame, &document, &position, &clip, &info), S_OK);
    RECT client{};
    GetClientRect(handle(), &client);
    EXPECT_EQ(document, nullptr);
    EXPECT_EQ(info.cb, 0x5A5Au);
    EXPECT_FALSE(info.fMDIApp);
    EXPECT_EQ(info.hwndFrame, handle());
    EXPECT_EQ(info.haccel, nullptr);
    EXPECT_EQ(info.cAccelEntries, 0u);
    EXPECT_TRUE(EqualRect(&position, &client));
    EXPECT_TRUE(EqualRect(&clip, &client));
    ASSERT_NE(frame, nullptr);

    HWND frameWindow = nullptr;
    // Starts as its own address and is replaced by the first row below: the frame answers IUnknown
    // with itself, which is checked after the table has run.
    void* untouched = &untouched;
    RECT border{};
    BORDERWIDTHS widths{};
    // The frame offers no border space or menu merging and says so with E_NOTIMPL, while calls the
    // host can ignore, such as SetMenu, SetStatusText and SetActiveObject, succeed even with null
    // arguments.
    expectRows({
        {"frame QueryInterface", [&] { return frame->QueryInterface(IID_IUnknown, &untouched); }, S_OK},
        {"frame GetWindow", [&] { return frame->GetWindow(&frameWindow); }, S_OK},
        {"frame ContextSensitiveHelp", [&] { return frame->ContextSensitiveHelp(FALSE); }, E_NOTIMPL},
        {"GetBorder", [&] { return frame->GetBorder(&border); }, E_NOTIMPL},
        {"RequestBorderSpace", [&] { return frame->RequestBorderSpace(&widths); }, E_NOTIMPL},
        {"SetBorderSpace", [&] { return frame->SetBorderSpace(&widths); }, E_NOTIMPL},
        {"SetActiveObject", [&] { return frame->SetActiveObject(nullptr, nullptr); }, S_OK},
        {"InsertMenus", [&] { return frame->InsertMenus(nullptr, nullptr); }, E_NOTIMPL},
        {"SetMenu", [&] { return frame->SetMenu(nullptr, nullptr, nullptr); }, S_OK},
        {"RemoveMenus", [&] { return frame->RemoveMenus(nullptr); }, E_NOTIMPL},
        {"SetStatusText", [&] { return frame->SetStatusText(L"status"); }, S_OK},
        {"frame EnableModeless", [&] { return frame->EnableModeless(TRUE); }, S_OK},
        {"frame TranslateAccelerator", [&] { return frame->TranslateAccelerator(nullptr, 0); }, E_NOTIMPL},
    });
    EXPECT_EQ(untouched, frame);
    EXPECT_EQ(frameWindow, handle());
    EXPECT_EQ(frame->AddRef(), 1u);
    EXPECT_EQ(frame->Release(), 1u);
}

TEST_F(WindowHostScripted, UiHandlerAndExternalObjectAnswers) {
    create();
    auto* ui = sibling<IDocHostUIHandler>(IID_IDocHostUIHandler);
    // These four start as non-null markers because the S_FALSE answers differ: the key path and
    // the drop target are left as the caller set them, while the translated address and the
    // filtered object are cleared to null.
    LPOLESTR keyPath = reinterpret_cast<LPOLESTR>(&keyPath);
    IDropTarget* dropTarget = reinterpret_cast<IDropTarget*>(&dropTarget);
    LPWSTR translated = reinterpret_cast<LPWSTR>(&translated);
    IDataObject* filtered = reinterpret_cast<IDataObject*>(&filtered);
    IDispatch* externalObject = nullptr;
    wchar_t url[] = L"about:blank";
    POINT point{};
    RECT border{};
    // The answer codes steer the control. S_OK from ShowContextMenu tells it that the host has
    // dealt with the menu, so its own does not appear; S_FALSE from TranslateAccelerator tells it
    // to handle the key itself. Swapping the two codes would change behaviour although both count
    // as success.
    expectRows({
        {"ShowContextMenu", [&] { return ui->ShowContextMenu(0, &point, nullptr, nullptr); }, S_OK},
        {"ShowUI", [&] { return ui->ShowUI(0, nullptr, nullptr, nullptr, nullptr); }, S_OK},
        {"HideUI", [&] { return ui->HideUI(); }, S_OK},
        {"UpdateUI", [&] { return ui->UpdateUI(); }, S_OK},
        {"EnableModeless", [&] { return ui->EnableModeless(FALSE); }, S_OK},
        {"OnDocWindowActivate", [&] { return ui->OnDocWindowActivate(TRUE); }, S_OK},
        {"OnFrameWindowActivate", [&] { return ui->OnFrameWindowActivate(TRUE); }, S_OK},
        {"ResizeBorder", [&] { return ui->ResizeBorder(&border, nullptr, TRUE); }, S_OK},
        {"TranslateAccelerator", [&] { return ui->TranslateAccelerator(nullptr, nullptr, 0); }, S_FALSE},
        {"GetOptionKeyPath", [&] { return ui->GetOptionKeyPath(&keyPath, 0); }, S_FALSE},
        {"GetDropTarget", [&] { return ui->GetDropTarget(nullptr, &dropTarget); }, S_FALSE},
        {"GetExternal", [&] { return ui->GetExternal(&externalObject); }, S_OK},
        {"TranslateUrl", [&] { return ui->TranslateUrl(0, url, &translated); }, S_FALSE},
        {"FilterDataObject", [&] { return ui->FilterDataObject(nullptr, &filtered); }, S_FALSE},
    });
    EXPECT_EQ(keyPath, reinterpret_cast<LPOLESTR>(&keyPath));
    EXPECT_EQ(dropTarget, reinterpret_cast<IDropTarget*>(&dropTarget));
    EXPECT_EQ(translated, nullptr);
    EXPECT_EQ(filtered, nullptr);

    DOCHOSTUIINFO info{};
    // Both string pointers are given a recognisable value and must keep it. The flags start with
    // all bits set, so an implementation that merely added its flag with OR would fail: the result
    // must be exactly DOCHOSTUIFLAG_NO3DBORDER.
    info.pchHostCss = reinterpret_cast<OLECHAR*>(&info);
    info.pchHostNS = reinterpret_cast<OLECHAR*>(&info);
    info.dwFlags = 0xFFFFFFFF;
    ASSERT_EQ(ui->GetHostInfo(&info), S_OK);
    EXPECT_EQ(info.cbSize, sizeof(DOCHOSTUIINFO));
    EXPECT_EQ(info.dwFlags, static_cast<DWORD>(DOCHOSTUIFLAG_NO3DBORDER));
    EXPECT_EQ(info.dwDoubleClick, static_cast<DWORD>(DOCHOSTUIDBLCLK_DEFAULT));
    EXPECT_EQ(info.pchHostCss, reinterpret_cast<OLECHAR*>(&info));
    EXPECT_EQ(info.pchHostNS, reinterpret_cast<OLECHAR*>(&info));

    ASSERT_NE(externalObject, nullptr);
    void* out = nullptr;
    EXPECT_EQ(externalObject->QueryInterface(IID_IDispatch, &out), S_OK);
    EXPECT_EQ(out, externalObject);
    // Reset before each query, so that a pointer left over from the previous success cannot pass
    // for a new answer.
    out = &out;
    EXPECT_EQ(externalObject->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, externalObject);
    out = &out;
    EXPECT_EQ(externalObject->QueryInterface(IID_IOleClientSite, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(externalObject->AddRef(), 1u);
    EXPECT_EQ(externalObject->Release(), 1u);
    // Starts at 7 so that the reported 0 must really have been written. With no type information
    // announced, GetTypeInfo must fail even for index 0 and clear its pointer.
    UINT count = 7;
    EXPECT_EQ(externalObject->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    ITypeInfo* typeInfo = reinterpret_cast<ITypeInfo*>(&typeInfo);
    EXPECT_EQ(externalObject->GetTypeInfo(0, 0, &typeInfo), DISP_E_BADINDEX);
    EXPECT_EQ(typeInfo, nullptr);
}

TEST_F(WindowHostScripted, ExternalObjectNamesAndArguments) {
    create();
    IDispatch* page = external();
    // Every name asked for gets an answer; the second names an argument, and
    // invoke has none by name.
    const struct {
        // One name or two; the ids have room for both. The name match is exact: a capital letter
        // or a trailing space makes it unknown. In the row with invoke twice, the first name still
        // gets 0x1000 while the call as a whole fails because of the second.
        std::vector<const wchar_t*> names;
        HRESULT answer;
        DISPID ids[2];
    } lookups[] = {
        {{L"invoke"}, S_OK, {0x1000, -7}},
        {{L"Invoke"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, -7}},
        {{L"invoke "}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, -7}},
        {{L"invoke", L"invoke"}, DISP_E_UNKNOWNNAME, {0x1000, DISPID_UNKNOWN}},
        {{L"eval", L"text"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
    };
    for (const auto& l : lookups) {
        std::vector<LPOLESTR> names;
        for (const wchar_t* name : l.names) names.push_back(const_cast<LPOLESTR>(name));
        // The value -7 marks a slot as not written and differs from DISPID_UNKNOWN, which is -1.
        // With one name asked for, the second slot must still hold -7, showing that nothing is
        // written past the count given.
        DISPID ids[2] = {-7, -7};
        EXPECT_EQ(page->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()), 0, ids), l.answer);
        EXPECT_EQ(ids[0], l.ids[0]) << l.names.size() << " names";
        EXPECT_EQ(ids[1], l.ids[1]) << l.names.size() << " names";
    }

    // These strings belong to the test and are freed at its end. The variants only point to them,
    // so the same string can stand twice in one argument list without being freed twice.
    BSTR reset = SysAllocString(L"reset");
    BSTR empty = SysAllocString(L"");
    BSTR accented = SysAllocString(L"d\x00E9j\x00E0");
    auto text = [](BSTR value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = value;
        return v;
    };
    VARIANT number;
    VariantInit(&number);
    number.vt = VT_I4;
    number.lVal = 5;
    // The handler gets text only for member 0x1000 with exactly one string argument. A number, no
    // argument or two arguments are accepted with S_OK but hand nothing over; another member
    // answers S_FALSE. Text arrives as UTF-8: the single UTF-16 unit 00E9 becomes the two bytes C3
    // A9.
    const struct {
        DISPID member;
        std::vector<VARIANT> arguments;
        HRESULT answer;
        std::vector<std::string> handed;
    } calls[] = {
        {0x1000, {text(reset)}, S_OK, {"reset"}},
        {0x1000, {text(empty)}, S_OK, {""}},
        {0x1000, {text(nullptr)}, S_OK, {""}},  // COM's empty string
        {0x1000, {text(accented)}, S_OK, {"d\xC3\xA9j\xC3\xA0"}},
        {0x1000, {number}, S_OK, {}},
        {0x1000, {}, S_OK, {}},
        {0x1000, {text(reset), text(reset)}, S_OK, {}},
        {0x1001, {text(reset)}, S_FALSE, {}},
    };
    for (const auto& c : calls) {
        handedToHandler().clear();
        // DISPPARAMS needs a pointer to arguments that are not const, so the row's list is copied.
        // For the row without arguments, the count of 0 is what matters, not the pointer.
        std::vector<VARIANT> arguments = c.arguments;
        DISPPARAMS parameters{arguments.data(), nullptr, static_cast<UINT>(arguments.size()), 0};
        EXPECT_EQ(page->Invoke(c.member, IID_NULL, 0, DISPATCH_METHOD, &parameters, nullptr, nullptr, nullptr),
                  c.answer);
        EXPECT_EQ(handedToHandler(), c.handed) << "member " << c.member << ", " << arguments.size() << " arguments";
    }
    // A record without a handler is a valid state: the page's call still succeeds and the text is
    // dropped.
    window_.invokeHandler = nullptr;
    handedToHandler().clear();
    VARIANT argument = text(reset);
    DISPPARAMS parameters{&argument, nullptr, 1, 0};
    EXPECT_EQ(page->Invoke(0x1000, IID_NULL, 0, DISPATCH_METHOD, &parameters, nullptr, nullptr, nullptr), S_OK);
    EXPECT_TRUE(handedToHandler().empty());
    SysFreeString(reset);
    SysFreeString(empty);
    SysFreeString(accented);
}

// The rules of the interfaces the real control relies on and a stand-in
// does not check, one row each: what a caller may assume of the answer.
TEST_F(WindowHostScripted, ContainerObjectsKeepTheComRules) {
    create();
    auto* site = sibling<IOleInPlaceSite>(IID_IOleInPlaceSite);
    IDispatch* page = external();
    IOleInPlaceFrame* frame = nullptr;
    IOleInPlaceUIWindow* document = nullptr;
    OLEINPLACEFRAMEINFO info{};
    info.cb = sizeof info;
    // The rectangles start at -1 on all sides, which no client rectangle matches, so one that is
    // left unfilled cannot equal the window's client area.
    RECT unset{-1, -1, -1, -1};
    RECT position = unset, clip = unset;
    ASSERT_EQ(site->GetWindowContext(&frame, &document, &position, &clip, &info), S_OK);
    ASSERT_NE(frame, nullptr);
    RECT client{};
    GetClientRect(handle(), &client);

    // Each rule is a predicate that makes its own calls, except the last, which looks at the
    // rectangles filled above. The rule text is printed if the predicate returns false.
    const struct {
        const char* rule;
        std::function<bool()> kept;
    } rules[] = {
        {"every object answers IUnknown (the external object too), with itself",
         [&] {
             void* out = nullptr;
             return page->QueryInterface(IID_IUnknown, &out) == S_OK && out == page;
         }},
        {"QueryInterface answers E_NOINTERFACE and clears *out, or S_OK with the object",
         [&] {
             // The operands run from left to right, so each pointer is compared after the query
             // that sets it. Unlike the site objects, the frame does answer IOleWindow, and with
             // its own pointer.
             void* refused = &refused;
             void* taken = nullptr;
             return frame->QueryInterface(IID_IDispatch, &refused) == E_NOINTERFACE && refused == nullptr &&
                    frame->QueryInterface(IID_IOleWindow, &taken) == S_OK && taken == frame;
         }},
        {"GetTypeInfo without type information fails (no success with a null pointer)",
         [&] {
             ITypeInfo* typeInfo = reinterpret_cast<ITypeInfo*>(&typeInfo);
             const HRESULT answer = page->GetTypeInfo(0, LOCALE_USER_DEFAULT, &typeInfo);
             return FAILED(answer) && typeInfo == nullptr;
         }},
        {"GetIDsOfNames of an unknown name fails with DISP_E_UNKNOWNNAME and DISPID_UNKNOWN",
         [&] {
             LPOLESTR name = const_cast<LPOLESTR>(L"write");
             DISPID id = 7;
             return page->GetIDsOfNames(IID_NULL, &name, 1, 0, &id) == DISP_E_UNKNOWNNAME && id == DISPID_UNKNOWN;
         }},
        {"GetWindowContext fills the position and clip rectangles",
         [&] { return EqualRect(&position, &client) && EqualRect(&clip, &client); }},
    };
    for (const auto& r : rules) EXPECT_TRUE(r.kept()) << r.rule;
}

// The last OleUninitialize may unload the browser's DLL: the window, the
// control, its site and the external object must all be gone when it is made.
// Observed through the program's own import of the call.
struct AtOleUninitialize {
    // The default of the window flag is also the passing value, so it proves nothing unless this
    // field shows that the call was seen. The reference count starts at -1 to tell a value never
    // taken from an observed 0.
    bool called = false;
    bool hostWindowAlive = false;
    bool controlReleased = false;
    long controlReferences = -1;
};
// Global because the replacement function must have OleUninitialize's signature and so has no
// parameter through which a test could pass its own state.
AtOleUninitialize Observed;
// Null until an ImportSwap is constructed; the observer may run only after that.
void(WINAPI* RealOleUninitialize)() = nullptr;

// Records the state before passing the call on, since afterwards the browser's DLL may be gone.
// The real function is still called, so the program's OLE initialisation is balanced as usual.
void WINAPI observedOleUninitialize() {
    Observed.called = true;
    Observed.hostWindowAlive = hostClassWindow() != nullptr;
    Observed.controlReleased = scripted::record().lastReleaseSeen;
    Observed.controlReferences = scripted::controlReferences();
    RealOleUninitialize();
}

}  // namespace
}  // namespace corvane::test

// The pointer through which the program's calls to OleUninitialize go. It is declared outside the
// unnamed namespace, where the name would get internal linkage and not bind to the linker's
// symbol.
extern "C" void(WINAPI* __imp_OleUninitialize)();

namespace corvane::test {
namespace {

// Puts `replacement` in the import table's slot for OleUninitialize while it
// lives.
class ImportSwap {
public:
    // The real address must be saved before the slot is overwritten; in the other order the
    // observer would end up calling itself without end. For the same reason two swaps must not be
    // alive at once: the second would save the first one's replacement as the real function.
    explicit ImportSwap(void(WINAPI* replacement)()) {
        RealOleUninitialize = __imp_OleUninitialize;
        write(replacement);
    }
    ~ImportSwap() { write(RealOleUninitialize); }

private:
    // The page holding the slot may be read-only, so it is made writable for the assignment and
    // then gets its former protection back. The last argument of the second call is there because
    // VirtualProtect fails without a place for the old protection.
    static void write(void(WINAPI* value)()) {
        DWORD was = 0;
        VirtualProtect(&__imp_OleUninitialize, sizeof value, PAGE_READWRITE, &was);
        __imp_OleUninitialize = value;
        VirtualProtect(&__imp_OleUninitialize, sizeof value, was, &was);
    }
};

TEST_F(WindowHostScripted, WindowAndControlAreGoneBeforeOleIsUninitialised) {
    create();
    // Clears what an earlier run in the same process may have left in the global.
    Observed = {};
    {
        // The inner scope ends the swap right after the shutdown, so the checks and the fixture's
        // TearDown run with the real import back in place.
        ImportSwap swap(observedOleUninitialize);
        shutdownBrowserHost();
    }
    EXPECT_TRUE(Observed.called);
    EXPECT_FALSE(Observed.hostWindowAlive);
    EXPECT_TRUE(Observed.controlReleased);
    EXPECT_EQ(Observed.controlReferences, 0);
    EXPECT_EQ(window_.site, nullptr);
    EXPECT_TRUE(oleReleased());
    // The window's quit message is not left to end the next modal loop.
    EXPECT_FALSE(takeQuitMessage());
}

TEST_F(WindowHostScripted, NavigationTargetsAndWrittenDocuments) {
    // Two outcomes: a plain data address is decoded by the host and written into about:blank,
    // anything else is handed to the control as it stands. In the second row %41 becomes A, %zz
    // leaves just its percent sign, and the cut-off %4 at the end stays whole. The third gives the
    // same letter from escaped and from raw UTF-8 bytes.
    const struct {
        const char* startUrl;
        const wchar_t* navigatedTo;
        const wchar_t* written;  // null: nothing written
    } cases[] = {
        {RunStartUrl, L"about:blank", L"<!doctype html><html><body></body></html>"},
        {"data:text/html,%3Cp%3E%41%zz!%4", L"about:blank", L"<p>A%!%4"},
        {"data:text/html,%C3%A9\xC3\xA9", L"about:blank", L"\x00E9\x00E9"},
        {"DATA:text/html,<p>", L"DATA:text/html,<p>", nullptr},
        {"data:text/html;charset=utf-8,<p>", L"data:text/html;charset=utf-8,<p>", nullptr},
        {"http://127.0.0.1:47651/page.html", L"http://127.0.0.1:47651/page.html", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startUrl);
        // Each row needs a window of its own, because the navigation happens while the window is
        // created; the teardown at the end of the pass makes room for the next.
        create({}, c.startUrl);
        const scripted::Record& calls = scripted::record();
        EXPECT_EQ(calls.navigations, std::vector<std::wstring>{c.navigatedTo});
        EXPECT_EQ(calls.written, c.written ? std::vector<std::wstring>{c.written} : std::vector<std::wstring>{});
        EXPECT_EQ(calls.documentCloses, c.written ? 1 : 0);
        EXPECT_EQ(scripted::controlReferences(), 1);
        tearDownHost(window_);
    }
    // Without a start address the host writes a document of its own, recognised here by its script
    // element. The size is asserted first so that indexing the list is valid.
    create({}, nullptr);
    ASSERT_EQ(scripted::record().written.size(), 1u);
    EXPECT_NE(scripted::record().written[0].find(L"<script"), std::wstring::npos);
}

TEST_F(WindowHostScripted, EvaluateScriptArgumentsAndResults) {
    // Success is 0 and failure is -1, whatever the error code was. In the last row there is no
    // document, so the call fails before eval is reached, even though the scripted result would be
    // S_OK.
    const struct {
        bool hasDocument;
        HRESULT evalResult;
        int result;
    } cases[] = {{true, S_OK, 0}, {true, DISP_E_EXCEPTION, -1}, {true, E_FAIL, -1}, {false, S_OK, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.evalResult);
        scripted::Script script;
        script.hasDocument = c.hasDocument;
        script.evalResult = c.evalResult;
        create(script);
        // The count is compared around the call for failing rows too, so an early return that
        // forgets to release something it took from the control is caught.
        const long before = scripted::controlReferences();
        EXPECT_EQ(evaluateScript(window_, "var x = 1; return x"), c.result);
        EXPECT_EQ(scripted::controlReferences(), before);
        const scripted::Record& calls = scripted::record();
        if (c.hasDocument) {
            EXPECT_EQ(calls.namesLookedUp, std::vector<std::wstring>{L"eval"});
            EXPECT_EQ(calls.lookupLocale, static_cast<LCID>(LOCALE_SYSTEM_DEFAULT));
            // The text is wrapped in a function that is called at once, which is what makes a
            // top-level return legal and keeps x out of the page's global scope. A semicolon is
            // added after the text, so callers may leave it off.
            EXPECT_EQ(calls.evaluated, std::vector<std::wstring>{L"(function(){var x = 1; return x;})();"});
            EXPECT_EQ(calls.evalFlags, DISPATCH_METHOD);
            EXPECT_EQ(calls.evalArgumentErrorPreset, static_cast<UINT>(-1));
        } else {
            EXPECT_TRUE(calls.evaluated.empty());
        }
        tearDownHost(window_);
    }
}

TEST_F(WindowHostScripted, CentredFixedFrameThenBorderlessPopup) {
    create();
    // The mask limits the comparison to the bits of the resizable style. Bits outside it, such as
    // WS_VISIBLE, do not matter; a bit of the resizable style that the fixed one lacks must be
    // off.
    const LONG created = GetWindowLongA(handle(), GWL_STYLE);
    EXPECT_EQ(static_cast<DWORD>(created) & ResizableFrameStyle, FixedFrameStyle);
    EXPECT_TRUE(IsWindowVisible(handle()));
    char title[64] = {};
    GetWindowTextA(handle(), title, sizeof title);
    EXPECT_STREQ(title, "Corvane Updater");

    // A client area of 600 by 400 is grown to the outer size for a normal frame, so left and top
    // become negative. The expected position is then worked out from this outer size and the
    // desktop, not from 600 by 400.
    RECT frame{0, 0, 600, 400};
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
    RECT desktop{};
    GetClientRect(GetDesktopWindow(), &desktop);
    const WindowPlacement expected = centredPlacement({frame.left, frame.top, frame.right, frame.bottom},
                                                      {desktop.left, desktop.top, desktop.right, desktop.bottom});
    RECT placed{};
    GetWindowRect(handle(), &placed);
    EXPECT_EQ(placed.left, expected.left);
    EXPECT_EQ(placed.top, expected.top);
    EXPECT_EQ(placed.right - placed.left, expected.width);
    EXPECT_EQ(placed.bottom - placed.top, expected.height);

    // Without a frame the outer size equals the client size, so the window shrinks to 600 by 400
    // while its top left corner stays, and the control is resized to match. The window is hidden
    // by now, so the next check adds WS_VISIBLE before comparing the style.
    restyleAndHideWindow(window_);
    // The system keeps WS_CLIPSIBLINGS on every top-level window.
    EXPECT_EQ((static_cast<DWORD>(GetWindowLongA(handle(), GWL_STYLE)) | WS_VISIBLE) & ~WS_CLIPSIBLINGS,
              BorderlessPopupStyle);
    EXPECT_FALSE(IsWindowVisible(handle()));
    RECT restyled{};
    GetWindowRect(handle(), &restyled);
    EXPECT_EQ(restyled.left, placed.left);
    EXPECT_EQ(restyled.top, placed.top);
    EXPECT_EQ(restyled.right - restyled.left, 600);
    EXPECT_EQ(restyled.bottom - restyled.top, 400);
    EXPECT_EQ(scripted::record().width, 600);
    EXPECT_EQ(scripted::record().height, 400);
    showBrowserWindow(window_);
    EXPECT_TRUE(IsWindowVisible(handle()));
}

// A top-level window of the test's own that counts the key messages dispatched to it.
struct KeyCounter {
    static LRESULT CALLBACK procedure(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_KEYDOWN || message == WM_KEYUP || message == WM_CHAR) ++dispatched();
        return DefWindowProcA(handle, message, wParam, lParam);
    }
    // Static because the window procedure has no instance to count in. The count therefore carries
    // over between windows, and a test must set it to 0 before each case.
    static int& dispatched() {
        static int count = 0;
        return count;
    }
    KeyCounter() {
        WNDCLASSA keyClass{};
        keyClass.lpfnWndProc = procedure;
        keyClass.hInstance = GetModuleHandleA(nullptr);
        keyClass.lpszClassName = "KeyCounter";
        // The result is not looked at: if the class is already registered this call fails, but the
        // window can still be created from the existing class.
        RegisterClassA(&keyClass);
        // Never shown. It belongs to the test's thread, so its messages arrive in the same queue
        // that the loop step reads, although the window is not the host's.
        handle = CreateWindowExA(0, "KeyCounter", "", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
    }
    ~KeyCounter() { DestroyWindow(handle); }
    HWND handle = nullptr;
};

// Changes the calling thread's key table, which GetKeyState reads, and not the physical key. It
// must therefore run on the thread that pumps. The high bit, 0x80, means down; the other 255
// entries are written back as they were.
void setControlKey(bool down) {
    BYTE keys[256];
    GetKeyboardState(keys);
    keys[VK_CONTROL] = down ? 0x80 : 0;
    SetKeyboardState(keys);
}

TEST_F(WindowHostScripted, LoopStepHandsKeysToTheControlAndDropsBrowserCommands) {
    // Here offered means that the control's accelerator handler saw the key, dispatched that the
    // target window got it. A key offered is dispatched only on S_FALSE; S_OK and E_FAIL both end
    // it. WM_CHAR skips the control. F5, browser refresh and backspace are dropped outright, the
    // letters R, P, O, L, N and F only with Control, so plain R and Control with Tab pass.
    const struct {
        UINT message;
        WPARAM key;
        bool control;
        HRESULT controlAnswer;
        bool offered, dispatched;
    } cases[] = {
        {WM_KEYDOWN, 'A', false, S_FALSE, true, true},
        {WM_KEYUP, 'A', false, S_FALSE, true, true},
        {WM_KEYDOWN, 'A', false, S_OK, true, false},
        {WM_KEYDOWN, 'A', false, E_FAIL, true, false},
        {WM_KEYDOWN, 'R', false, S_FALSE, true, true},
        {WM_KEYDOWN, VK_TAB, true, S_FALSE, true, true},
        {WM_CHAR, 'a', false, S_OK, false, true},
        {WM_KEYDOWN, VK_F5, false, S_FALSE, false, false},
        {WM_KEYUP, VK_F5, true, S_FALSE, false, false},
        {WM_KEYDOWN, VK_BROWSER_REFRESH, false, S_FALSE, false, false},
        {WM_KEYDOWN, VK_BACK, false, S_FALSE, false, false},
        {WM_KEYDOWN, 'R', true, S_FALSE, false, false},
        {WM_KEYDOWN, 'P', true, S_FALSE, false, false},
        {WM_KEYDOWN, 'O', true, S_FALSE, false, false},
        {WM_KEYDOWN, 'L', true, S_FALSE, false, false},
        {WM_KEYDOWN, 'N', true, S_FALSE, false, false},
        {WM_KEYDOWN, 'F', true, S_FALSE, false, false},
    };
    KeyCounter counter;
    ASSERT_NE(counter.handle, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "message " << c.message << " key " << c.key << " control " << c.control);
        scripted::Script script;
        script.acceleratorAnswer = c.controlAnswer;
        create(script);
        // Creating the window can leave messages waiting. They are removed so that the single step
        // below takes the posted key and nothing else.
        discardMessages();
        setControlKey(c.control);
        KeyCounter::dispatched() = 0;
        PostMessageA(counter.handle, c.message, c.key, 1);
        EXPECT_EQ(pumpMessage(window_), 0);
        // Released straight after the step, so that the next case does not build its window with
        // Control held down.
        setControlKey(false);
        EXPECT_EQ(scripted::record().acceleratorKeys, c.offered ? std::vector<WPARAM>{c.key} : std::vector<WPARAM>{});
        EXPECT_EQ(KeyCounter::dispatched(), c.dispatched ? 1 : 0);
        EXPECT_EQ(scripted::controlReferences(), 1);
        tearDownHost(window_);
    }
}

// Filled by noteCall on the thread that pumps. It is shared by several tests, so each clears it
// before use.
std::vector<std::uintptr_t>& ranCalls() {
    static std::vector<std::uintptr_t> ran;
    return ran;
}
// The argument is a small number carried in a pointer and is never dereferenced.
void noteCall(BrowserWindow&, void* argument) { ranCalls().push_back(reinterpret_cast<std::uintptr_t>(argument)); }
void neverQueued(BrowserWindow&, void*) { ranCalls().push_back(0xBAD); }

TEST_F(WindowHostScripted, PostedCallsRunInOrderOnePerStep) {
    create();
    discardMessages();
    ranCalls().clear();
    // Each thread posts three consecutive numbers, 10 to 12 and 20 to 22, so a number tells both
    // who posted it and in which place.
    auto post = [this](std::uintptr_t first) {
        for (std::uintptr_t i = first; i < first + 3; ++i) postToUi(window_, noteCall, reinterpret_cast<void*>(i));
    };
    std::thread one(post, 10), two(post, 20);
    // Both threads have finished before the first step, so all six calls are waiting and the exact
    // count after each step can be checked.
    one.join();
    two.join();
    for (int step = 1; step <= 6; ++step) {
        EXPECT_EQ(pumpMessage(window_), 0);
        EXPECT_EQ(ranCalls().size(), static_cast<std::size_t>(step));
    }
    std::vector<std::uintptr_t> first, second;
    // The two threads may interleave in any way, so the numbers are split at 20 and the order is
    // checked within each thread. A run of 10, 20, 11, 21, 12, 22 passes; 11 before 10 does not.
    for (std::uintptr_t value : ranCalls()) (value < 20 ? first : second).push_back(value);
    EXPECT_EQ(first, (std::vector<std::uintptr_t>{10, 11, 12}));
    EXPECT_EQ(second, (std::vector<std::uintptr_t>{20, 21, 22}));

    // The same message posted by anyone else names an address the program never queued.
    ranCalls().clear();
    PostMessageW(handle(), WM_UI_CALL, reinterpret_cast<WPARAM>(&neverQueued), 0);
    // noteCall is a function the program did queue earlier, yet naming it in a bare message must
    // not run it either. The loop step takes both messages, answers 0 and leaves the list empty.
    PostMessageW(handle(), WM_UI_CALL, reinterpret_cast<WPARAM>(&noteCall), 30);
    EXPECT_EQ(pumpMessage(window_), 0);
    EXPECT_EQ(pumpMessage(window_), 0);
    EXPECT_TRUE(ranCalls().empty());
}

TEST_F(WindowHostScripted, QuitIsTakenOnceAndTheWindowGoesOnServing) {
    create();
    discardMessages();
    ranCalls().clear();
    // The quit ends one loop with -1 and is used up by that. The next step is an ordinary one
    // again, and the window is not destroyed by it.
    postQuitMessage(window_);
    EXPECT_EQ(pumpMessage(window_), -1);
    postToUi(window_, noteCall, reinterpret_cast<void*>(1));
    EXPECT_EQ(pumpMessage(window_), 0);
    EXPECT_EQ(ranCalls(), std::vector<std::uintptr_t>{1});
    EXPECT_TRUE(IsWindow(handle()));
}

void throwFromCall(BrowserWindow&, void*) { throw std::runtime_error("posted call failed"); }
// The text handed over becomes the exception's message, which lets a test tell which of several
// calls an exception came from.
void throwFromHandler(BrowserWindow&, const char* text) { throw std::runtime_error(text); }

// Calls invoke the way a page would, by its id 0x1000 with one string. The string lives only for
// this call, so a handler that wants to keep the text must copy it.
HRESULT invokeWith(IDispatch* page, const wchar_t* text) {
    BSTR command = SysAllocString(text);
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_BSTR;
    argument.bstrVal = command;
    DISPPARAMS parameters{&argument, nullptr, 1, 0};
    const HRESULT answer = page->Invoke(0x1000, IID_NULL, 0, DISPATCH_METHOD, &parameters, nullptr, nullptr, nullptr);
    SysFreeString(command);
    return answer;
}

// Called as user32 and the script engine call them, the window procedure and
// window.external let nothing unwind into their caller; the exception comes out
// of the next loop step or evaluation instead, where the run's handler is.
TEST_F(WindowHostScripted, ExceptionsLeaveTheSystemFramesAndReachTheCaller) {
    create();
    discardMessages();
    WNDCLASSEXA hostClass{};
    hostClass.cbSize = sizeof hostClass;
    // Fetches the host's window procedure so that the test can call it directly, with no system
    // code in between that might catch or alter an exception.
    ASSERT_TRUE(GetClassInfoExA(GetModuleHandleA(nullptr), HostWindowClass, &hostClass));
    postToUi(window_, throwFromCall, nullptr);
    MSG posted{};
    // Takes just the posted call off the queue, leaving the loop step no part in running it; the
    // procedure is then given the message by hand.
    ASSERT_TRUE(PeekMessageW(&posted, handle(), WM_UI_CALL, WM_UI_CALL, PM_REMOVE));
    LRESULT answer = 0;
    EXPECT_NO_THROW(answer = hostClass.lpfnWndProc(posted.hwnd, posted.message, posted.wParam, posted.lParam));
    EXPECT_EQ(answer, 1);
    ranCalls().clear();
    // The exception is now held back. The next step first serves its own message, which adds 2 to
    // the list, and throws after that, so the call that happened to be next is not lost.
    postToUi(window_, noteCall, reinterpret_cast<void*>(2));
    try {
        pumpMessage(window_);
        ADD_FAILURE() << "the posted call's exception did not reach the loop step's caller";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "posted call failed");
    }
    EXPECT_EQ(ranCalls(), std::vector<std::uintptr_t>{2});
    postToUi(window_, noteCall, reinterpret_cast<void*>(3));
    EXPECT_EQ(pumpMessage(window_), 0) << "an exception is thrown once";
    // Through the real DispatchMessage as well.
    postToUi(window_, throwFromCall, nullptr);
    EXPECT_THROW(pumpMessage(window_), std::runtime_error);

    IDispatch* page = external();
    // This call is made outside an evaluation, so the handler's exception has no caller to go to
    // yet. Invoke answers S_OK and the exception waits for the next evaluateScript.
    window_.invokeHandler = throwFromHandler;
    HRESULT invoked = E_FAIL;
    EXPECT_NO_THROW(invoked = invokeWith(page, L"held"));
    EXPECT_EQ(invoked, S_OK);
    try {
        evaluateScript(window_, "1");
        ADD_FAILURE() << "the handler's exception did not reach evaluateScript's caller";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "held");
    }

    // A page script calling window.external, whose handler fails.
    tearDownHost(window_);
    scripted::Script script;
    // page is captured by reference because it is set after create(script) returns. A copy would
    // hold the pointer taken from the window that was just torn down.
    script.duringEval = [&page] { invokeWith(page, L"boom"); };
    create(script);
    page = external();
    // Set again because create() has replaced the whole record, and with it the handler chosen
    // earlier.
    window_.invokeHandler = throwFromHandler;
    // An evaluation that ends in an exception must release what it took from the control just as
    // one that returns does.
    const long before = scripted::controlReferences();
    try {
        evaluateScript(window_, "window.external.invoke('boom')");
        ADD_FAILURE() << "the handler's exception did not reach evaluateScript's caller";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "boom");
    }
    EXPECT_EQ(scripted::controlReferences(), before);
}

TEST_F(WindowHostScripted, DestroyTakesTheSiteBackBeforeTheLastRelease) {
    create();
    discardMessages();
    // Destroys the window directly, as the system may, so the whole cleanup has to happen in the
    // window procedure and not in a shutdown function.
    ASSERT_TRUE(DestroyWindow(handle()));
    const scripted::Record& calls = scripted::record();
    const auto close = std::find(calls.calls.begin(), calls.calls.end(), "Close");
    ASSERT_NE(close, calls.calls.end());
    // A distance of 1 means that the site is taken back in the very next call after Close, while
    // the host still holds its reference to the control.
    EXPECT_EQ(std::find(close, calls.calls.end(), "SetClientSite(null)") - close, 1);
    EXPECT_TRUE(calls.lastReleaseSeen);
    EXPECT_FALSE(calls.siteHeldAtLastRelease);
    EXPECT_EQ(scripted::controlReferences(), 0);
    EXPECT_EQ(window_.site, nullptr);
    EXPECT_EQ(hostClassWindow(), nullptr);
    // Destroying the window posts the quit message; taking it here also keeps it from ending a
    // later test's loop.
    EXPECT_EQ(pumpMessage(window_), -1);
}

TEST_F(WindowHostScripted, AControlKeptAliveCanStillCallTheSite) {
    scripted::Script script;
    // Makes the control outlive the host's own release: the count is 1 instead of 0 after the
    // window has gone, and the last release comes when the test drops the extra reference.
    script.holdExtraReference = true;
    create(script);
    IDispatch* page = external();  // as the page's script engine holds it
    ASSERT_TRUE(DestroyWindow(handle()));
    EXPECT_EQ(window_.site, nullptr);
    EXPECT_FALSE(scripted::record().lastReleaseSeen);
    EXPECT_EQ(scripted::controlReferences(), 1);

    handedToHandler().clear();
    LPOLESTR name = const_cast<LPOLESTR>(L"invoke");
    DISPID id = 0;
    // The external object must outlive the window as long as the control may call it. Names are
    // still found and invoke still answers S_OK, but without a window record the text goes
    // nowhere.
    EXPECT_EQ(page->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(invokeWith(page, L"reset"), S_OK);
    EXPECT_TRUE(handedToHandler().empty()) << "no window, no record: nothing to hand to";
    scripted::dropExtraReference();
    EXPECT_TRUE(scripted::record().lastReleaseSeen);
    EXPECT_FALSE(scripted::record().siteHeldAtLastRelease);
}

// The ticker keeps running after this test (it never ends); its record and
// window outlive the test, and once the window is gone its posts fail.
TEST_F(WindowHostScripted, TickerKeepsOneRefreshWaitingAndRefreshesWhileServiced) {
    create();
    // These three are static because the ticker's thread goes on using them after the test has
    // returned. The progress source refers to the run, so the run is declared before it.
    static BrowserWindow tickedWindow;
    static DownloadState tickedRun;
    static ProgressSource tickedProgress{tickedRun};
    tickedRun.DownloadTotal = 4;
    // The refreshes run with the record the window holds: both point to the run.
    window_.owner = &tickedProgress;
    // Copied after the owner is set and the window exists, so the copy carries both. The thread
    // gets this copy because window_ ends with the fixture.
    tickedWindow = window_;
    discardMessages();
    platform::startLifelongThread([] { progressTicker(&tickedWindow); });

    // Nothing pumps for a second, as during a long verification.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Counted before any runs: once the refresh has run, the next tick may post
    // again before the count ends.
    std::vector<MSG> waiting;
    // Takes the calls waiting for any window of this thread without running them. Many ticks have
    // passed by now, yet a single message must be there: the ticker does not queue a refresh while
    // one is still waiting.
    MSG message{};
    while (PeekMessageW(&message, nullptr, WM_UI_CALL, WM_UI_CALL, PM_REMOVE)) waiting.push_back(message);
    EXPECT_EQ(waiting.size(), 1u);
    for (const MSG& refresh : waiting) DispatchMessageW(&refresh);

    // Serviced, the page is refreshed on every tick.
    const std::size_t before = scripted::record().evaluated.size();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < until) pumpMessage(tickedWindow);
    // A deliberately low bound for a second of ticks, so that a slow machine does not fail the
    // test, while a ticker that stops after its first refresh does.
    EXPECT_GE(scripted::record().evaluated.size() - before, 5u);
    DestroyWindow(handle());
    // Destroying the window clears the site in window_, the record the window knows. The copy
    // still holds the old pointer and is cleared by hand.
    tickedWindow.site = nullptr;
}

}  // namespace
}  // namespace corvane::test
