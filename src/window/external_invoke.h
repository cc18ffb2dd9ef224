// The rules of the page's window.external object, independent of COM: which
// names it resolves and what a call with a given argument shape does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

// The member identifier window.external gives to "invoke".
inline constexpr std::int32_t InvokeDispId = 0x1000;
// VARIANT type tag of a string argument (VT_BSTR).
inline constexpr std::uint16_t StringArgumentType = 8;

// True when exactly one name is asked for and it is "invoke", compared with the
// terminator (case and length must match). A null name never matches.
bool resolvesToInvoke(const char16_t* const* names, std::size_t count);

enum class InvokeAction {
    ignore,         // wrong argument shape: answer S_OK, do nothing
    callHandler,    // one string argument and the invoke member: convert, hand over, S_OK
    unknownMember,  // one string argument, another member: S_FALSE, nothing called
};

// The action for a call with argumentCount arguments whose first has the type
// tag firstArgumentType (read only when argumentCount is 1). A string that
// cannot be converted is still answered S_OK with nothing done: the host checks
// that before the member.
InvokeAction classifyInvoke(std::int32_t memberId, std::size_t argumentCount, std::uint16_t firstArgumentType);

}  // namespace corvane
