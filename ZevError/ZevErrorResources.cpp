// ZevErrorResources.cpp - the application's resources in one place: the
// string table, the accelerator table, the About box's template and the
// application icon (drawn here as XPM images at 16 and 32 pixels).
//
// The window backend builds its controls from these tables, so texts and
// layouts change here and nowhere else.
#include "ZevError.h"

#include "KPlatBase.h"

#include "ZevErrorIcon16.xpm"
#include "ZevErrorIcon32.xpm"

static const KPLAT_STRING_RESOURCE kZevStrings[] = {
    {IDS_TITLE, "ZevError"},
    {IDS_CLASS, "ZEVERROR"},
    {IDS_INTRO,
     "The following data will be sent to Ambervale when you click Send\n"
     "Though you can opt not to send this information, doing so will help us to improve the game."},
    {IDS_SEND, "Send"},
    {IDS_CANCEL, "Cancel"},
    {IDS_ERROR_SENDING, "Error sending data"},
    {IDS_PRESS_SEND, "Press Send to Send"},
    {IDS_CONNECTING, "Connecting"},
    {IDS_SENDING, "Sending"},
    {IDS_SEND_SUCCESSFUL, "Send successful"},
    {IDS_CANT_CONNECT, "Can't connect to server"},
    {IDS_DONE, "Done"},
    {IDS_DESCRIBE, "Describe what you were doing when the crash occurred"},
};

void ZevRegisterResources() {
  KPlatRegisterStringTable(kZevStrings, sizeof kZevStrings / sizeof kZevStrings[0]);
}

// Alt+"?" and Alt+"/" are character codes, so they match whichever key
// produces the character on the user's keyboard.
static const ZEV_ACCEL kZevMainAccelerators[] = {
    {ZEV_FALT, '?', IDM_ABOUT},
    {ZEV_FALT, '/', IDM_ABOUT},
};

uint16_t ZevTranslateAccelerator(uint32_t tableId, uint32_t character, bool alt) {
  if (tableId != IDA_MAIN) return 0;
  for (const ZEV_ACCEL &entry : kZevMainAccelerators) {
    bool wantsAlt = (entry.flags & ZEV_FALT) != 0;
    if (entry.key == character && wantsAlt == alt) return entry.command;
  }
  return 0;
}

static const ZEV_DLG_CONTROL kZevAboutControls[] = {
    {ZEV_DLG_ICON, IDC_STATIC_ICON, nullptr, IDI_APP, 14, 9, 16, 16},
    {ZEV_DLG_TEXT, -1, "ZevError Version 1.0", 0, 49, 10, 119, 8},
    {ZEV_DLG_TEXT, -1, "Sends crash reports to Ambervale", 0, 49, 20, 119, 8},
    {ZEV_DLG_DEFAULT_BUTTON, ZEV_IDOK, "OK", 0, 195, 6, 30, 11},
};

static const ZEV_DLG_TEMPLATE kZevAbout = {
    22, 17, 230, 75, "About", "System", 8, kZevAboutControls, sizeof kZevAboutControls / sizeof kZevAboutControls[0],
};

const ZEV_DLG_TEMPLATE *ZevLoadDialog(uint32_t id) { return id == IDD_ABOUT ? &kZevAbout : nullptr; }

static const ZEV_ICON_IMAGE kZevAppIcon[] = {
    {16, kZevIcon16},
    {32, kZevIcon32},
};

const ZEV_ICON_IMAGE *ZevLoadIcon(uint32_t id, uint32_t *count) {
  if (id != IDI_APP) {
    if (count) *count = 0;
    return nullptr;
  }
  if (count) *count = sizeof kZevAppIcon / sizeof kZevAppIcon[0];
  return kZevAppIcon;
}
