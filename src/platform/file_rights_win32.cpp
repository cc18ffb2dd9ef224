#include "platform/file_rights_win32.h"

#include <aclapi.h>

namespace corvane::platform {
namespace {

// What lets an account change the bytes, or give itself the right to.
constexpr ACCESS_MASK ChangingRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

struct TrustedAccounts {
    alignas(8) char user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)] = {};
    alignas(8) char administrators[SECURITY_MAX_SID_SIZE] = {};
    alignas(8) char system[SECURITY_MAX_SID_SIZE] = {};
    // The owner of the file itself, whoever that is: the owner was checked first.
    alignas(8) char ownerRights[SECURITY_MAX_SID_SIZE] = {};
    bool known = false;

    TrustedAccounts() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        const bool gotUser = GetTokenInformation(token, TokenUser, user, sizeof user, &size) != FALSE;
        CloseHandle(token);
        DWORD administratorsSize = sizeof administrators;
        DWORD systemSize = sizeof system;
        DWORD ownerRightsSize = sizeof ownerRights;
        known = gotUser &&
                CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &administratorsSize) &&
                CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) &&
                CreateWellKnownSid(WinCreatorOwnerRightsSid, nullptr, ownerRights, &ownerRightsSize);
    }
    PSID userSid() const { return reinterpret_cast<const TOKEN_USER*>(user)->User.Sid; }
    bool owner(PSID sid) const {
        return EqualSid(sid, userSid()) || EqualSid(sid, const_cast<char*>(administrators)) ||
               EqualSid(sid, const_cast<char*>(system));
    }
    bool mayChange(PSID sid) const { return owner(sid) || EqualSid(sid, const_cast<char*>(ownerRights)); }
};

bool othersMayChange(const PACL list, const TrustedAccounts& trusted) {
    if (list == nullptr) return true;
    ACL_SIZE_INFORMATION size{};
    if (!GetAclInformation(list, &size, sizeof size, AclSizeInformation)) return true;
    for (DWORD i = 0; i < size.AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(list, i, &entry)) return true;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // Entries for what is made in a folder, and refusals, give nothing here.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & ChangingRights) == 0) continue;
        if (!trusted.mayChange(const_cast<DWORD*>(&allowed->SidStart))) return true;
    }
    return false;
}

}  // namespace

bool onlyThisUserMayWrite(HANDLE file) {
    static const TrustedAccounts trusted;
    if (!trusted.known) return false;
    PSID owner = nullptr;
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &list, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const bool only = owner != nullptr && trusted.owner(owner) && !othersMayChange(list, trusted);
    LocalFree(descriptor);
    return only;
}

}  // namespace corvane::platform
