// Who may change a file on Windows: its owner and its access list, read
// through an open handle. The updater runs elevated in a folder players can
// often write, whose inherited access commonly lets every user change every
// file in it; a file it trusts or starts must be changeable by nobody else.
#pragma once

#include <windows.h>

namespace corvane::platform {

// True when the open file's owner is the user this process runs as, the
// Administrators or SYSTEM, and no entry of its access list lets any other
// account write it, change its access or take it over (a missing list lets
// everyone). Entries of a kind not read here count as letting them. The handle
// needs READ_CONTROL. Never throws.
bool onlyThisUserMayWrite(HANDLE file);

}  // namespace corvane::platform
