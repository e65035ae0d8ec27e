// KPlatMsgBoxAnswers.h - the buttons of a message box type and the answers
// they give, for the backends that answer a box without showing it (a
// terminal prompt, the KILN_MSGBOX_ANSWER setting, the default button).
#pragma once

#include "KPlatMsgBox.h"

#include <cctype>
#include <cstring>

namespace kplat {

struct ButtonSet {
  int answers[3];
  int count;
};

inline ButtonSet ButtonsOf(uint32_t type) {
  switch (type & 0xF) {
  case KPLAT_MB_OKCANCEL: return {{KPLAT_IDOK, KPLAT_IDCANCEL, 0}, 2};
  case KPLAT_MB_ABORTRETRYIGNORE: return {{KPLAT_IDABORT, KPLAT_IDRETRY, KPLAT_IDIGNORE}, 3};
  case KPLAT_MB_YESNOCANCEL: return {{KPLAT_IDYES, KPLAT_IDNO, KPLAT_IDCANCEL}, 3};
  case KPLAT_MB_YESNO: return {{KPLAT_IDYES, KPLAT_IDNO, 0}, 2};
  case KPLAT_MB_RETRYCANCEL: return {{KPLAT_IDRETRY, KPLAT_IDCANCEL, 0}, 2};
  default: return {{KPLAT_IDOK, 0, 0}, 1};
  }
}

inline int DefaultAnswer(uint32_t type) {
  ButtonSet buttons = ButtonsOf(type);
  int index = static_cast<int>((type >> 8) & 0xF);
  return buttons.answers[index < buttons.count ? index : 0];
}

inline const char *AnswerName(int answer) {
  switch (answer) {
  case KPLAT_IDOK: return "OK";
  case KPLAT_IDCANCEL: return "Cancel";
  case KPLAT_IDABORT: return "Abort";
  case KPLAT_IDRETRY: return "Retry";
  case KPLAT_IDIGNORE: return "Ignore";
  case KPLAT_IDYES: return "Yes";
  case KPLAT_IDNO: return "No";
  default: return "";
  }
}

// Whether the first `length` characters agree without regard to ASCII case.
inline bool SameWord(const char *a, const char *b, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The button a typed or configured word names, or 0.
inline int MatchAnswer(const char *word, uint32_t type) {
  while (*word == ' ' || *word == '\t') ++word;
  size_t length = strcspn(word, " \t\r\n");
  if (length == 0) return 0;
  ButtonSet buttons = ButtonsOf(type);
  for (int i = 0; i < buttons.count; ++i) {
    const char *name = AnswerName(buttons.answers[i]);
    if ((length == strlen(name) && SameWord(word, name, length)) ||
        (length == 1 && tolower(static_cast<unsigned char>(word[0])) == tolower(static_cast<unsigned char>(name[0]))))
      return buttons.answers[i];
  }
  return 0;
}

}  // namespace kplat
