// ZevError.h - what the pieces of the crash-report submitter share: the
// report text, the resource identifiers, the sender's states and the steps
// that the window and the sender call in one another.
//
// The portable pieces (start-up and report assembly, the sender, the resource
// tables) know the window only through ZevWindow.h; a toolkit backend
// implements that interface.
#pragma once

#include <cstdint>

// --- resources ---------------------------------------------------------------
#include "ZevResource.h"

enum : uint32_t {
  ZEV_IDOK = 1,
  ZEV_IDCANCEL = 2,
};

// Makes the application's string table the one LoadString reads.
void ZevRegisterResources();

// Accelerators: a character code (not a virtual key) with modifier flags.
#define ZEV_FALT 0x10u
struct ZEV_ACCEL {
  uint8_t flags;
  uint16_t key;
  uint16_t command;
};
// The command an accelerator table gives a typed character with Alt down or
// up, 0 when none matches.
uint16_t ZevTranslateAccelerator(uint32_t tableId, uint32_t character, bool alt);

// Dialog templates: coordinates in dialog units.
enum ZEV_DLG_CONTROL_KIND { ZEV_DLG_ICON, ZEV_DLG_TEXT, ZEV_DLG_DEFAULT_BUTTON };
struct ZEV_DLG_CONTROL {
  ZEV_DLG_CONTROL_KIND kind;
  int32_t id;
  const char *text;   // for an icon: null, the icon is `iconId`
  uint32_t iconId;
  int16_t x, y, width, height;
};
struct ZEV_DLG_TEMPLATE {
  int16_t x, y, width, height;
  const char *caption;
  const char *fontName;
  int16_t fontPoints;
  const ZEV_DLG_CONTROL *controls;
  uint32_t controlCount;
};
const ZEV_DLG_TEMPLATE *ZevLoadDialog(uint32_t id);

// Icons: XPM images, one per size the icon resource holds.
struct ZEV_ICON_IMAGE {
  int32_t size;
  const char *const *xpm;
};
// The images of an icon resource, smallest first; null when there is none.
const ZEV_ICON_IMAGE *ZevLoadIcon(uint32_t id, uint32_t *count);

// --- the report text -----------------------------------------------------------
// One memory-manager block holding the report, NUL-terminated; the length
// counts the bytes up to the first NUL.
extern char *ReportText;
extern uint32_t ReportLength;

// Reads the report file into ReportText; false (and nothing allocated) when
// the path does not name a file that opens.
bool LoadReport(const char *path);
void AppendHardwareInfo();
void PrependDescription();
// GetWindowText's copy for typed UTF-8 text: Windows-1252 ('?' for a
// character outside it), line breaks as CR LF, at most maxCount - 1 bytes
// and a NUL. Returns the bytes.
int ZevCopyTypedText(char *buffer, int maxCount, const char *typed);

// The window's title and class name, loaded by the entry (strings 103, 109).
#define ZEV_NAME_SIZE 100
extern char ZevWindowTitle[ZEV_NAME_SIZE];
extern char ZevWindowClass[ZEV_NAME_SIZE];

// The application's entry: returns the process exit code.
int ZevWinMain(void *instance, void *previousInstance, const char *commandLine, int showCommand);
#define ZEV_SW_SHOWDEFAULT 10

// --- the sender ------------------------------------------------------------------
enum : uint32_t {
  SEND_IDLE = 0,
  SEND_CONNECTING = 1,
  SEND_SENDING = 2,
  SEND_SUCCEEDED = 3,
  SEND_CLOSED = 4,
  SEND_CONNECT_FAILED = 5,
  SEND_FAILED = 6,
};
extern uint32_t SendState;
// The error server's name, fixed when the application is built.
extern const char ServerHost[];
// The error server's port, fixed when the application is built (8086).
uint16_t ZevServerPort();

void SetSendState(uint32_t state);
void StartSend();
// StartSend towards any host and port; the application itself only ever
// uses ServerHost and ZevServerPort().
void StartSendTo(const char *host, uint16_t port);
void PollSender();
// The window is going away: a connection still being made or sent on is cut
// with a reset, so the server drops the part it has; no state is shown.
void AbortSend();
// The Send command of the window: the description in front, then the send.
void ZevSendCommand();
// True while the sender holds a socket (for tests and diagnostics).
bool ZevSenderHasSocket();
