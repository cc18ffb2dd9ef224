/*
 * Keeps the noted calls in one list under one mutex; taking a call searches from the oldest entry
 * and erases a single match, so a pair noted twice can be taken twice.
 */
#include "window/host_win32/posted_calls.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

namespace corvane {
namespace {

std::mutex PendingLock;
std::deque<std::pair<UiCall, void*>> Pending;

}  // namespace

bool notePostedCall(UiCall call, void* argument) {
    std::lock_guard<std::mutex> guard(PendingLock);
    try {
        Pending.emplace_back(call, argument);
    } catch (const std::bad_alloc&) {
        // A failed emplace_back leaves the deque as it was.
        return false;
    }
    return true;
}

bool takePostedCall(UiCall call, void* argument) {
    std::lock_guard<std::mutex> guard(PendingLock);
    const auto found = std::find(Pending.begin(), Pending.end(), std::make_pair(call, argument));
    if (found == Pending.end()) return false;
    Pending.erase(found);
    return true;
}

}  // namespace corvane
