// The user's proxy settings as the system keeps them: the connection settings
// blob under HKCU that the system's proxy dialog writes and WinHTTP reads. Wine
// reads the manual proxy and its exceptions from it; automatic detection and
// configuration scripts need a network service Wine's test prefix has not, so
// they are left to the review of proxy_choice_win32.cpp against the
// documentation.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "net/system_proxy_win32.h"

namespace corvane {
namespace {

const wchar_t ConnectionsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t SettingsValue[] = L"DefaultConnectionSettings";

// The blob's layout: version, change counter, flags (1 direct, 2 manual proxy,
// 4 configuration script, 8 automatic detection), then length-prefixed ANSI
// texts: the proxy list, the exceptions, the script's URL.
std::vector<BYTE> connectionSettings(DWORD flags, const std::string& proxy, const std::string& exceptions) {
    std::vector<BYTE> blob;
    const auto putNumber = [&](DWORD value) {
        for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(value >> (8 * i)));
    };
    const auto putText = [&](const std::string& text) {
        putNumber(static_cast<DWORD>(text.size()));
        blob.insert(blob.end(), text.begin(), text.end());
    };
    putNumber(0x46);
    putNumber(1);
    putNumber(flags);
    putText(proxy);
    putText(exceptions);
    putText("");
    for (int i = 0; i < 8; ++i) putNumber(0);
    return blob;
}

// Sets the user's settings for one test and puts back what was there.
class UserProxySettings {
public:
    UserProxySettings() {
        RegCreateKeyExW(HKEY_CURRENT_USER, ConnectionsKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                        nullptr);
        DWORD size = 0;
        if (key_ != nullptr &&
            RegQueryValueExW(key_, SettingsValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
            previous_.emplace(size);
            RegQueryValueExW(key_, SettingsValue, nullptr, nullptr, previous_->data(), &size);
        }
    }
    ~UserProxySettings() {
        if (key_ == nullptr) return;
        if (previous_) {
            RegSetValueExW(key_, SettingsValue, 0, REG_BINARY, previous_->data(),
                           static_cast<DWORD>(previous_->size()));
        } else {
            RegDeleteValueW(key_, SettingsValue);
        }
        RegCloseKey(key_);
    }
    bool set(const std::vector<BYTE>& blob) {
        return key_ != nullptr && RegSetValueExW(key_, SettingsValue, 0, REG_BINARY, blob.data(),
                                                 static_cast<DWORD>(blob.size())) == ERROR_SUCCESS;
    }

private:
    HKEY key_ = nullptr;
    std::optional<std::vector<BYTE>> previous_;
};

TEST(SystemProxy, ManualProxyAndExceptionsFromTheUsersSettings) {
    struct Case {
        const char* name;
        DWORD flags;
        const char* proxy;
        const char* exceptions;
        const char* url;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"one proxy for all", 3, "127.0.0.1:3128", "", "https://updates.example.org/production/list.xml",
         "http://127.0.0.1:3128"},
        {"per scheme, https", 3, "http=web.corp:80;https=secure.corp:8443", "", "https://updates.example.org/a",
         "http://secure.corp:8443"},
        {"per scheme, http", 3, "http=web.corp:80;https=secure.corp:8443", "", "http://updates.example.org/a",
         "http://web.corp:80"},
        {"host on the exceptions", 3, "127.0.0.1:3128", "*.example.org;<local>", "https://updates.example.org/a",
         std::nullopt},
        {"name without a dot is local", 3, "127.0.0.1:3128", "<local>", "http://intranet/a", std::nullopt},
        {"proxy switched off", 1, "127.0.0.1:3128", "", "https://updates.example.org/a", std::nullopt},
    };
    UserProxySettings settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(settings.set(connectionSettings(c.flags, c.proxy, c.exceptions)));
        EXPECT_EQ(systemProxyFor(c.url), c.expected);
    }
}

}  // namespace
}  // namespace corvane
