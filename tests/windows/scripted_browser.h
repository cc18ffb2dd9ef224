// A stand-in for the WebBrowser control, registered as the class object of its
// CLSID in this process, so the window host runs its real embedding, navigation,
// script and teardown calls against an object that records every call, counts
// its references and fails where a test tells it to.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace scripted {

// The step of the embedding that is made to fail.
enum class Failing {
    Nothing,
    ClassObject,         // no class object registered (the browser DLLs are disabled)
    CreateInstance,      // the factory refuses
    SetClientSite,       // the control refuses the site
    SetContainedObject,  // IRunnableObject::SetContainedObject fails
    DoVerb,              // in-place activation fails
    WebBrowser2,         // the control offers no IWebBrowser2
};

struct Script {
    Failing failing = Failing::Nothing;
    bool hasDocument = true;
    HRESULT evalResult = S_OK;
    HRESULT acceleratorAnswer = S_FALSE;
    // A reference held past the host's release, as a script engine holding
    // window.external keeps the control alive.
    bool holdExtraReference = false;
    // Runs inside the page's eval, as a script that calls window.external would.
    std::function<void()> duringEval;
};

inline Script failingAt(Failing step) {
    Script script;
    script.failing = step;
    return script;
}

struct DoVerbCall {
    LONG verb = 0;
    bool messageGiven = false;
    void* activeSite = nullptr;
    LONG index = 0;
    HWND parent = nullptr;
    RECT rect{};
};

struct Record {
    std::vector<std::string> calls;  // method names in call order
    int instancesCreated = 0;
    void* clientSite = nullptr;       // the site currently given to the control
    void* firstClientSite = nullptr;  // the first non-null site given
    bool siteHeldAtLastRelease = false;
    bool lastReleaseSeen = false;
    std::wstring hostName;
    bool objectNameGiven = false;
    BOOL contained = FALSE;
    DoVerbCall doVerb;
    LONG left = -1, top = -1, width = -1, height = -1;
    std::vector<std::wstring> navigations;
    std::vector<std::wstring> written;
    int documentCloses = 0;
    std::vector<std::wstring> namesLookedUp;
    LCID lookupLocale = 0;
    std::vector<std::wstring> evaluated;
    WORD evalFlags = 0;
    UINT evalArgumentErrorPreset = 0;
    std::vector<std::pair<RECT, RECT>> objectRects;
    std::vector<WPARAM> acceleratorKeys;
};

// Registers the stand-in for CLSID_WebBrowser (unless the script says there is
// no class object) and forgets what was recorded. COM must be initialised.
void install(const Script& script);
// Revokes the registration; the class object's references drop to zero.
void uninstall();
Record& record();
// References held on the control, its document and its script object: zero
// once everything obtained was released.
long controlReferences();
// References held on the class object: zero once it was revoked.
long classObjectReferences();
// Releases the reference kept by holdExtraReference.
void dropExtraReference();

}  // namespace scripted
