// Creation of the progress window when the browser cannot be embedded: nothing
// of the window, the OLE initialisation or a quit message may stay behind,
// since the run then goes on headless and may still show its failure box. And
// the browser-emulation value, which names the executable.
#include <ole2.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scripted_browser.h"
#include "window_host_support.h"

namespace corvane::test {
namespace {

using scripted::Failing;

TEST(WindowHostCreation, EachEmbeddingStepFailingLeavesNothingBehind) {
    const struct {
        Failing failing;
        bool objectCreated;
    } cases[] = {{Failing::ClassObject, false},       {Failing::CreateInstance, false}, {Failing::SetClientSite, true},
                 {Failing::SetContainedObject, true}, {Failing::DoVerb, true},          {Failing::WebBrowser2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.failing));
        scripted::install(scripted::failingAt(c.failing));
        BrowserWindow window = runRecord();
        EXPECT_EQ(createBrowserWindow(window), -1);
        EXPECT_EQ(window.handle, nullptr);
        EXPECT_EQ(window.site, nullptr);
        EXPECT_EQ(hostClassWindow(), nullptr);
        EXPECT_FALSE(takeQuitMessage());
        const auto& calls = scripted::record().calls;
        EXPECT_EQ(scripted::record().instancesCreated, c.objectCreated ? 1 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Close"), c.objectCreated ? 1 : 0);
        EXPECT_EQ(scripted::controlReferences(), 0);
        EXPECT_FALSE(scripted::record().siteHeldAtLastRelease);
        EXPECT_TRUE(oleReleased()) << "creation kept an OLE initialisation";
        // The run's teardown before launch runs whether or not a window exists;
        // it must not take an initialisation made by someone else.
        ASSERT_EQ(OleInitialize(nullptr), S_OK);
        shutdownBrowserHost();
        EXPECT_EQ(OleInitialize(nullptr), S_FALSE) << "teardown undid an initialisation it never made";
        OleUninitialize();
        OleUninitialize();
        EXPECT_TRUE(comStillInitialised());
        scripted::uninstall();
        EXPECT_EQ(scripted::classObjectReferences(), 0);
        discardMessages();
    }
}

// Wine does not send WM_DESTROY when WM_CREATE refuses, so the message a
// Windows machine sends there is driven here by hand: to the window procedure,
// for a window that has no record.
TEST(WindowHostCreation, DestroyingAWindowWithoutRecordPostsNoQuit) {
    scripted::install(scripted::failingAt(Failing::CreateInstance));
    BrowserWindow window = runRecord();
    ASSERT_EQ(createBrowserWindow(window), -1);  // registers the class
    WNDCLASSEXA hostClass{};
    hostClass.cbSize = sizeof hostClass;
    ASSERT_TRUE(GetClassInfoExA(GetModuleHandleA(nullptr), HostWindowClass, &hostClass));
    HWND bare = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(CallWindowProcA(hostClass.lpfnWndProc, bare, WM_DESTROY, 0, 0), 1);
    EXPECT_FALSE(takeQuitMessage());
    DestroyWindow(bare);
    tearDownHost(window);
}

TEST(WindowHostCreation, OleAlreadyInitialisedFailsWithoutWindowAndIsGivenBack) {
    scripted::install({});
    ASSERT_EQ(OleInitialize(nullptr), S_OK);
    BrowserWindow window = runRecord();
    EXPECT_EQ(createBrowserWindow(window), -1);
    EXPECT_EQ(hostClassWindow(), nullptr);
    EXPECT_EQ(scripted::record().instancesCreated, 0);
    OleUninitialize();
    EXPECT_TRUE(oleReleased()) << "creation kept an initialisation of its own";
    EXPECT_TRUE(comStillInitialised());

    // A second creation on the thread of a first one.
    ASSERT_EQ(createBrowserWindow(window), 0);
    BrowserWindow second = runRecord();
    EXPECT_EQ(createBrowserWindow(second), -1);
    EXPECT_EQ(second.handle, nullptr);
    EXPECT_EQ(FindWindowExA(nullptr, hostClassWindow(), HostWindowClass, nullptr), nullptr) << "a second window";
    EXPECT_EQ(scripted::record().instancesCreated, 1);
    tearDownHost(window);
    EXPECT_TRUE(oleReleased()) << "the first creation's initialisation was not the one given back";
}

std::wstring ownPath() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length);
}

bool readEmulationValue(const std::wstring& name, DWORD& type, DWORD& mode) {
    DWORD size = sizeof mode;
    return RegGetValueW(HKEY_CURRENT_USER,
                        L"Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION",
                        name.c_str(), RRF_RT_ANY, &type, &mode, &size) == ERROR_SUCCESS;
}

void setEmulationValue(const std::wstring& name, DWORD mode) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyW(HKEY_CURRENT_USER,
                      L"Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION", &key),
        ERROR_SUCCESS);
    RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode), sizeof mode);
    RegCloseKey(key);
}

// Runs this program under another file name, creating the window there.
void runCopyNamed(const std::wstring& fileName) {
    const std::filesystem::path copy = std::filesystem::temp_directory_path() / fileName;
    std::filesystem::copy_file(ownPath(), copy, std::filesystem::copy_options::overwrite_existing);
    std::wstring commandLine = L"\"" + copy.wstring() + L"\" --create-window";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(copy.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process));
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    EXPECT_EQ(exitCode, 0u);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::filesystem::remove(copy);
}

TEST(WindowHostCreation, EmulationValueIsNamedAfterTheExecutable) {
    // This program's own name, over an older value of that name.
    const std::wstring ownName = std::filesystem::path(ownPath()).filename().wstring();
    setEmulationValue(ownName, 7000);
    scripted::install(scripted::failingAt(Failing::ClassObject));
    BrowserWindow window = runRecord();
    createBrowserWindow(window);
    tearDownHost(window);
    DWORD type = 0, mode = 0;
    ASSERT_TRUE(readEmulationValue(ownName, type, mode));
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(mode, 11000u);

    // A name outside the ANSI code page, which an ANSI module name would turn into '?'.
    const std::wstring foreignName = L"\x043A\x043E\x0440\x0432\x0435\x0439\x043D-\x6E2C\x8A66.exe";
    BOOL lossy = FALSE;
    char narrow[64];
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, foreignName.c_str(), -1, narrow, sizeof narrow, nullptr, &lossy);
    ASSERT_TRUE(lossy) << "the ANSI code page holds these characters; the case would show nothing";
    runCopyNamed(foreignName);
    ASSERT_TRUE(readEmulationValue(foreignName, type, mode));
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(mode, 11000u);
}

}  // namespace
}  // namespace corvane::test
