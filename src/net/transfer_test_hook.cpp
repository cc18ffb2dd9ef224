/*
 * Environment variables make one transfer fail to start or replace the trusted roots, but only
 * under UPDATER_TEST_HOOKS; otherwise both functions do nothing.
 */
#include "net/transfer_test_hook.h"

#include "net/server_trust.h"

#ifdef UPDATER_TEST_HOOKS
#include <atomic>
#include <cstdlib>
#include <system_error>
#endif

namespace corvane {

void refuseTransferForTest() {
#ifdef UPDATER_TEST_HOOKS
    static std::atomic<long> started{0};
    // Calls count only while this is set: with 3, the third throws and the fourth passes; 0
    // refuses none.
    if (const char* refused = std::getenv("CORVANE_TEST_REFUSE_TRANSFER")) {
        if (++started == std::atol(refused))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread creation refused");
    }
#endif
}

void trustTestAuthorityForTest([[maybe_unused]] CURL* curl) {
#ifdef UPDATER_TEST_HOOKS
    // On POSIX requireTrustedServer sets the same options, so the later call decides the roots.
    if (const char* authority = std::getenv("CORVANE_TEST_CA_FILE")) trustOnlyAuthorityFile(curl, authority);
#endif
}

}  // namespace corvane
