// KPlatMsgBox.h - MessageBox: one entry with the Win32 button and icon flags
// and answers.
//
// Where the box goes, in order: a hook the program installed; a dialog when
// a display is there; a prompt on the controlling terminal; otherwise the
// answer named in KILN_MSGBOX_ANSWER ("OK", "CANCEL", "YES", "NO", ...),
// else the box's default button, with the text on standard error.
#pragma once

#include <cstdint>

// Buttons (low nibble), icons, default button and modality.
#define KPLAT_MB_OK               0x00000000u
#define KPLAT_MB_OKCANCEL         0x00000001u
#define KPLAT_MB_ABORTRETRYIGNORE 0x00000002u
#define KPLAT_MB_YESNOCANCEL      0x00000003u
#define KPLAT_MB_YESNO            0x00000004u
#define KPLAT_MB_RETRYCANCEL      0x00000005u
#define KPLAT_MB_ICONERROR        0x00000010u
#define KPLAT_MB_ICONQUESTION     0x00000020u
#define KPLAT_MB_ICONEXCLAMATION  0x00000030u
#define KPLAT_MB_ICONINFORMATION  0x00000040u
#define KPLAT_MB_DEFBUTTON1       0x00000000u
#define KPLAT_MB_DEFBUTTON2       0x00000100u
#define KPLAT_MB_DEFBUTTON3       0x00000200u
#define KPLAT_MB_TASKMODAL        0x00002000u
#define KPLAT_MB_SETFOREGROUND    0x00010000u
#define KPLAT_MB_TOPMOST          0x00040000u

// Answers.
#define KPLAT_IDOK     1
#define KPLAT_IDCANCEL 2
#define KPLAT_IDABORT  3
#define KPLAT_IDRETRY  4
#define KPLAT_IDIGNORE 5
#define KPLAT_IDYES    6
#define KPLAT_IDNO     7

// The hook sees every box and returns its answer (0 passes the box on to
// the next backend).
typedef int (*KPLAT_MSGBOX_HOOK)(void *context, void *owner, const char *text, const char *caption, uint32_t type);
void KPlatSetMessageBoxHook(KPLAT_MSGBOX_HOOK hook, void *context);

// Shows the box and returns the answer; the owner is a window of the
// window layer or null. Text and caption are in the ANSI code page.
int KPlatMessageBox(void *owner, const char *text, const char *caption, uint32_t type);
