/*
 * Matches a requested member name, then maps a call's argument shape and member to an action.
 */
#include "window/external_invoke.h"

namespace corvane {

bool resolvesToInvoke(const char16_t* const* names, std::size_t count) {
    if (count != 1 || names == nullptr || names[0] == nullptr) return false;
    static constexpr char16_t Invoke[] = u"invoke";
    const char16_t* name = names[0];
    // Seven units are compared, terminator included: "invoked" fails at index 6, and a shorter
    // name stops at its own end.
    for (std::size_t i = 0; i < sizeof Invoke / sizeof Invoke[0]; ++i) {
        if (name[i] != Invoke[i]) return false;
    }
    return true;
}

InvokeAction classifyInvoke(std::int32_t memberId, std::size_t argumentCount, std::uint16_t firstArgumentType) {
    if (argumentCount != 1 || firstArgumentType != StringArgumentType) return InvokeAction::ignore;
    return memberId == InvokeDispId ? InvokeAction::callHandler : InvokeAction::unknownMember;
}

}  // namespace corvane
