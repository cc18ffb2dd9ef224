// Files another program holds for a moment. A scanner or an indexer opens a
// new file as soon as it is written, often without sharing delete; until it
// lets go (most often well within a second) the file can be neither renamed
// nor removed, and a file open at a rename's target cannot be replaced. A
// rename or removal that meets such a hold tries again after growing pauses,
// about 3 s in all, before it fails: failing costs the file's whole download
// again. Any other failure fails at once: a folder at the name, access the
// file's rules deny, a running program's image, all fail the same way on
// every try, and would otherwise cost every such file the whole bound.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "platform/platform.h"

namespace corvane::platform {

// The pauses before the second and each later try, in milliseconds.
inline constexpr std::uint32_t HeldFilePausesMs[] = {50, 100, 200, 400, 800, 1450};

// True for the status of an open or a rename that another program's handle
// refused: a sharing violation (it holds the file without sharing delete), or
// a delete pending (the file was removed while it was open, and its name stays
// taken until the last handle is closed).
inline bool heldByAnother(LONG status) {
    constexpr LONG SharingViolation = static_cast<LONG>(0xC0000043L);
    constexpr LONG DeletePending = static_cast<LONG>(0xC0000056L);
    return status == SharingViolation || status == DeletePending;
}

// The tries of one rename or removal: every step of it draws on the same
// pauses, so a source and a target held one after the other wait about 3 s
// in all, not each.
class HeldFileTries {
public:
    explicit HeldFileTries(bool wait) : left_(wait ? std::size(HeldFilePausesMs) : 0) {}

    // Pauses before the next try; false, without a pause, when none is left.
    bool pauseBeforeNextTry() {
        if (next_ == left_) return false;
        sleepMilliseconds(HeldFilePausesMs[next_++]);
        return true;
    }

private:
    std::size_t next_ = 0;
    std::size_t left_;
};

}  // namespace corvane::platform
