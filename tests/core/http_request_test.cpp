/*
 * Checks the HTTP download layer against a loopback server that is told, path by path, how to
 * answer, cut, delay or stall. A test registers replies first, starts a request, which returns a
 * handle at once, and then collects the outcome with take, which blocks until the request has
 * ended and leaves the handle empty. File requests yield a body or nothing, while manifest
 * requests yield a status, a text and a failure flag. Larger bodies pass through a spool file in a
 * temporary folder, owned by the result and removed with it unless the spool is released or
 * installed. The BodyDigest tests use no server and feed the hashing directly, in pieces.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "temp_dir.h"
#include "wait_for.h"
#include "install/file_installer.h"
#include "net/http_request.h"

namespace corvane {
namespace {
using test::LoopbackServer;
using test::Reply;
using Clock = std::chrono::steady_clock;

// Starts a file request and blocks until it has ended, so a test can treat a download as one call.
// The default limit of ten minutes keeps the timer out of tests that are not about time. No spool
// name is passed, so the body stays in memory whatever its size.
BodyResult fetch(const std::string& url, std::int64_t timeoutMs = 600000) {
    BodyFuture handle = startFileRequest(url, timeoutMs);
    return take(handle);
}

// Takes the body out of the result, so the result is used up afterwards. A missing body also comes
// back as an empty string, so comparing with "" proves nothing by itself: the hasBody check is
// what tells an empty file from a failed request. It is an EXPECT because gtest's ASSERT macros
// cannot return from a function that yields a value.
std::string bodyOf(BodyResult&& result) {
    EXPECT_TRUE(result.hasBody());
    auto body = result.releaseBody();
    return body ? *body : std::string();
}

TEST(HttpRequest, OnlyStatus200IsABody) {
    LoopbackServer server;
    // The other 2xx codes count as failures too: a 206, for instance, carries only a part of the
    // file, and a 204 has no content at all.
    const struct {
        int status;
        bool body;
    } cases[] = {{200, true}, {201, false}, {204, false}, {206, false}, {304, false}, {404, false}, {500, false}};
    for (const auto& c : cases) {
        // The same path is given a new reply in each round, before the request that reads it. HTTP
        // allows no content in a 204 or 304, so those two are served empty and the others with a
        // payload that must be dropped.
        server.reply("/s", Reply{c.status, c.status == 204 || c.status == 304 ? "" : "payload"});
        EXPECT_EQ(fetch(server.url("/s")).hasBody(), c.body) << c.status;
    }
}

TEST(HttpRequest, EmptyBodyWith200IsAnEmptyBodyNotAFailure) {
    LoopbackServer server;
    server.reply("/empty", Reply{200, ""});
    EXPECT_EQ(bodyOf(fetch(server.url("/empty"))), "");
}

TEST(HttpRequest, BinaryBodyArrivesWhole) {
    LoopbackServer server;
    std::string content(300000, '\0');
    // Mixes zero bytes with all other values, so code that stops at a NUL or changes line ends
    // would show. Multiplying by 31 runs through all 256 values in 256 bytes, and the shifted term
    // moves each block on by one: byte 0 is 0, byte 256 is 1. A lost or swapped block therefore
    // does not go unnoticed by looking like its neighbour.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + (i >> 8));
    server.reply("/bin", Reply{200, content});
    EXPECT_EQ(bodyOf(fetch(server.url("/bin"))), content);
}

TEST(HttpRequest, SendsTheExpectedHeaders) {
    LoopbackServer server;
    server.reply("/h", Reply{200, "x"});
    fetch(server.url("/h"));
    auto requests = server.requests();
    // An ASSERT, since the lines below index the first request and must not run on an empty list.
    ASSERT_EQ(requests.size(), 1u);
    // Built from the libcurl that is linked at run time, so a library upgrade does not break the
    // test.
    EXPECT_EQ(requests[0].header("User-Agent"), std::string("curl/") + curl_version_info(CURLVERSION_NOW)->version);
    EXPECT_EQ(requests[0].header("Accept"), "*/*");
    // Without this header the client does not ask for a compressed answer, whose bytes and length
    // would differ from those of the file.
    EXPECT_FALSE(requests[0].hasHeader("Accept-Encoding"));
    EXPECT_FALSE(requests[0].hasHeader("Cookie"));
}

// /hop/N redirects to /hop/N-1; /hop/0 answers 200.
void serveHops(LoopbackServer& server) {
    // A chain of any length needs no registered paths: the number in the path is the count of
    // redirects still to come. Searching backwards from position 0 makes rfind a starts-with test,
    // and 5 is the length of "/hop/". For /hop/2 the client gets a 302 to /hop/1, a 302 to /hop/0
    // and then the 200, so two redirects and three requests.
    server.fallback([](const test::RecordedRequest& request) {
        if (request.path.rfind("/hop/", 0) != 0) return Reply{404, ""};
        int n = std::stoi(request.path.substr(5));
        if (n == 0) return Reply{200, "arrived"};
        return Reply{302, "", {{"Location", "/hop/" + std::to_string(n - 1)}}};
    });
}

TEST(HttpRequest, FollowsFiftyRedirectsButNotFiftyOne) {
    LoopbackServer server;
    serveHops(server);
    // /hop/50 uses up the limit exactly, with 50 redirects and a 51st request that gets the 200.
    // /hop/51 needs one redirect more and ends without a body.
    EXPECT_EQ(bodyOf(fetch(server.url("/hop/50"))), "arrived");
    EXPECT_FALSE(fetch(server.url("/hop/51")).hasBody());
}

TEST(HttpRequest, CookiesLiveWithinOneRequestOnly) {
    LoopbackServer server;
    // The cookie is set on the redirect itself, so it can only show up if the client keeps cookies
    // between the hops of a single request.
    server.reply("/login", Reply{302, "", {{"Set-Cookie", "session=abc; Path=/"}, {"Location", "/file"}}});
    server.reply("/file", Reply{200, "data"});
    EXPECT_EQ(bodyOf(fetch(server.url("/login"))), "data");
    EXPECT_EQ(bodyOf(fetch(server.url("/file"))), "data");
    auto requests = server.requests();
    // The first fetch makes two requests, /login and its redirect target, and the second fetch
    // makes one. The indexes below rely on that order.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("Cookie"), "session=abc");  // the following hop
    EXPECT_FALSE(requests[2].hasHeader("Cookie"));           // a new request starts without
}

TEST(HttpRequest, RedirectToAnotherSchemeFails) {
    LoopbackServer server;
    server.reply("/to-file", Reply{302, "", {{"Location", "file:///etc/hostname"}}});
    server.reply("/to-ftp", Reply{302, "", {{"Location", "ftp://127.0.0.1/x"}}});
    EXPECT_FALSE(fetch(server.url("/to-file")).hasBody());
    EXPECT_FALSE(fetch(server.url("/to-ftp")).hasBody());
    // The same limit holds for the address a caller passes in, with no redirect before it.
    EXPECT_FALSE(fetch("file:///etc/hostname").hasBody());
}

TEST(HttpRequest, TruncatedBodyWithStatus200IsAFailure) {
    LoopbackServer server;
    Reply cut{200, std::string(100000, 'x')};
    // The server stops after 1000 of the 100000 bytes. The status line has long arrived as a 200
    // by then, so success cannot be decided from the status alone: the end of the transfer has to
    // be judged too.
    cut.cutAfter = 1000;
    server.reply("/cut", cut);
    EXPECT_FALSE(fetch(server.url("/cut")).hasBody());
    // The manifest gets no cut document to parse.
    ResponseFuture manifest = startManifestRequest(server.url("/cut"));
    Response response = take(manifest);
    EXPECT_TRUE(response.transferFailed);
    // The bytes that did arrive are dropped, so a caller that looks only at the body finds nothing
    // half finished.
    EXPECT_EQ(response.body, "");
}

// A body kept in memory reserves what the server announces, but only up to a
// bound: an announced terabyte must not cost a terabyte, or end the process.
TEST(HttpRequest, AnnouncedLengthBeyondAnyMemoryIsAnOrdinaryFailure) {
    LoopbackServer server;
    Reply liar{200, "<files/>"};
    // All 8 characters of the document are sent, so the text looks complete. Only the announced
    // length of 2^40 bytes, which never arrives, makes this a failure.
    liar.cutAfter = 8;
    liar.announced = std::size_t{1} << 40;
    server.reply("/liar", liar);
    ResponseFuture manifest = startManifestRequest(server.url("/liar"));
    Response response = take(manifest);
    EXPECT_TRUE(response.transferFailed);
    EXPECT_EQ(response.body, "");
}

TEST(HttpRequest, TimeLimitEndsAStalledRequest) {
    LoopbackServer server;
    // Two ways to hang: no answer at all for 3 seconds, and an answer that starts, sends 100 bytes
    // and then goes quiet. The limit has to cover the whole request, since a limit on connecting
    // or on the first byte would miss the second case.
    Reply slow{200, "late"};
    slow.delayMs = 3000;
    server.reply("/slow", slow);
    Reply stall{200, std::string(5000, 'y')};
    stall.cutAfter = 100;
    stall.stallMs = 3000;
    server.reply("/stall", stall);
    const auto start = Clock::now();
    EXPECT_FALSE(fetch(server.url("/slow"), 300).hasBody());
    EXPECT_FALSE(fetch(server.url("/stall"), 300).hasBody());
    // The two limits add up to about 600 ms. Waiting out even one of the 3000 ms pauses would pass
    // 2900 ms, so the bound shows that both requests were ended early while leaving room for a
    // slow machine.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2900));
}

TEST(HttpRequest, TransportFailureIsStatusZero) {
    // Port 1 on the loopback address is expected to have no listener, so the connection is refused
    // and no HTTP status ever exists. Zero stands for that case.
    ResponseFuture manifest = startManifestRequest("http://127.0.0.1:1/list");
    Response response = take(manifest);
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_EQ(response.body, "");
    EXPECT_FALSE(fetch("http://127.0.0.1:1/file").hasBody());
}

TEST(HttpRequest, ManifestKeepsAnErrorPagesBody) {
    LoopbackServer server;
    // Unlike a file request, a manifest request hands on the page of a 404 together with its
    // status. A caller must therefore look at statusCode before it parses the body.
    server.reply("/list.xml", Reply{404, "<html>not here</html>"});
    ResponseFuture manifest = startManifestRequest(server.url("/list.xml"));
    Response response = take(manifest);
    EXPECT_EQ(response.statusCode, 404);
    EXPECT_EQ(response.body, "<html>not here</html>");
}

TEST(HttpRequest, ProxiesNamedInTheEnvironmentAreIgnored) {
    LoopbackServer server;
    server.reply("/p", Reply{200, "direct"});
    // The proxy address refuses connections, so a request that went through it would fail instead
    // of arriving by a detour. These variables belong to the whole process and would reach later
    // tests.
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    setenv("all_proxy", "http://127.0.0.1:1", 1);
    // The download is finished and its text stored before the variables are removed, and the
    // comparison comes last. Nothing here returns early, so the variables are removed even when
    // the fetch fails.
    const std::string body = bodyOf(fetch(server.url("/p")));
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("all_proxy");
    EXPECT_EQ(body, "direct");
}

TEST(HttpRequestHandle, ReadyTakeAndDropRules) {
    LoopbackServer server;
    Reply slow{200, "done"};
    // The delay keeps the request running while isReady is asked right after the start. Without it
    // the answer could already be there.
    slow.delayMs = 400;
    server.reply("/slow", slow);
    BodyFuture handle = startFileRequest(server.url("/slow"), 600000);
    EXPECT_FALSE(isReady(handle));
    EXPECT_EQ(bodyOf(take(handle)), "done");
    // Taking the result empties the handle. From then on it behaves like one that never had a
    // request, and both calls throw instead of blocking.
    EXPECT_THROW(take(handle), std::future_error);
    EXPECT_THROW(isReady(handle), std::future_error);
    BodyFuture empty;
    EXPECT_THROW(isReady(empty), std::future_error);
    EXPECT_THROW(take(empty), std::future_error);

    // No reply is registered for this path, so the server answers 404. Polling isReady does not
    // use up the result, which take still returns afterwards.
    BodyFuture quick = startFileRequest(server.url("/none"), 600000);
    EXPECT_TRUE(test::waitFor([&] { return isReady(quick); }));
    EXPECT_FALSE(take(quick).hasBody());  // 404
}

TEST(HttpRequestHandle, DroppingARunningRequestWaitsForIt) {
    LoopbackServer server;
    Reply slow{200, "done"};
    slow.delayMs = 500;
    server.reply("/slow", slow);
    // The handle in the inner block is never taken, so its destructor has to wait for the request.
    // Were it to return at once, the work would go on in the background after its owner had gone.
    // The bound of 450 ms lies a little under the 500 ms delay to allow for timer tolerance.
    const auto start = Clock::now();
    { BodyFuture handle = startFileRequest(server.url("/slow"), 600000); }
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));
}

TEST(HttpRequestHandle, CancelEndsATransferPromptly) {
    LoopbackServer server;
    Reply stall{200, std::string(5000, 'y')};
    stall.cutAfter = 10;
    stall.stallMs = 5000;
    server.reply("/stall", stall);
    BodyFuture handle = startFileRequest(server.url("/stall"), 600000);
    // Gives the transfer time to connect and receive its first 10 bytes, so that the cancel meets
    // a running transfer and not one still starting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    handle.cancel();
    // A cancelled handle can still be taken: it yields a result without a body and does not throw.
    // With a stall of 5 seconds and a limit of ten minutes, only the cancel can explain an end
    // within 2.5 seconds.
    EXPECT_FALSE(take(handle).hasBody());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(HttpRequestHandle, OutOfRangeTimeLimitIsStoredAndRethrownByTake) {
    // Starting the request does not throw even for this limit. The error is kept in the handle and
    // comes out of take, so a caller needs to guard only one place.
    BodyFuture handle = startFileRequest("http://127.0.0.1:1/", std::int64_t(1) << 40);
    EXPECT_THROW(take(handle), std::out_of_range);
}

TEST(HttpRequestHandle, CompletionNotifierRunsAfterTheResultIsStored) {
    LoopbackServer server;
    server.reply("/n", Reply{200, "n"});
    // The notifier runs on another thread and may do so before startFileRequest has returned, when
    // there is no handle to ask yet. It waits until the pointer is set. Both atomics are declared
    // before the handle, so they are destroyed after it and outlive the callback that refers to
    // them.
    std::atomic<BodyFuture*> handlePointer{nullptr};
    // Holds -1 until the notifier has run, then 1 if the result was already there, or 0 if the
    // notifier came too early.
    std::atomic<int> readyWhenNotified{-1};
    BodyFuture handle = startFileRequest(server.url("/n"), 600000, [&] {
        while (handlePointer.load() == nullptr) std::this_thread::yield();
        readyWhenNotified = isReady(*handlePointer.load()) ? 1 : 0;
    });
    handlePointer = &handle;
    ASSERT_TRUE(test::waitFor([&] { return readyWhenNotified.load() != -1; }));
    EXPECT_EQ(readyWhenNotified.load(), 1);
    EXPECT_EQ(bodyOf(take(handle)), "n");
}

// A body beyond the spool threshold goes to the spool file the request names;
// a smaller one stays in memory, nothing made at the spool name, and its
// installation writes it there (FileInstaller).
TEST(HttpRequestSpool, ALargeBodyGoesToTheSpoolFileASmallOneStaysInMemory) {
    LoopbackServer server;
    test::TempDir dir;
    std::string large(SpoolThreshold + 123457, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + (i >> 12));
    server.reply("/large", Reply{200, large});
    server.reply("/small", Reply{200, "small"});
    server.reply("/empty", Reply{200, ""});
    // The map visits /empty, /large and /small in that order, all with the same spool name. The
    // file of /large must be gone by the time /small checks that nothing was made there.
    for (const auto& [path, content] :
         std::map<std::string, std::string>{{"/large", large}, {"/small", "small"}, {"/empty", ""}}) {
        const std::string spool = (dir / "f.part").string();
        {
            // The inner block ends the life of the result before the last check of the loop. The
            // spool file belongs to the result, so it can be read inside the block and must have
            // vanished after it.
            BodyFuture handle = startFileRequest(server.url(path), 600000, {}, spool);
            BodyResult result = take(handle);
            if (path != "/large") {
                ASSERT_FALSE(result.isSpooled()) << path;
                EXPECT_FALSE(std::filesystem::exists(spool)) << path;
                EXPECT_EQ(bodyOf(std::move(result)), content) << path;
                continue;
            }
            ASSERT_TRUE(result.isSpooled()) << path;
            EXPECT_EQ(test::readFile(spool), content) << path;
        }
        EXPECT_FALSE(std::filesystem::exists(spool)) << path;  // dropped before installation: removed
    }
    // Without a spool name the body stays in memory.
    BodyFuture small = startFileRequest(server.url("/small"), 600000);
    BodyResult result = take(small);
    EXPECT_FALSE(result.isSpooled());
    EXPECT_EQ(bodyOf(std::move(result)), "small");
}

// A body that cannot be spooled (a folder planted at the spool name, a full or
// read-only disk) is a failed attempt, never a body held in memory however
// large. One below the spool threshold is held in memory and fails at its
// installation instead, which makes nothing either.
TEST(HttpRequestSpool, ABodyThatCannotBeSpooledIsAFailure) {
    LoopbackServer server;
    test::TempDir dir;
    // installFile is given a path relative to the current directory, so the test moves into the
    // temporary folder for its duration.
    test::CurrentDirectory inDir(dir.path());
    server.reply("/large", Reply{200, std::string(SpoolThreshold * 3, 'L')});
    server.reply("/small", Reply{200, "small"});
    for (const char* path : {"/large", "/small"}) {
        // The folder "gone" does not exist, so no spool file can be opened in it. Neither the
        // request nor the installation may create it.
        BodyFuture handle = startFileRequest(server.url(path), 600000, {}, (dir / "gone" / "f.part").string());
        BodyResult result = take(handle);
        if (std::string(path) == "/small") {
            ASSERT_TRUE(result.hasBody());
            // installFile reports failure with an empty string; on success it returns the name it
            // installed.
            EXPECT_EQ(installFile("gone/f", std::move(result)), "");
        } else {
            EXPECT_FALSE(result.hasBody());
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "gone")) << path;
    }
}

// A bounded request (the signature's) fails as soon as its body outgrows the
// bound, announced or not, instead of holding what a server sends.
TEST(HttpRequest, ABoundedRequestRefusesALargerBodyAsItArrives) {
    LoopbackServer server;
    server.reply("/fits", Reply{200, std::string(64, 's')});
    Reply large{200, "L"};
    // Stretches the one-byte text to 300 MiB, far beyond the bound of 512 given below, while the
    // 64 bytes of /fits stay under it.
    large.repeatedTo = 300u << 20;
    server.reply("/large", large);
    ResponseFuture fits = startManifestRequest(server.url("/fits"), {}, 512);
    EXPECT_EQ(take(fits).body, std::string(64, 's'));
    for (const char* path : {"/large"}) {
        ResponseFuture handle = startManifestRequest(server.url(path), {}, 512);
        const Response response = take(handle);
        // Passing the bound looks the same to the caller as a broken transfer: the flag is set and
        // nothing of the body is kept.
        EXPECT_TRUE(response.transferFailed) << path;
        EXPECT_EQ(response.body, "") << path;
    }
}

// Nothing planted at the spool name blocks the download: a file, a link or an
// empty folder is removed (what a link leads to untouched); a folder with
// something in it stays, and the spool takes a free name beside it.
TEST(HttpRequestSpool, NothingPlantedAtTheSpoolNameBlocksTheDownload) {
    LoopbackServer server;
    test::TempDir dir;
    test::CurrentDirectory inDir(dir.path());
    const std::string large(SpoolThreshold * 3, 'L');
    server.reply("/large", Reply{200, large});
    server.reply("/small", Reply{200, "small"});
    test::writeFile(dir / "outside.txt", "outside");
    const struct {
        const char* name;
        // A std::function, because the link case captures the temporary folder and so cannot be a
        // plain function pointer.
        std::function<void(const std::filesystem::path&)> plant;
        bool plantStays;
    } cases[] = {
        {"a file", [](const std::filesystem::path& at) { test::writeFile(at, "planted"); }, false},
#ifndef _WIN32  // MinGW's library makes no links
        {"a link", [&](const std::filesystem::path& at) { std::filesystem::create_symlink(dir / "outside.txt", at); },
         false},
#endif
        {"an empty folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }, false},
        {"a folder with something in it", [](const std::filesystem::path& at) { test::writeFile(at / "inside", "x"); },
         true},
    };
    for (const auto& c : cases) {
        for (const char* path : {"/large", "/small"}) {
            SCOPED_TRACE(std::string(c.name) + " " + path);
            const std::filesystem::path spool = dir / "f.corvane-part";
            // Both paths use the same name, so whatever the last round left there, a full folder
            // included, is cleared before the next plant.
            std::filesystem::remove_all(spool);
            c.plant(spool);
            BodyFuture handle = startFileRequest(server.url(path), 600000, {}, spool.string());
            BodyResult result = take(handle);
            if (std::string(path) == "/small") {
                // Held in memory: its installation makes the spool, by the
                // same rules.
                ASSERT_FALSE(result.isSpooled());
                EXPECT_EQ(installFile("f", std::move(result)), "f");
                EXPECT_EQ(test::readFile(dir / "f"), "small");
                // After the installation the spool name is either free again or still holds the
                // folder that could not be removed. The two checks together rule out a leftover
                // spool file.
                EXPECT_EQ(std::filesystem::is_directory(spool), c.plantStays);
                EXPECT_EQ(std::filesystem::exists(spool), c.plantStays);
                EXPECT_EQ(test::readFile(dir / "outside.txt"), "outside");
                continue;
            }
            ASSERT_TRUE(result.isSpooled());
            // Releasing hands the file over to this pointer, which must live until the checks are
            // done. The path has to be asked of the spool itself, since it differs from the
            // requested name when a full folder was in the way.
            const std::unique_ptr<SpooledBody> spooled = result.releaseSpool();
            EXPECT_EQ(test::readFile(spooled->path()), std::string(path) == "/large" ? large : "small");
            EXPECT_EQ(spooled->path() != spool.string(), c.plantStays);
            EXPECT_EQ(std::filesystem::is_directory(spool), c.plantStays);
            // Had the spool been written through the planted link, the large body would now stand
            // in this file.
            EXPECT_EQ(test::readFile(dir / "outside.txt"), "outside");
        }
    }
}

// The body's digest is computed as it arrives and compared with the manifest's
// (hex digits in any case); a body that does not match is never handed on, and
// its spool file is gone. A digest text that is not an MD5 cannot be checked:
// such a body is handed on as it came.
TEST(HttpRequestSpool, BodiesAreCheckedAgainstTheirDigestOnArrival) {
    LoopbackServer server;
    test::TempDir dir;
    std::string large(SpoolThreshold * 2 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 13 + (i >> 9));
    server.reply("/small", Reply{200, "small body"});
    server.reply("/large", Reply{200, large});
    const std::map<std::string, std::string> bodies = {{"/small", "small body"}, {"/large", large}};
    const struct {
        const char* name;
        // A function of the body and not a fixed value, since the two bodies need different
        // digests in the same case.
        std::function<ExpectedDigest(const std::string& body)> expected;
        bool installed;
    } cases[] = {
        {"matching md5", [](const std::string& b) { return ExpectedDigest::fromManifest(test::md5Hex(b), ""); }, true},
        {"matching md5 in upper case",
         [](const std::string& b) {
             std::string upper = test::md5Hex(b);
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return ExpectedDigest::fromManifest(upper, "");
         },
         true},
        {"other md5", [](const std::string& b) { return ExpectedDigest::fromManifest(test::md5Hex(b + "x"), ""); },
         false},
        {"matching md5, other sha256",
         [](const std::string& b) { return ExpectedDigest::fromManifest(test::md5Hex(b), std::string(64, 'e')); },
         false},
        {"not an md5: unchecked", [](const std::string&) { return ExpectedDigest::fromManifest("abc", ""); }, true},
        {"no digest: unchecked", [](const std::string&) { return ExpectedDigest{}; }, true},
    };
    for (const auto& c : cases) {
        for (const auto& [path, body] : bodies) {
            SCOPED_TRACE(std::string(c.name) + " " + path);
            const std::string spool = (dir / "f.part").string();
            BodyFuture handle = startFileRequest(server.url(path), 600000, {}, spool, c.expected(body));
            BodyResult result = take(handle);
            EXPECT_EQ(result.hasBody(), c.installed);
            // Tells a body that passed the check from one that could not be checked. Both are
            // handed on, but only the first reports an MD5; with "abc" as the digest, checkedMd5
            // stays empty although the body is there.
            const bool checked = c.expected(body).checkable();
            EXPECT_EQ(result.checkedMd5(), c.installed && checked ? test::md5Hex(body) : "");
            EXPECT_EQ(result.isSpooled(), c.installed && path == "/large");  // a small one stays in memory
            if (c.installed && result.isSpooled()) {
                EXPECT_EQ(test::readFile(spool), body);
            } else {
                // Reached by small bodies, which never touch the disk, and by refused ones. A
                // large body with a wrong digest has been spooled by the time the mismatch is
                // known, so its file must have been removed again.
                EXPECT_FALSE(std::filesystem::exists(spool));
                if (c.installed) {
                    EXPECT_EQ(bodyOf(std::move(result)), body);
                }
            }
        }
    }
}

// What a request reports in its counters: every arrived byte; the bytes of an
// attempt that fails are discarded with its body, so received bytes hold only
// bodies that were kept; a 200's announced length counts once per path.
TEST(HttpRequest, TransferCountersHoldOnlyKeptBodies) {
    LoopbackServer server;
    test::TempDir dir;
    const std::string large(SpoolThreshold * 2 + 5, 'L');
    server.reply("/small", Reply{200, "small body"});
    server.reply("/large", Reply{200, large});
    server.reply("/empty", Reply{200, ""});
    server.reply("/missing", Reply{404, "not here"});
    Reply cut{200, std::string(5000, 'c')};
    cut.cutAfter = 1000;
    server.reply("/cut", cut);
    const struct {
        const char* path;
        ExpectedDigest expected;
        bool kept;
        std::int64_t arrived;
        std::int64_t announced;  // -1: none counted
    } cases[] = {
        {"/small", {}, true, 10, 10},
        {"/large", {}, true, static_cast<std::int64_t>(large.size()), static_cast<std::int64_t>(large.size())},
        {"/empty", {}, true, 0, 0},
        {"/missing", {}, false, 8, -1},  // an error page is not the file
        {"/cut", {}, false, 1000, 5000},
        {"/large", ExpectedDigest::fromManifest(test::md5Hex("another body"), ""), false,
         static_cast<std::int64_t>(large.size()), static_cast<std::int64_t>(large.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Counters and flag are new for each case but shared by its two attempts. The flag
        // remembers that the length of this path has been counted. For /cut the arrived bytes go
        // from 1000 to 2000, while the announced bytes stay at 5000 for one path and the received
        // bytes at 0.
        TransferCounters counters;
        std::atomic<bool> announced{false};
        for (int attempt = 0; attempt < 2; ++attempt) {
            BodyFuture handle = startFileRequest(server.url(c.path), 600000, {}, (dir / "f.part").string(), c.expected,
                                                 TransferReport{&counters, &announced});
            EXPECT_EQ(take(handle).hasBody(), c.kept);
            // The second attempt of the same path adds its bytes, never its length.
            EXPECT_EQ(counters.arrivedBytes.load(), c.arrived * (attempt + 1));
            EXPECT_EQ(counters.receivedBytes(), c.kept ? c.arrived * (attempt + 1) : 0);
            // Counting paths apart from bytes keeps an announced length of zero visible: /empty
            // adds one path and no bytes, /missing adds neither.
            EXPECT_EQ(counters.announcedPaths.load(), c.announced < 0 ? 0 : 1);
            EXPECT_EQ(counters.announcedBytes.load(), c.announced < 0 ? 0 : c.announced);
        }
    }
}

TEST(BodyDigest, Sha256IsCheckedWithTheMd5) {
    const std::string body = "abc";
    const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const struct {
        std::string sha256;
        bool matches;
    } cases[] = {{sha256, true},
                 {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true},
                 {std::string(64, '0'), false},
                 {"ba7816", true} /* not 64 hex digits: absent */};
    // The MD5 is right in all four cases, so the outcome depends on the SHA-256 alone. Feeding "a"
    // and then "bc" shows that the split into pieces does not matter.
    for (const auto& c : cases) {
        const ExpectedDigest expected = ExpectedDigest::fromManifest(test::md5Hex(body), c.sha256);
        BodyDigest digest(expected);
        digest.update("a", 1);
        digest.update("bc", 2);
        EXPECT_EQ(digest.finishAndMatch(), c.matches) << c.sha256;
    }
}

// A large body's hashes go on on threads of their own past the first MiBs
// (the MD5 alone when no SHA-256 is listed): the digest is the same whatever
// the pieces, a wrong one is still found, and a digest dropped before its end
// ends its threads.
TEST(BodyDigest, LargeBodiesAcrossTheHandOver) {
    // The sizes lie on and around a boundary: exactly 4 MiB, which is 256 full pieces, one byte
    // more, which adds a piece of a single byte, an odd size in pieces that never line up with it,
    // and 9 MiB in three very large pieces.
    const struct {
        std::size_t size;
        std::size_t piece;
    } cases[] = {{4u << 20, 16384}, {(4u << 20) + 1, 16384}, {(21u << 20) + 12345, 16381}, {9u << 20, 3u << 20}};
    for (const auto& c : cases) {
        const std::string body = test::randomBytes(c.size, static_cast<std::uint32_t>(c.size));
        for (const bool listsSha256 : {true, false}) {
            for (const bool right : {true, false}) {
                std::string md5 = test::md5Hex(body);
                std::string sha256 = listsSha256 ? test::sha256Hex(body) : std::string();
                // Only one digest is spoilt. When a SHA-256 is listed the MD5 stays right, so the
                // mismatch must be found by the SHA-256; otherwise it must be found by the MD5.
                std::string& spoilt = listsSha256 ? sha256 : md5;
                // Picks a digit that is sure to differ from the one there and is still valid hex.
                // Any other character would make the digest uncheckable instead of wrong.
                if (!right) spoilt[10] = spoilt[10] == '0' ? '1' : '0';
                const ExpectedDigest expected = ExpectedDigest::fromManifest(md5, sha256);
                BodyDigest digest(expected);
                for (std::size_t at = 0; at < body.size(); at += c.piece)
                    digest.update(body.data() + at, std::min(c.piece, body.size() - at));
                EXPECT_EQ(digest.finishAndMatch(), right)
                    << c.size << " in pieces of " << c.piece << ", sha256 " << listsSha256;
                // After a mismatch no MD5 is reported, so a caller cannot take the digest of a
                // refused body for a confirmed one.
                EXPECT_EQ(digest.md5().empty(), !right);
                if (right) {
                    EXPECT_EQ(digest.md5(), md5);
                }
            }
        }
        const ExpectedDigest expected = ExpectedDigest::fromManifest(test::md5Hex(body), test::sha256Hex(body));
        // Never finished on purpose: its destructor runs while the hashing threads may still have
        // work, and it has to end them without hanging.
        BodyDigest dropped(expected);
        dropped.update(body.data(), body.size());
    }
}

// More large bodies at once than the machine has cores: the first ones hand
// their MD5 over too, the later ones keep it on the thread that feeds them
// (their SHA-256 still goes over), and every digest is still right or wrong
// as its body is.
TEST(BodyDigest, MoreLargeBodiesAtOnceThanCores) {
    const std::string body = test::randomBytes((5u << 20) + 777, 5);
    // On 8 cores this makes 18 digests. The standard allows hardware_concurrency to return 0 when
    // the number is unknown, and the added 2 keeps the test from running empty.
    const std::size_t count = 2 * std::thread::hardware_concurrency() + 2;
    std::vector<ExpectedDigest> expected;
    for (std::size_t i = 0; i < count; ++i) {
        std::string md5 = test::md5Hex(body);
        // Every third digest has no SHA-256, and every fourth has a wrong MD5. The two cycles
        // overlap, so number 1 has a wrong MD5 beside a right SHA-256, while number 5 has a wrong
        // MD5 and nothing else.
        std::string sha256 = i % 3 == 2 ? std::string() : test::sha256Hex(body);
        if (i % 4 == 1) md5[0] = md5[0] == '0' ? '1' : '0';
        expected.push_back(ExpectedDigest::fromManifest(md5, sha256));
    }
    // Held by pointer, so a growing vector never moves a digest.
    std::vector<std::unique_ptr<BodyDigest>> digests;
    for (const ExpectedDigest& each : expected) digests.push_back(std::make_unique<BodyDigest>(each));
    // One piece goes to all digests before the next piece follows, which keeps them all in
    // progress together. Feeding them one after another would leave only one large body active at
    // a time.
    for (std::size_t at = 0; at < body.size(); at += 16384)
        for (auto& digest : digests) digest->update(body.data() + at, std::min<std::size_t>(16384, body.size() - at));
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(digests[i]->finishAndMatch(), i % 4 != 1) << i;
}

TEST(HttpRequestSpool, FailedLargeTransferLeavesNoSpoolFile) {
    LoopbackServer server;
    test::TempDir dir;
    Reply cut{200, std::string(SpoolThreshold * 2, 'z')};
    // The cut comes after the threshold has been passed, when the body has already outgrown memory
    // and gone to the spool file. An earlier cut would have left nothing to clean up. The 404 page
    // is larger than the threshold as well, so its size alone must not leave a file behind.
    cut.cutAfter = SpoolThreshold + 4096;
    server.reply("/cut", cut);
    server.reply("/missing", Reply{404, std::string(SpoolThreshold + 10, 'e')});
    for (const char* path : {"/cut", "/missing"}) {
        const std::string spool = (dir / "f.part").string();
        BodyFuture handle = startFileRequest(server.url(path), 600000, {}, spool);
        EXPECT_FALSE(take(handle).hasBody()) << path;
        EXPECT_FALSE(std::filesystem::exists(spool)) << path;
    }
}

TEST(HttpRequestSpool, ALinkAtTheSpoolNameIsReplacedNotFollowed) {
    LoopbackServer server;
    test::TempDir dir;
    // One byte over the threshold is enough to send the body to disk, which is the only way it
    // could reach the linked file during the request.
    const std::string large(SpoolThreshold + 1, 'L');
    server.reply("/large", Reply{200, large});
    test::writeFile(dir / "outside.txt", "precious");
    std::filesystem::create_symlink(dir / "outside.txt", dir / "f.part");
    BodyFuture handle = startFileRequest(server.url("/large"), 600000, {}, (dir / "f.part").string());
    BodyResult result = take(handle);
    EXPECT_TRUE(result.hasBody());
    EXPECT_EQ(test::readFile(dir / "outside.txt"), "precious");
}

}  // namespace
}  // namespace corvane
