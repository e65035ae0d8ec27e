// KPlatMsgBox.cpp - Linux backend of MessageBox: the program's hook, a GTK
// dialog (GTK bound with dlopen, so the library does not need it) when a
// display is there, a prompt on the controlling terminal, else an answer
// from the environment or the default button.
#include "KPlatMsgBox.h"

#include "KPlatMsgBoxAnswers.h"
#include "KPlatRawBuffer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <unistd.h>

namespace {

// Puts a message box to whoever can answer it, trying each source in turn until one returns a
// non-zero button id. The registered hook comes first, then a GTK dialog, then the controlling
// terminal; a 0 from any of them passes the question on. The last step asks nobody: it takes an
// answer from the environment or the default and logs it to standard error. The built-in steps
// interpret the type flags through the same shared helpers, so they agree on the buttons and the
// default. The hook and its context form a pair guarded by this mutex.
std::mutex g_hookMutex;
KPLAT_MSGBOX_HOOK g_hook;
void *g_hookContext;

using kplat::AnswerName;
using kplat::ButtonSet;
using kplat::ButtonsOf;
using kplat::DefaultAnswer;
using kplat::MatchAnswer;

// Windows-1252 to UTF-8, for the dialog.
kplat::RawText ToUtf8(const char *text) {
  // Indexed by byte minus 0x80. Outside 0x80 to 0x9F a Windows-1252 byte equals its code point, so
  // no table is needed there; the five unassigned bytes map to themselves.
  static const uint16_t kHigh[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                     0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  kplat::RawText out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    uint32_t c = *p >= 0x80 && *p < 0xA0 ? kHigh[*p - 0x80] : *p;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes: 0xE9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Three bytes reach every remaining table entry: byte 0x80 maps to 0x20AC and becomes E2 82
      // AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// --- the GTK dialog ---------------------------------------------------------------

struct Gtk {
  // These signatures are written by hand with plain int and void pointers, so no GTK header checks
  // them; each must match the function that BindGtk casts to it.
  int (*initCheck)(int *, char ***);
  void *(*messageDialogNew)(void *, int, int, int, const char *, ...);
  void *(*addButton)(void *, const char *, int);
  void (*setDefaultResponse)(void *, int);
  void (*setTitle)(void *, const char *);
  void (*setKeepAbove)(void *, int);
  int (*run)(void *);
  void (*destroy)(void *);
  int (*eventsPending)();
  int (*mainIteration)();
  // Optional: the caption as the dialog's accessible name too.
  void *(*getAccessible)(void *);
  void (*setAccessibleName)(void *, const char *);
};

bool BindGtk(Gtk *gtk) {
  // The static runs dlopen once per process, so a failed load is remembered too and not retried.
  // The handle is never closed.
  static void *handle = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!handle) return false;
  gtk->initCheck = reinterpret_cast<int (*)(int *, char ***)>(dlsym(handle, "gtk_init_check"));
  gtk->messageDialogNew =
      reinterpret_cast<void *(*)(void *, int, int, int, const char *, ...)>(dlsym(handle, "gtk_message_dialog_new"));
  gtk->addButton = reinterpret_cast<void *(*)(void *, const char *, int)>(dlsym(handle, "gtk_dialog_add_button"));
  gtk->setDefaultResponse = reinterpret_cast<void (*)(void *, int)>(dlsym(handle, "gtk_dialog_set_default_response"));
  gtk->setTitle = reinterpret_cast<void (*)(void *, const char *)>(dlsym(handle, "gtk_window_set_title"));
  gtk->setKeepAbove = reinterpret_cast<void (*)(void *, int)>(dlsym(handle, "gtk_window_set_keep_above"));
  gtk->run = reinterpret_cast<int (*)(void *)>(dlsym(handle, "gtk_dialog_run"));
  gtk->destroy = reinterpret_cast<void (*)(void *)>(dlsym(handle, "gtk_widget_destroy"));
  gtk->eventsPending = reinterpret_cast<int (*)()>(dlsym(handle, "gtk_events_pending"));
  gtk->mainIteration = reinterpret_cast<int (*)()>(dlsym(handle, "gtk_main_iteration"));
  gtk->getAccessible = reinterpret_cast<void *(*)(void *)>(dlsym(handle, "gtk_widget_get_accessible"));
  // This function belongs to ATK; dlsym finds it because a search on a handle also covers the
  // library's dependencies.
  gtk->setAccessibleName = reinterpret_cast<void (*)(void *, const char *)>(dlsym(handle, "atk_object_set_name"));
  // The two accessibility pointers are left out of this test, so a dialog still appears without
  // them.
  return gtk->initCheck && gtk->messageDialogNew && gtk->addButton && gtk->setDefaultResponse && gtk->setTitle &&
         gtk->setKeepAbove && gtk->run && gtk->destroy && gtk->eventsPending && gtk->mainIteration;
}

int DialogAnswer(const char *text, const char *caption, uint32_t type) {
  const char *display = getenv("DISPLAY");
  const char *wayland = getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset. Testing first keeps GTK from being loaded where there is no
  // display.
  if ((!display || !*display) && (!wayland || !*wayland)) return 0;
  Gtk gtk;
  // gtk_init_check reports an unreachable display instead of ending the process, which lets the
  // terminal take over.
  if (!BindGtk(&gtk) || !gtk.initCheck(nullptr, nullptr)) return 0;
  // GtkMessageType: 0 info, 1 warning, 2 question, 3 error; GTK_BUTTONS_NONE 0.
  uint32_t icon = type & 0xF0;
  // The icon bits are compared as one value, not as separate flags; no icon or an unlisted one
  // gives 0.
  int messageType = icon == KPLAT_MB_ICONERROR ? 3 : icon == KPLAT_MB_ICONEXCLAMATION ? 1
                    : icon == KPLAT_MB_ICONQUESTION ? 2 : 0;
  kplat::RawText body = ToUtf8(text);
  // The text is an argument to "%s" because this parameter is a printf format; a percent sign in
  // the message must stay literal.
  void *dialog = gtk.messageDialogNew(nullptr, 1 /* modal */, messageType, 0, "%s", body.c_str());
  if (!dialog) return 0;
  kplat::RawText title = ToUtf8(caption);
  gtk.setTitle(dialog, title.c_str());
  if (gtk.getAccessible && gtk.setAccessibleName)
    if (void *accessible = gtk.getAccessible(dialog)) gtk.setAccessibleName(accessible, title.c_str());
  gtk.setKeepAbove(dialog, (type & KPLAT_MB_TOPMOST) != 0);
  ButtonSet buttons = ButtonsOf(type);
  for (int i = 0; i < buttons.count; ++i) {
    // The underscore makes the first letter the button's keyboard mnemonic.
    kplat::RawText label("_");
    label += AnswerName(buttons.answers[i]);
    // The answer id doubles as the GTK response id, so the result of run needs no translation.
    gtk.addButton(dialog, label.c_str(), buttons.answers[i]);
  }
  int fallback = DefaultAnswer(type);
  gtk.setDefaultResponse(dialog, fallback);
  int response = gtk.run(dialog);
  // Destruction leaves window work queued, and no main loop runs after this; draining the events
  // takes the window off the screen.
  gtk.destroy(dialog);
  while (gtk.eventsPending()) gtk.mainIteration();
  // Closing the window yields one of GTK's own negative response ids, which matches no button.
  for (int i = 0; i < buttons.count; ++i)
    if (buttons.answers[i] == response) return response;
  // Closed without a button: Cancel where there is one, else the default.
  for (int i = 0; i < buttons.count; ++i)
    if (buttons.answers[i] == KPLAT_IDCANCEL) return KPLAT_IDCANCEL;
  return fallback;
}

// --- the terminal ---------------------------------------------------------------------

void WriteAll(int fd, const kplat::RawText &text) {
  const char *at = text.c_str();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = write(fd, at, left);
    if (written < 0 && errno == EINTR) continue;
    // An error ends the output silently, as there is nowhere better to report it.
    if (written <= 0) return;
    at += written;
    left -= static_cast<size_t>(written);
  }
}

kplat::RawText Describe(const char *text, const char *caption) {
  kplat::RawText out("\n=== ");
  out += caption;
  out += " ===\n";
  out += text;
  out += "\n";
  return out;
}

int TerminalAnswer(const char *text, const char *caption, uint32_t type) {
  // Opening /dev/tty reaches the user even when the standard streams are redirected; it fails when
  // the process has no controlling terminal.
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return 0;
  ButtonSet buttons = ButtonsOf(type);
  int fallback = DefaultAnswer(type);
  kplat::RawText prompt = Describe(text, caption);
  for (;;) {
    kplat::RawText choices;
    for (int i = 0; i < buttons.count; ++i) {
      if (i) choices += " / ";
      // "[O]K": the key to type in brackets.
      const char *name = AnswerName(buttons.answers[i]);
      for (size_t c = 0; name[c]; ++c) {
        if (c == 0) choices += '[';
        choices += name[c];
        if (c == 0) choices += ']';
      }
    }
    prompt += choices.c_str();
    prompt += " (Enter: ";
    prompt += AnswerName(fallback);
    prompt += ")? ";
    WriteAll(tty, prompt);
    char line[128];
    ssize_t got;
    // One byte is held back for the terminator added below.
    do got = read(tty, line, sizeof line - 1);
    while (got < 0 && errno == EINTR);
    if (got <= 0) break;  // end of input: the default
    line[got] = 0;
    if (line[0] == '\n' || line[0] == '\r') break;
    int answer = MatchAnswer(line, type);
    if (answer) {
      close(tty);
      return answer;
    }
    // After an unrecognised reply only the choices are shown again, not the whole message.
    prompt.clear();
  }
  close(tty);
  return fallback;
}

}  // namespace

void KPlatSetMessageBoxHook(KPLAT_MSGBOX_HOOK hook, void *context) {
  // Both fields change under one lock, so a caller can't pair a new hook with an old context. A
  // null hook turns the step off.
  std::lock_guard<std::mutex> guard(g_hookMutex);
  g_hook = hook;
  g_hookContext = context;
}

int KPlatMessageBox(void *owner, const char *text, const char *caption, uint32_t type) {
  // Nulls are replaced before the hook runs, so it sees them as real strings too.
  if (!text) text = "";
  if (!caption) caption = "Error";
  KPLAT_MSGBOX_HOOK hook;
  void *context;
  {
    // The pair is copied and the lock released before the call, since a hook that opens another
    // box or replaces itself would otherwise deadlock. A replaced hook may therefore still be
    // running, and its context must outlive that call.
    std::lock_guard<std::mutex> guard(g_hookMutex);
    hook = g_hook;
    context = g_hookContext;
  }
  if (hook) {
    int answer = hook(context, owner, text, caption, type);
    if (answer) return answer;
  }
  if (int answer = DialogAnswer(text, caption, type)) return answer;
  if (int answer = TerminalAnswer(text, caption, type)) return answer;
  int answer = 0;
  // The setting is matched against this box's own type; a zero result falls through to the
  // default.
  if (const char *configured = getenv("KILN_MSGBOX_ANSWER")) answer = MatchAnswer(configured, type);
  if (!answer) answer = DefaultAnswer(type);
  kplat::RawText shown = Describe(text, caption);
  shown += "(answered ";
  shown += AnswerName(answer);
  shown += ")\n";
  WriteAll(2, shown);
  return answer;
}
