// A fault the end-to-end tests inject into the real program: a transfer that
// cannot start, as when the system refuses a thread. The hook is compiled with
// each build's deployment unit, so only the end-to-end twin (UPDATER_TEST_HOOKS)
// carries it; in every other build it does nothing.
#pragma once

namespace corvane {

// Throws std::system_error(resource_unavailable_try_again) for the n-th
// transfer when CORVANE_TEST_REFUSE_TRANSFER=<n> (counting from 1) in a test
// build; returns at once in any other.
void refuseTransferForTest();

}  // namespace corvane
