// Window messages through events: which events a message raises, the main
// window's window-0 handlers, answers through the library's window
// procedure, the final destroy message, and the message loop's idle calls.
#include "KErr.h"
#include "KMem.h"
#include "KPlatWindow.h"
#include "KWnd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises window dispatch through a shared record: handlers append to g_seen, and the ordering
// tests compare that list with the sequence they expect. Some tests dispatch to made-up window
// numbers, others create windows and send messages to them, and the last runs the message loop
// with an idle callback and a second thread. The fixture empties the record before a test and
// cleans up the library's state after it. The comma expression runs KMemInitialize during static
// initialisation, before a test body can call the library.
const bool kHeapStarted = (KMemInitialize(), true);

std::vector<std::string> g_seen;

// Handler<N> records "N:message" and answers with N when N is odd.
template <int N>
int Handler(void *data) {
  auto *m = static_cast<KWNDMSG *>(data);
  g_seen.push_back(std::to_string(N) + ":" + std::to_string(m->message));
  if (N % 2) {
    m->handled = 1;
    m->result = N;
  }
  // Zero lets the handlers after this one run, which the two-entry sequences below depend on.
  return 0;
}

class Windows : public testing::Test {
 protected:
  void SetUp() override { g_seen.clear(); }
  // Cleanup sits here because a failed ASSERT leaves the test body early, while gtest still runs
  // TearDown. Some tests also end with handlers registered.
  void TearDown() override {
    KWndDestroyAll();
    KWndSetMainWindow(0);
    KEvtDestroyAll();
  }
};

using Seen = std::vector<std::string>;

}  // namespace

TEST_F(Windows, EachMessageRaisesItsEvents) {
  // The command row packs two values into wParam: 0x00010005 has 5 in its low word, expected as
  // the code, and 1 in its high word, expected as notifyCode. The other rows that raise a second
  // event expect notifyCode 0.
  struct Case {
    uint32_t message;
    uintptr_t wParam;
    uint32_t type;    // the second event besides the message itself (0: none)
    uint32_t code;
    uint32_t notify;
  } cases[] = {
      {KWND_WM_COMMAND, 0x00010005, KWND_COMMAND, 5, 1},
      {KWND_WM_SYSCOMMAND, KWND_SC_CLOSE, KWND_SYSCOMMAND, KWND_SC_CLOSE, 0},
      {KWND_WM_KEYDOWN, 'Q', KWND_KEYDOWN, 'Q', 0},
      {KWND_WM_KEYUP, 'Q', KWND_KEYUP, 'Q', 0},
      {KWND_WM_CHAR, 'q', 0, 0, 0},
  };
  // Static so that the lambda can write to it without a capture; only a captureless lambda
  // converts to the plain function pointer that registration takes.
  static KWNDMSG last;
  auto record = [](void *data) {
    last = *static_cast<KWNDMSG *>(data);
    g_seen.push_back("second");
    return 0;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    g_seen.clear();
    // No window is created for this number: handlers are found by its value alone.
    const uintptr_t w = 0x2000;
    ASSERT_TRUE(KWndRegisterHandler(KWND_MESSAGE, w, c.message, Handler<2>));
    // Registers the recorder under all four types, so an event of the wrong type would show as an
    // extra "second". In the command row all four wait on code 5 and only one may fire; in the
    // character row none may.
    for (uint32_t type : {KWND_COMMAND, KWND_SYSCOMMAND, KWND_KEYDOWN, KWND_KEYUP})
      ASSERT_TRUE(KWndRegisterHandler(type, w, type == c.type ? c.code : 5, +record));
    ASSERT_EQ(KWndDispatch(w, c.message, c.wParam, 77, nullptr, nullptr), 1);
    Seen expected{"2:" + std::to_string(c.message)};
    if (c.type) expected.push_back("second");
    EXPECT_EQ(g_seen, expected);
    if (c.type) {
      EXPECT_EQ(last.window, w);
      EXPECT_EQ(last.wParam, c.wParam);
      EXPECT_EQ(last.lParam, 77);
      EXPECT_EQ(last.notifyCode, c.notify);
    }
    KWndDestroyAll();
  }
}

TEST_F(Windows, WindowZeroHandlersSeeTheMainWindowAfterItsOwn) {
  uintptr_t mainWindow = KWndCreateWindow("main", 640, 480);
  uintptr_t other = KWndCreateWindow("other", 10, 10);
  ASSERT_NE(mainWindow, 0u);
  ASSERT_TRUE(KWndSetMainWindow(mainWindow));
  // Registered before the main window's own handler but expected after it, so the order comes from
  // the window and not from the time of registration.
  ASSERT_TRUE(KWndRegisterMessageHandler(0, KWND_WM_CLOSE, Handler<1>));
  ASSERT_TRUE(KWndRegisterMessageHandler(mainWindow, KWND_WM_CLOSE, Handler<2>));
  ASSERT_TRUE(KWndRegisterMessageHandler(other, KWND_WM_CLOSE, Handler<4>));

  // Answered by the window-0 handler: the window stays.
  EXPECT_EQ(KWndSendMessage(mainWindow, KWND_WM_CLOSE, 0, 0), 1);
  EXPECT_EQ(g_seen, (Seen{"2:16", "1:16"}));
  g_seen.clear();
  // Not answered: the platform's default destroys the other window.
  EXPECT_EQ(KWndSendMessage(other, KWND_WM_CLOSE, 0, 0), 0);
  // The window-0 handler would have added "1:16" here; its absence shows that it serves the main
  // window only.
  EXPECT_EQ(g_seen, (Seen{"4:16"}));
  EXPECT_EQ(KPlatIsWindow(other), 0);
  // Its handlers went with its last message.
  EXPECT_EQ(KEvtDispatch(KWND_MESSAGE, static_cast<uint32_t>(other), KWND_WM_CLOSE, nullptr), 0);
  // Succeeds only if the answered close really left the main window alive.
  EXPECT_TRUE(KWndDestroyWindow(mainWindow));
}

TEST_F(Windows, DestroyingTheMainWindowClearsItAndTheClientRectangle) {
  uintptr_t w = KWndCreateWindow("main", 640, 480);
  KWNDRECT rect{};
  EXPECT_FALSE(KWndGetClientRect(&rect));  // no main window yet
  KWndSetMainWindow(w);
  ASSERT_TRUE(KWndGetClientRect(&rect));
  EXPECT_EQ(rect.right, 640);
  EXPECT_EQ(rect.bottom, 480);
  // A rectangle set by hand replaces the window's own: left becomes 1 instead of 0, and right 300
  // instead of 640.
  KWNDRECT custom{1, 2, 300, 200};
  ASSERT_TRUE(KWndSetClientRect(&custom));
  ASSERT_TRUE(KWndGetClientRect(&rect));
  EXPECT_EQ(rect.left, 1);
  EXPECT_EQ(rect.right, 300);

  ASSERT_TRUE(KWndRegisterMessageHandler(0, KWND_WM_NCDESTROY, Handler<2>));
  ASSERT_TRUE(KWndDestroyWindow(w));
  EXPECT_EQ(g_seen, (Seen{"2:130"}));  // window-0 handlers see the last message too
  EXPECT_EQ(KWndGetMainWindow(), 0u);
  EXPECT_FALSE(KWndGetClientRect(&rect));
}

TEST_F(Windows, PushAndPopSaveEveryTypeOfAWindowsHandlers) {
  const uintptr_t w = 0x3000;
  ASSERT_TRUE(KWndRegisterMessageHandler(w, KWND_WM_USER, Handler<2>));
  ASSERT_TRUE(KWndRegisterCommandHandler(w, 9, Handler<4>));
  ASSERT_TRUE(KWndPushHandlers(w));
  // The null handler removes Handler<4> without naming it, so the command dispatched below leaves
  // no trace until the pop.
  ASSERT_TRUE(KWndUnregisterCommandHandler(w, 9, nullptr));
  ASSERT_TRUE(KWndRegisterMessageHandler(w, KWND_WM_USER, Handler<6>));
  KWndDispatch(w, KWND_WM_USER, 0, 0, nullptr, nullptr);
  KWndDispatch(w, KWND_WM_COMMAND, 9, 0, nullptr, nullptr);
  // The newest handler runs first, so 6 comes before 2. After the pop, 6 is gone and the command
  // handler 4 is back, which shows that one push covers both event types.
  EXPECT_EQ(g_seen, (Seen{"6:1024", "2:1024"}));
  ASSERT_TRUE(KWndPopHandlers(w));
  g_seen.clear();
  KWndDispatch(w, KWND_WM_USER, 0, 0, nullptr, nullptr);
  KWndDispatch(w, KWND_WM_COMMAND, 9, 0, nullptr, nullptr);
  EXPECT_EQ(g_seen, (Seen{"2:1024", "4:273"}));
  // A handler may stop the rest.
  ASSERT_TRUE(KWndRegisterMessageHandler(w, KWND_WM_USER, [](void *m) {
    g_seen.push_back("break");
    return KWndBreak(static_cast<KWNDMSG *>(m));
  }));
  g_seen.clear();
  // Starts at a value the dispatch would not produce, so the 0 checked below must have been
  // written by the call.
  int32_t handled = 5;
  KWndDispatch(w, KWND_WM_USER, 0, 0, &handled, nullptr);
  EXPECT_EQ(g_seen, (Seen{"break"}));
  EXPECT_EQ(handled, 0);
}

TEST_F(Windows, BadArguments) {
  struct Case {
    const char *what;
    int result;
  } cases[] = {
      {"null handler", KWndRegisterKeyDownHandler(1, 'A', nullptr)},
      {"unknown type", KWndRegisterHandler(KEVT_TYPE('K', 'M', 'S', 'Z'), 1, 1, Handler<1>)},
#if UINTPTR_MAX > 0xFFFFFFFFu  // a 32-bit handle cannot be wider
      {"handle beyond 32 bits", KWndRegisterHandler(KWND_MESSAGE, uintptr_t{1} << 40, 1, Handler<1>)},
#endif
      {"null rectangle", KWndSetClientRect(nullptr)},
      {"null out rectangle", KWndGetClientRect(nullptr)},
  };
  for (const Case &c : cases) {
    KErrSetLastError(0);
    EXPECT_EQ(c.result, 0) << c.what;
  }
  // Cleared so that the 87 below can only come from the KWndGetWindowProc call between them.
  KErrSetLastError(0);
  EXPECT_EQ(KWndGetWindowProc(1), nullptr);
  EXPECT_EQ(KErrGetLastError(), 87u);
  EXPECT_NE(KWndGetWindowProc(0), nullptr);
}

namespace {

std::vector<uint32_t> g_idle;
uintptr_t g_loopWindow;
// Global so that the test can join the thread which Idle starts from inside the loop.
std::thread g_poster;

// The counter is stored first, so the size tells which call this is. Call 1 gets 0 and returns 1
// to be called again; call 2 gets 1, starts the poster and returns 0 to wait; call 3 comes after
// the posted message with the counter back at 0 and posts the quit.
int Idle(uint32_t counter) {
  g_idle.push_back(counter);
  if (g_idle.size() == 2) {
    // Nothing is waiting: the loop must block until this arrives.
    g_poster = std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      KWndPostMessage(g_loopWindow, KWND_WM_USER, 0, 0);
    });
    return 0;
  }
  if (g_idle.size() == 3) KWndPostQuitMessage(7);
  return 1;
}

}  // namespace

TEST_F(Windows, TheMessageLoopCallsIdleUntilItSaysWaitAndStartsAgainAfterAMessage) {
  // Idle picks its step by the size of this list, so it has to start empty.
  g_idle.clear();
  g_loopWindow = KWndCreateWindow("loop", 10, 10);
  ASSERT_TRUE(KWndRegisterMessageHandler(g_loopWindow, KWND_WM_USER, Handler<2>));
  ASSERT_TRUE(KWndRegisterMessageHandler(g_loopWindow, KWND_WM_CHAR, Handler<4>));
  // A key-down waiting before the loop starts: translated into a character.
  ASSERT_TRUE(KWndPostMessage(g_loopWindow, KWND_WM_KEYDOWN, 'A', 0));
  EXPECT_EQ(KWndRunMessageLoop(Idle, 0), 7u);
  // The thread must be joined: destroying a std::thread that is still joinable ends the program.
  g_poster.join();
  EXPECT_EQ(g_idle, (std::vector<uint32_t>{0, 1, 0}));
  // 258 is the character made from the key-down, and 1024 the message from the poster thread.
  EXPECT_EQ(g_seen, (Seen{"4:258", "2:1024"}));
  KWndDestroyWindow(g_loopWindow);
}
