// Error codes, texts, the debugger line and the report of the error display.
#include "KErr.h"
#include "KErrInternal.h"
#include "KOpt.h"
#include "KPlatBase.h"
#include "KPlatMsgBox.h"
#include "KilnTestSupport.h"

#include <gtest/gtest.h>
#include "KilnTestRegex.h"

#include <cstdlib>

#include <string>
#include <thread>
#include <vector>

namespace {

// Every message box of this suite goes to standard error and is answered OK
// (keep running for a recoverable error, terminate for any other); the
// display writes no log files here.
int PrintingBox(void *, void *, const char *text, const char *, uint32_t) {
  fprintf(stderr, "%s", text);
  return KPLAT_IDOK;
}

// GoogleTest runs an environment's SetUp once before the first test, so the hook and the option
// hold for the whole program. Nothing here undoes them.
struct QuietDisplays : testing::Environment {
  void SetUp() override {
    KPlatSetMessageBoxHook(PrintingBox, nullptr);
    uint32_t on = 1;
    KOptSet(KOPT_NO_ERROR_FILES, &on, 4);
  }
};
// The initializer registers the environment before main runs. GoogleTest takes ownership of the
// object and deletes it, so nothing here may free it.
testing::Environment *const g_quietDisplays = testing::AddGlobalTestEnvironment(new QuietDisplays);

// Collects everything sent to the debugger output while it lives.
struct DebugCapture {
  std::string text;
  // The sink gets this object's address as its context, so the object must stay in place while it
  // is installed. The destructor clears the sink instead of restoring an earlier one, so two
  // captures must not be nested.
  DebugCapture() { KPlatSetDebugOutputSink(&DebugCapture::Sink, this); }
  ~DebugCapture() { KPlatSetDebugOutputSink(nullptr, nullptr); }
  static void Sink(void *self, const char *line) { static_cast<DebugCapture *>(self)->text += line; }
};

// Holds its own copies of the texts, so a test can check them after the display has returned.
struct HandlerSeen {
  uint32_t code;
  std::string errorText, location, extra;
  int32_t line;
};
std::vector<HandlerSeen> g_seen;
// What RecordingHandler answers: 1 lets the questioning go on to older handlers and the message
// box, 0 ends it there.
int g_handlerResult = 1;

int RecordingHandler(uint32_t code, const char *errorText, const char *location, int32_t line, const char *extra) {
  // A std::string cannot be built from a null pointer, so a missing location is stored as a marker
  // text.
  g_seen.push_back({code, errorText, location ? location : "(null)", extra, line});
  return g_handlerResult;
}

// Runs a recoverable display and returns the box's text.
std::string DisplayRecoverable(uint32_t code, const char *location, int32_t line, const char *extra) {
  testing::internal::CaptureStderr();
  // The last two arguments mark the error as recoverable and give the exit code, which is not used
  // here because the box is answered OK. A result of 1 means the program keeps running.
  EXPECT_EQ(KErrDisplay(code, location, line, extra, 1, 3), 1);
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(ErrCodes, NamesAndLastError) {
  EXPECT_STREQ(KErrCodeName(KERR_NOT_ARCHIVE), "Not Archive");
  EXPECT_STREQ(KErrCodeName(KERR_FATAL_CONDITION), "Fatal Condition");
  // A code without a name gives an empty string, not null, whether it is one of the library's
  // constants or an arbitrary number.
  EXPECT_STREQ(KErrCodeName(KERR_MEMORY_NOT_INITIALIZED), "");
  EXPECT_STREQ(KErrCodeName(12345), "");
  KErrSetLastError(87);
  // Both getters must see the value, since the library and the platform layer share one last
  // error.
  EXPECT_EQ(KErrGetLastError(), 87u);
  EXPECT_EQ(KPlatGetLastError(), 87u);
  KErrSetLastError(0);
}

TEST(ErrCodes, CodeToText) {
  char buffer[256];
  // A null buffer or a size of zero is refused with result 0, and the null buffer leaves 87, the
  // Windows code for an invalid parameter.
  EXPECT_EQ(KErrCodeToText(87, nullptr, 10), 0);
  EXPECT_EQ(KErrGetLastError(), 87u);
  EXPECT_EQ(KErrCodeToText(87, buffer, 0), 0);
  ASSERT_EQ(KErrCodeToText(87, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "The parameter is incorrect.\r\n");
  // The library's facility has a source whose module carries no table.
  EXPECT_EQ(KErrCodeToText(KERR_NOT_ARCHIVE, buffer, sizeof buffer), 0);
  // The buffer still held the text for 87 before the failed call, so this shows that a failure
  // empties it.
  EXPECT_STREQ(buffer, "");
}

TEST(ErrTexts, ResourcesOverrideTheBuiltInTexts) {
  // Text n is looked up as string resource 0x5100 + n, so text 9 is resource 0x5109. The entry for
  // text 10 is empty and must fall back to the built-in text.
  static const KPLAT_STRING_RESOURCE table[] = {{0x5100 + 9, "Custom OK text"}, {0x5100 + 10, ""}};
  EXPECT_STREQ(KErrText(9), "Press OK to terminate the application.");
  KPlatRegisterStringTable(table, 2);
  EXPECT_STREQ(KErrText(9), "Custom OK text");
  EXPECT_STREQ(KErrText(10), "Do you wish to keep running anyway?\n\tOK:\tKeep running\n\tCancel:\tTerminate application");
  // Takes the table out again, so that the built-in texts return for the checks below and for
  // later tests.
  KPlatRegisterStringTable(nullptr, 0);
  EXPECT_STREQ(KErrText(9), "Press OK to terminate the application.");
  EXPECT_STREQ(KErrText(20), "");
}

// Accepts a length and a name, a nested N...E name, and the .?AU form. In N4Kiln7_SOURCEE, 4 takes
// Kiln, 7 takes _SOURCE and the last E closes the name. Trailing underscores are dropped, as
// _FOUNDPARAM__ shows. Refused are a name without a length, an empty name, and 3ab, whose length
// runs past its two letters.
TEST(ErrTypeNames, DecoratedNamesAreRewritten) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"7HANDLER", "HANDLER (7HANDLER)"},
      {"N4Kiln7_SOURCEE", "Kiln::_SOURCE (N4Kiln7_SOURCEE)"},
      {".?AUHANDLER@@", "HANDLER (.?AUHANDLER@@)"},
      {".?AU_FOUNDPARAM__@@", "_FOUNDPARAM (.?AU_FOUNDPARAM__@@)"},
      {"HANDLER", ""},
      {".?AV@", ""},
      {"3ab", ""},
  };
  for (const Case &c : cases) {
    char out[256];
    int rewritten = KErrRewriteTypeName(c.in, out, sizeof out);
    // The result must be exactly 1 or 0, and a refused name must also leave the output empty.
    EXPECT_EQ(rewritten, c.out[0] != 0) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

TEST(ErrDisplay, DebuggerLineAndReportByLineKind) {
  struct Case {
    const char *location;
    int32_t line;
    const char *debugLine;
    const char *locationLine;
  } cases[] = {
      {"src.cpp", 12, "src.cpp(12) : error 108: ERROR #108 (0x8510006c) Not Archive\n", "File:\tsrc.cpp\nLine:\t12\n"},
      {"src.cpp", 0, "src.cpp : error 108: ERROR #108 (0x8510006c) Not Archive\n", "File:\tsrc.cpp\nLine:\t0\n"},
      {"Func", -1, "Func : error 108: ERROR #108 (0x8510006c) Not Archive\n", "Function:\tFunc\n"},
      {"7HANDLER", -2, "HANDLER (7HANDLER) : error 108: ERROR #108 (0x8510006c) Not Archive\n",
       "Object:\tHANDLER (7HANDLER)\n"},
      {"HKFILE", -3, "HKFILE : error 108: ERROR #108 (0x8510006c) Not Archive\n", "Handle:\tHKFILE\n"},
      {"a.kar", -4, "a.kar : error 108: ERROR #108 (0x8510006c) Not Archive\n", "File:\ta.kar\n"},
      {"ACCESS_VIOLATION", -5, "ACCESS_VIOLATION : error 108: ERROR #108 (0x8510006c) Not Archive\n",
       "Exception:\tACCESS_VIOLATION\n"},
      {"", 0, " : error 108: ERROR #108 (0x8510006c) Not Archive\n", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.location);
    // A new capture for each case, so the text compared below holds one debugger line only.
    DebugCapture capture;
    std::string report = DisplayRecoverable(KERR_NOT_ARCHIVE, c.location, c.line, "details");
    EXPECT_EQ(capture.text, c.debugLine);
    // Searching backwards from position 0 can only match at the start, so this checks how the
    // report begins.
    EXPECT_EQ(report.rfind("This application has encountered a critical error:\n\n"
                           "ERROR #108 (0x8510006c) Not Archive\nProgram:\t", 0), 0u) << report;
    // The case with an empty location has no expected line, and its report must not contain a file
    // entry at all.
    if (c.locationLine) {
      EXPECT_NE(report.find(c.locationLine), std::string::npos) << report;
    } else {
      EXPECT_EQ(report.find("File:"), std::string::npos) << report;
    }
    EXPECT_NE(report.find("\n\ndetails\n\n"), std::string::npos) << report;
  }
}

TEST(ErrDisplay, UnnamedCodeAndAssertionExpression) {
  DebugCapture capture;
  std::string report = DisplayRecoverable(0x85100099u, nullptr, 0, nullptr);
  // The code has no name, so the line ends in the space that would come before it; 0x99 is 153.
  // This check must come before the second display, because the capture keeps adding text.
  EXPECT_EQ(capture.text, " : error 153: ERROR #153 (0x85100099) \n");
  report = DisplayRecoverable(KERR_ASSERTION_FAILURE, "x.cpp", 3, "p != 0");
  // For an assertion failure the extra text is labelled as the expression instead of standing
  // alone.
  EXPECT_NE(report.find("Expr:\tp != 0\n\n"), std::string::npos) << report;
}

TEST(ErrDisplay, HandlersAreAskedNewestFirst) {
  g_seen.clear();
  g_handlerResult = 1;
  ASSERT_TRUE(KErrAddHandler(RecordingHandler));
  // The handler answers 1, so the display goes on to the box. DisplayRecoverable passes the null
  // extra along, and the handler receives it as an empty string.
  DisplayRecoverable(KERR_FILE_CORRUPT, "f.cpp", 7, nullptr);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].code, KERR_FILE_CORRUPT);
  EXPECT_EQ(g_seen[0].errorText, "ERROR #131 (0x85100083) File Corrupt");
  EXPECT_EQ(g_seen[0].location, "f.cpp");
  EXPECT_EQ(g_seen[0].line, 7);
  EXPECT_EQ(g_seen[0].extra, "");
  // A handler that stops the questioning keeps a recoverable error running.
  g_handlerResult = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(KErrDisplay(KERR_FILE_CORRUPT, "f.cpp", 8, "x", 1, 3), 1);
  // Nothing on standard error means the message box was not reached, because PrintingBox would
  // have written the report there.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  KErrRemoveHandler(RecordingHandler);
  g_seen.clear();
  DisplayRecoverable(KERR_FILE_CORRUPT, "f.cpp", 9, nullptr);
  EXPECT_TRUE(g_seen.empty());
}

static int g_olderCalls = 0;
static int OlderHandler(uint32_t, const char *, const char *, int32_t, const char *) {
  ++g_olderCalls;
  return 1;
}
static int StoppingHandler(uint32_t, const char *, const char *, int32_t, const char *) { return 0; }

// StoppingHandler was added last and is asked first. Its 0 keeps both the older handler and the
// box from being reached, so the count stays 0. Once it is removed, the same error reaches
// OlderHandler once and then the box.
TEST(ErrDisplay, NewestHandlerStopsTheQuestioning) {
  g_olderCalls = 0;
  KErrAddHandler(OlderHandler);
  KErrAddHandler(StoppingHandler);
  testing::internal::CaptureStderr();
  EXPECT_EQ(KErrDisplay(KERR_FILE_CORRUPT, "h.cpp", 1, nullptr, 1, 3), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g_olderCalls, 0);
  KErrRemoveHandler(StoppingHandler);
  testing::internal::CaptureStderr();
  EXPECT_EQ(KErrDisplay(KERR_FILE_CORRUPT, "h.cpp", 2, nullptr, 1, 3), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g_olderCalls, 1);
  KErrRemoveHandler(OlderHandler);
}

// A handler's 0 silences the report but does not save an error that is not recoverable: the
// process still ends with exit code 6. The handler is added inside the statement, so it exists
// only in the child process.
TEST(ErrDisplayDeathTest, StoppingHandlerTerminatesWithoutReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        KErrAddHandler(StoppingHandler);
        KErrDisplay(KERR_FILE_CORRUPT, "h.cpp", 3, "quiet", 0, 6);
      },
      testing::ExitedWithCode(6), "^$");
}

int g_selfRemovingCalls = 0;
int SelfRemovingHandler(uint32_t, const char *, const char *, int32_t, const char *) {
  ++g_selfRemovingCalls;
  KErrRemoveHandler(SelfRemovingHandler);
  return 1;
}

// The list of handlers changes while the display is walking through it. The first display asks
// SelfRemovingHandler and then RecordingHandler, the second only RecordingHandler, which gives one
// call and two records.
TEST(ErrDisplay, AHandlerMayRemoveItselfWhileAsked) {
  g_seen.clear();
  g_handlerResult = 1;
  ASSERT_TRUE(KErrAddHandler(RecordingHandler));
  ASSERT_TRUE(KErrAddHandler(SelfRemovingHandler));
  DisplayRecoverable(KERR_FILE_CORRUPT, "f.cpp", 10, nullptr);
  DisplayRecoverable(KERR_FILE_CORRUPT, "f.cpp", 11, nullptr);
  EXPECT_EQ(g_selfRemovingCalls, 1);
  EXPECT_EQ(g_seen.size(), 2u);  // the older handler is still asked each time
  KErrRemoveHandler(RecordingHandler);
}

TEST(ErrDisplay, SuppressionAndRepeatedLocations) {
  KErrSuppress(1);
  // While suppressed, the display returns 0 even for a recoverable error. The switch must be
  // turned off again, or the displays below would be silent too.
  EXPECT_EQ(KErrDisplay(KERR_FILE_CORRUPT, "f", 1, nullptr, 1, 1), 0);
  KErrSuppress(0);

  uint32_t on = 1, off = 0;
  KOptSet(KOPT_DROP_REPEATED_ERRORS, &on, 4);
  // Both displays get the same array and the same line, so the second counts as a repeat.
  static const char location[] = "same.cpp";
  DebugCapture capture;
  testing::internal::CaptureStderr();
  EXPECT_EQ(KErrDisplay(KERR_FILE_CORRUPT, location, 5, nullptr, 0, 1), 1);
  EXPECT_EQ(KErrDisplay(KERR_FILE_CORRUPT, location, 5, nullptr, 0, 1), 1);
  // Ends the capture and drops its text, since this test judges by the debugger line.
  testing::internal::GetCapturedStderr();
  // Switches the option back off for later tests, which share this process.
  KOptSet(KOPT_DROP_REPEATED_ERRORS, &off, 4);
  // One debugger line: the second display returned at once. Option 13 shows
  // no question, so even a fatal error keeps running.
  EXPECT_EQ(capture.text, "same.cpp(5) : error 131: ERROR #131 (0x85100083) File Corrupt\n");
}

// The child's standard error is matched against the pattern. PrintingBox writes the report there,
// so the location, the extra text and the closing question can be checked together with exit code
// 7.
TEST(ErrDisplayDeathTest, NotRecoverableTerminatesWithTheExitCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(KErrDisplay(KERR_FILE_CORRUPT, "g.cpp", 3, "broken sector", 0, 7), testing::ExitedWithCode(7),
              "File:\tg.cpp\nLine:\t3\n\nbroken sector\n\nPress OK to terminate the application.");
}

TEST(ErrDisplayDeathTest, FatalUsesThePendingLocationOfItsThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The location set beforehand fills the file and line of the report, and the format arguments
  // become its extra text. The process ends with exit code 1.
  EXPECT_EXIT(
      {
        KErrSetFatalLocation("pending.cpp", 44);
        KErrFatal(KERR_ACCESS_OUT_OF_BOUNDS, "index %d", 9);
      },
      testing::ExitedWithCode(1), "File:\tpending.cpp\nLine:\t44\n\nindex 9\n");
  // The location was set by another thread, so this thread's report must have none: the pattern
  // lets only an empty line stand between the program line and the message.
  EXPECT_EXIT(
      {
        std::thread other([] { KErrSetFatalLocation("other.cpp", 1); });
        other.join();
        KErrFatalCondition("no location");
      },
      testing::ExitedWithCode(1), "Fatal Condition\nProgram:\t[^\n]*\n\nno location\n");
  // A pending line without a location is still this thread's: the debugger
  // line carries it.
  EXPECT_EXIT(
      {
        ktest::SetEnv("KILN_DEBUG_OUTPUT", "stderr");
        KErrSetFatalLocation(nullptr, 77);
        KErrFatal(KERR_ACCESS_OUT_OF_BOUNDS, "line only");
      },
      testing::ExitedWithCode(1), "^\\(77\\) : error 128: ");
}

// Eight threads enter and leave the lock 100 times each with no set-up call before them, and the
// joins return only if none of them stays blocked.
TEST(ErrLocks, CreatedOnceUnderContention) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      for (int j = 0; j < 100; ++j) {
        KErrEnterErrorLock();
        KErrLeaveErrorLock();
      }
    });
  for (std::thread &t : threads) t.join();
  int marker = 0, later = 0;
  KErrRecordException(&marker);
  KErrRecordException(&later);  // the first crash wins
  // Taking the recorded exception also clears it, so the second call returns null.
  EXPECT_EQ(KErrTakeRecordedException(), &marker);
  EXPECT_EQ(KErrTakeRecordedException(), nullptr);
}
