// What the end-to-end tests inject into the real program: a transfer that
// cannot start, as when the system refuses a thread, and a throw-away
// certificate authority for their TLS servers on loopback. The hooks are compiled with
// each build's deployment unit, so only the end-to-end twin (UPDATER_TEST_HOOKS)
// carries it; in every other build it does nothing.
#pragma once

#include <curl/curl.h>

namespace corvane {

// Throws std::system_error(resource_unavailable_try_again) for the n-th
// transfer when CORVANE_TEST_REFUSE_TRANSFER=<n> (counting from 1) in a test
// build; returns at once in any other.
void refuseTransferForTest();

// Makes the request trust only the certificate authority in the PEM file named
// by CORVANE_TEST_CA_FILE in a test build; does nothing in any other.
void trustTestAuthorityForTest(CURL* curl);

}  // namespace corvane
