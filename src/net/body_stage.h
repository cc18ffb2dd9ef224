// A step a file body passes through as it arrives, behind its digest: a
// decoder, say, that writes out what the bytes stand for while they come.
// The request layer knows only this interface; what the bytes become is the
// caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace corvane {

// Runs on a transfer thread (and, for the bytes a broken-off transfer left in
// the spool, on the thread that starts the request); the caller reads its
// state only once the request's result is stored.
class BodyStage {
public:
    virtual ~BodyStage() = default;
    // The body's next bytes, in order from its first: a continued spool's
    // bytes come first, read back from it. False refuses the body: the
    // transfer stops at once and its spool goes.
    virtual bool take(const char* data, std::size_t size) = 0;
    // The body begins again from its first byte (a spool that was not
    // continued after all): what was taken so far is void.
    virtual void restart() = 0;
    // Why the body was refused, in the run log's words.
    virtual std::string why() const = 0;
};

// What a file request does with its body beyond keeping and checking it.
struct BodyHandling {
    // The most bytes the whole body may have: a body announced or grown
    // beyond it is refused as it arrives.
    std::uint64_t mostBytes = std::numeric_limits<std::uint64_t>::max();
    std::shared_ptr<BodyStage> stage;  // null: none
};

}  // namespace corvane
