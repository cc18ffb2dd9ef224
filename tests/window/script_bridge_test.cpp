// The script bridge through the real window: evaluation results, the page's
// window.external.invoke, posted calls and the loop step.
#include <gtk/gtk.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "window_harness.h"

namespace corvane::test {
namespace {

using ScriptBridgeTest = WindowTest;

// Each script runs as the body of a wrapper function, and the expected number is what
// evaluateScript returns: 0 when the body ran to its end, -1 for an exception or for text that
// does not parse once wrapped.
TEST_F(ScriptBridgeTest, EvaluationReportsSuccessAndEveryKindOfFailure) {
    struct Case {
        const char* script;
        int expected;
    };
    const Case cases[] = {
        {"document.body.setAttribute('data-seen', 'yes');", 0},
        {"", 0},
        {"return 5;", 0},                            // runs as a function body
        {"var localOnly = 1;", 0},                   // stays inside the wrapper
        {"throw new Error('boom');", -1},            // an exception
        {"throw 'plain text';", -1},                 // a thrown non-error
        {"this is not script", -1},                  // a syntax error
        {"}", -1},                                   // breaks the wrapper
        {"document.body.title = 'x' // note", -1},   // comments out the wrapper's end
        {"document.body.title = 'x' // note\n", 0},  // a line break ends the comment
        {"undefinedFunction();", -1},                // a reference error
    };
    // The cases share one page, so what an earlier script changed is still there for the later
    // ones and for the checks after the loop.
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, evaluateScript(window_, c.script)) << c.script;
    }
    EXPECT_EQ("yes", pageValue(window_, "document.body.getAttribute('data-seen')"));
    // A var in a function body is local to it, so the page has no such global, and typeof gives
    // the text "undefined" instead of throwing.
    EXPECT_EQ("undefined", pageValue(window_, "typeof localOnly"));
}

TEST_F(ScriptBridgeTest, EvaluationSeesTheDocumentRightAfterCreation) {
    EXPECT_EQ("about:blank", pageValue(window_, "location.href"));
    EXPECT_EQ("0", pageValue(window_, "document.body.childNodes.length"));
    EXPECT_EQ("CSS1Compat", pageValue(window_, "document.compatMode"));
}

TEST_F(ScriptBridgeTest, InvokeFollowsTheArgumentRules) {
    struct Case {
        const char* call;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"window.external.invoke('reset')", {"reset"}},
        {"window.external.invoke('')", {""}},
        {"window.external.invoke('caf\\u00e9 \\u2713')", {"caf\xC3\xA9 \xE2\x9C\x93"}},  // UTF-8
        {"window.external.invoke(5)", {}},
        {"window.external.invoke()", {}},
        {"window.external.invoke('a', 'b')", {}},
        {"window.external.invoke(null)", {}},
        {"window.external.invoke(new String('boxed'))", {}},
        {"window.external.invoke({toString: function(){ return 'object'; }})", {}},
        {"window.external.invoke('first'); window.external.invoke('second')", {"first", "second"}},
    };
    for (const Case& c : cases) {
        // SetUp empties the list once per test, so without this the texts of one case would be
        // counted in the next.
        invokedTexts().clear();
        // The result is 0 even where the arguments are refused: such a call is ignored and raises
        // no exception in the page.
        EXPECT_EQ(0, evaluateScript(window_, c.call)) << c.call;
        // The handler ran inside the evaluation, before it returned.
        EXPECT_EQ(c.expected, invokedTexts()) << c.call;
    }
}

TEST_F(ScriptBridgeTest, OnlyTheExactNameInvokeIsResolved) {
    invokedTexts().clear();
    // With this spelling the member is undefined, and calling undefined throws, hence -1 instead
    // of a silently ignored call.
    EXPECT_EQ(-1, evaluateScript(window_, "window.external.Invoke('reset');"));
    EXPECT_EQ(-1, evaluateScript(window_, "window.external.INVOKE('reset');"));
    // This must come before pageValue, which empties the list and then records its own reply in
    // it.
    EXPECT_TRUE(invokedTexts().empty());
    EXPECT_EQ("undefined", pageValue(window_, "typeof window.external.Invoke"));
    // The page cannot replace the object or its member.
    EXPECT_EQ(0, evaluateScript(window_,
                                "try { window.external = {}; } catch (e) {}"
                                "try { window.external.invoke = null; } catch (e) {}"));
    // The reply itself travels through window.external.invoke, so this also shows that the member
    // can still be called.
    EXPECT_EQ("function", pageValue(window_, "typeof window.external.invoke"));
}

TEST_F(ScriptBridgeTest, InvokeWithoutAHandlerDoesNothing) {
    // The handler is changed on the record after the window was created, so the bridge has to use
    // the one set at the time of the call.
    window_.invokeHandler = nullptr;
    EXPECT_EQ(0, evaluateScript(window_, "window.external.invoke('reset');"));
    // pageValue depends on a recording handler; with none set it would find no reply.
    window_.invokeHandler = recordInvoke;
    EXPECT_EQ("back", pageValue(window_, "'back'"));
}

TEST_F(ScriptBridgeTest, InvokeFromAPageTimerRunsInsideAPumpStep) {
    invokedTexts().clear();
    EXPECT_EQ(0, evaluateScript(window_, "setTimeout(function(){ window.external.invoke('later'); }, 10);"));
    // The evaluation only sets the timer and returns; the callback has to wait for the main
    // context to run again.
    EXPECT_TRUE(invokedTexts().empty());
    EXPECT_EQ(0, pumpMessage(window_));
    EXPECT_EQ(std::vector<std::string>{"later"}, invokedTexts());
}

// One list for the whole process, which the fixture does not reset: a test that reads it clears it
// first. It has no lock, because the posting threads only hand recordCall over and do not touch
// the list.
std::vector<int>& ranCalls() {
    static std::vector<int> calls;
    return calls;
}
void recordCall(BrowserWindow&, void* argument) {
    ranCalls().push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(argument)));
}
// Packs a number into the pointer argument itself, so there is nothing to free and nothing may
// dereference it; recordCall turns it back, so ticket(7) is recorded as 7.
void* ticket(int value) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(value)); }

TEST_F(ScriptBridgeTest, PostedCallsFromManyThreadsRunInPostingOrderOnePerStep) {
    ranCalls().clear();
    constexpr int Threads = 4;
    constexpr int PostsEach = 50;
    std::mutex order;
    int nextTicket = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < Threads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < PostsEach; ++i) {
                // The ticket is taken and posted under one lock: ticket order is
                // posting order.
                std::lock_guard<std::mutex> guard(order);
                postToUi(window_, recordCall, ticket(nextTicket++));
            }
        });
    }
    // The threads use order and nextTicket by reference, so they must end before those go out of
    // scope. Joining first also means that every call is pending before the first step.
    for (std::thread& poster : posters) poster.join();
    // 4 threads with 50 posts each make 200 steps: one entry after step 0, 200 entries after step
    // 199.
    for (int step = 0; step < Threads * PostsEach; ++step) {
        ASSERT_EQ(0, pumpMessage(window_));
        ASSERT_EQ(static_cast<std::size_t>(step + 1), ranCalls().size()) << "one call per step";
    }
    // Ticket i at index i shows that no call was lost, repeated or overtaken by another.
    for (int i = 0; i < Threads * PostsEach; ++i) ASSERT_EQ(i, ranCalls()[i]);
}

TEST_F(ScriptBridgeTest, PumpWaitsForACallPostedLater) {
    ranCalls().clear();
    std::thread poster([this] {
        g_usleep(50000);
        postToUi(window_, recordCall, ticket(7));
    });
    // Nothing has been posted yet if the step starts within the thread's 50 ms sleep, so it has to
    // block until the call arrives rather than return empty-handed.
    EXPECT_EQ(0, pumpMessage(window_));
    poster.join();
    EXPECT_EQ(std::vector<int>{7}, ranCalls());
}

TEST_F(ScriptBridgeTest, PostedCallsNeverRunInsideAnEvaluation) {
    ranCalls().clear();
    postToUi(window_, recordCall, ticket(1));
    postToUi(window_, recordCall, ticket(2));
    EXPECT_EQ(0, evaluateScript(window_, "document.title = 'busy';"));
    EXPECT_EQ(0, evaluateScript(window_, "window.external.invoke('during');"));
    // Both calls were pending during the two evaluations, and the second even called back into the
    // handler; still, only a pump step may run them, one at a time.
    EXPECT_TRUE(ranCalls().empty());
    EXPECT_EQ(0, pumpMessage(window_));
    EXPECT_EQ(std::vector<int>{1}, ranCalls());
    EXPECT_EQ(0, pumpMessage(window_));
    EXPECT_EQ((std::vector<int>{1, 2}), ranCalls());
}

void evaluateFromCall(BrowserWindow& window, void*) {
    // Stores the evaluation's result, not a ticket: a single 0 in the list means that the call ran
    // once and its script succeeded.
    ranCalls().push_back(evaluateScript(window, "window.external.invoke('from a call');"));
}

TEST_F(ScriptBridgeTest, APostedCallMayEvaluateScript) {
    ranCalls().clear();
    invokedTexts().clear();
    postToUi(window_, evaluateFromCall, nullptr);
    EXPECT_EQ(0, pumpMessage(window_));
    EXPECT_EQ(std::vector<int>{0}, ranCalls());
    EXPECT_EQ(std::vector<std::string>{"from a call"}, invokedTexts());
}

TEST_F(ScriptBridgeTest, QuitIsReportedOnceAfterTheCallsPostedBeforeIt) {
    ranCalls().clear();
    postToUi(window_, recordCall, ticket(1));
    postQuitMessage(window_);
    // The call was posted before the quit, so the first step runs it and returns 0; the quit is
    // left for the second step.
    EXPECT_EQ(0, pumpMessage(window_));
    EXPECT_EQ(-1, pumpMessage(window_));
    // Only once: the next step waits for the next message.
    postToUi(window_, recordCall, ticket(2));
    EXPECT_EQ(0, pumpMessage(window_));
    EXPECT_EQ((std::vector<int>{1, 2}), ranCalls());
    // Each quit counts: two quits, two steps with -1.
    postQuitMessage(window_);
    postQuitMessage(window_);
    EXPECT_EQ(-1, pumpMessage(window_));
    EXPECT_EQ(-1, pumpMessage(window_));
    // The window is still there: "exit" does not close it.
    EXPECT_NE(nullptr, window_.site);
    EXPECT_EQ("alive", pageValue(window_, "'alive'"));
}

TEST_F(ScriptBridgeTest, QuitPostedFromAnotherThreadWakesThePump) {
    std::thread poster([this] {
        g_usleep(50000);
        postQuitMessage(window_);
    });
    EXPECT_EQ(-1, pumpMessage(window_));
    poster.join();
}

TEST_F(ScriptBridgeTest, ClosingTheWindowPostsOneQuitAndDropsLaterCalls) {
    ranCalls().clear();
    gtk_window_close(GTK_WINDOW(window_.handle));  // as the window manager's close does
    EXPECT_EQ(-1, pumpMessage(window_));
    // destroyWindow in TearDown goes by the handle, so the record must not keep a pointer to a
    // window that is gone.
    EXPECT_EQ(nullptr, window_.site);
    EXPECT_EQ(nullptr, window_.handle);
    // Calls posted after the window is gone never run; a quit still arrives.
    postToUi(window_, recordCall, ticket(1));
    postQuitMessage(window_);
    EXPECT_EQ(-1, pumpMessage(window_));
    EXPECT_TRUE(ranCalls().empty());
    // Nothing can arrive any more: a further step reports a quit at once
    // instead of waiting for ever.
    EXPECT_EQ(-1, pumpMessage(window_));
    EXPECT_EQ(-1, evaluateScript(window_, "1;"));
    restyleAndHideWindow(window_);  // harmless without a window
    showBrowserWindow(window_);
}

TEST_F(ScriptBridgeTest, CallsPendingWhenTheWindowIsDestroyedNeverRun) {
    ranCalls().clear();
    postToUi(window_, recordCall, ticket(1));
    postToUi(window_, recordCall, ticket(2));
    gtk_widget_destroy(static_cast<GtkWidget*>(window_.handle));
    // The two calls were posted before the quit that the destruction causes, yet the first step
    // already returns -1: they are dropped, not run first.
    EXPECT_EQ(-1, pumpMessage(window_));
    EXPECT_TRUE(ranCalls().empty());
}

void closeFromCall(BrowserWindow& window, void*) { gtk_window_close(GTK_WINDOW(window.handle)); }

TEST_F(ScriptBridgeTest, ACloseDuringAnEvaluationEndsItAsFailed) {
    // The close is handled while the evaluation waits for the page's answer.
    postToUi(window_, closeFromCall, nullptr);
    // The step returns 0 and not -1, because the call only asks for the close; the window is still
    // there when the evaluation starts.
    ASSERT_EQ(0, pumpMessage(window_));
    // The script has no error of its own and would give 0. Its 300 ms of work delay the answer, so
    // that the close is handled first.
    EXPECT_EQ(-1, evaluateScript(window_, "var until = Date.now() + 300; while (Date.now() < until) {}"));
    EXPECT_EQ(nullptr, window_.site);
    // The quit posted by the close is not used up by the failed evaluation; the next step still
    // reports it.
    EXPECT_EQ(-1, pumpMessage(window_));
}

}  // namespace
}  // namespace corvane::test
