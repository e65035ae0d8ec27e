// KCmd.cpp - the command-line parser: switch and parameter declarations, the
// tokenizing of a command line or response file, switch-name matching and the
// storing of values.
//
// Declarations live in two module-wide lists in declaration order, one for
// positional parameters and one for switches. A parse walks the tokens once;
// the only state it carries between tokens is the next positional parameter
// and a switch whose value is still to come, and a response file continues
// with exactly that state.
#include "KCmd.h"

#include "KErr.h"
#include "KMem.h"
#include "KPlatBase.h"
#include "KPlatCmdLine.h"
#include "KStr.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

// One declared switch or parameter. The name is the record's run-time type
// name in the heap's tags, so the type stays at global scope.
struct CMDDEF {
  CMDDEF *prev;
  CMDDEF *next;
  uint32_t flags;
  uint32_t id;
  char name[KCMD_MAX_NAME + 1];
  uint32_t nameLength;
  uint32_t setBits;
  uint32_t clearMask;
  void *variable;
  uint32_t variableSize;
  KCMD_ARG_PROC callback;
  uint32_t given;
  uintptr_t value;  // flag bits, the number, or a heap block with the string
};

namespace {

// Token separators of a command line and of response files; 0x1A is the
// end-of-file mark that old editors leave at the end of a text file.
constexpr char KCMD_SEPARATORS[] = " ,;\"\t\n\r\x1A";
// Tokens are cut to this many bytes with the NUL; so are matching candidates
// and messages.
constexpr uint32_t KCMD_TOKEN_SIZE = 256;
// Response files may name response files. A file that names itself, however
// indirectly, is found by its identity (another name of the same file is the
// same file); the depth bound only stops absurd input before the stack runs
// out: each level costs well under a kilobyte of stack.
constexpr uint32_t KCMD_RESPONSE_DEPTH_LIMIT = 256;

struct ResponseFileId {
  uint64_t volume;
  uint64_t index;
};

struct CmdList {
  CMDDEF *head = nullptr;
  CMDDEF *tail = nullptr;

  void Append(CMDDEF *record) {
    record->prev = tail;
    record->next = nullptr;
    (tail ? tail->next : head) = record;
    tail = record;
  }
};

CmdList s_params;
CmdList s_switches;
bool s_optionalDeclared = false;

// At process exit the heads are emptied, not freed: the heap may already be
// gone by the time static destructors run.
struct CmdListsAtExit {
  ~CmdListsAtExit() {
    s_params = CmdList{};
    s_switches = CmdList{};
  }
} s_listsAtExit;

const char *RecordTag() { return typeid(CMDDEF).name(); }

uint32_t KindOf(const CMDDEF *record) { return record->flags & KCMD_KIND_MASK; }
uint32_t ClassOf(uint32_t flags) { return flags & KCMD_CLASS_MASK; }

bool NameEquals(const CMDDEF *record, const char *text, uint32_t count) {
  if (record->flags & KCMD_FLAG_CASE_SENSITIVE)
    return KStrCmp(record->name, text, count) == 0;
  return KStrCmpI(record->name, text, count) == 0;
}

CMDDEF *FindById(uint32_t id) {
  for (const CmdList *list : {&s_params, &s_switches})
    for (CMDDEF *record = list->head; record; record = record->next)
      if (record->id == id)
        return record;
  return nullptr;
}

const char *StringValue(const CMDDEF *record) {
  if (KindOf(record) != KCMD_KIND_STRING)
    return nullptr;
  return reinterpret_cast<const char *>(record->value);
}

void FreeStringValue(CMDDEF *record) {
  if (KindOf(record) == KCMD_KIND_STRING && record->value) {
    KMemFree(reinterpret_cast<void *>(record->value), __FILE__, __LINE__, 0);
    record->value = 0;
  }
}

void SetStringValue(CMDDEF *record, const char *text) {
  FreeStringValue(record);
  record->value = reinterpret_cast<uintptr_t>(KStrDup(text, __FILE__, __LINE__));
}

// --- parse state and error reports ------------------------------------------------

struct ParseContext {
  CMDDEF *nextParam;
  CMDDEF *waitingSwitch;  // a number or string switch whose value is the next token
  KCMD_EXTRA_PROC extraCallback;
  KCMD_ERROR_PROC errorCallback;
  uint32_t responseDepth;
  ResponseFileId openFiles[KCMD_RESPONSE_DEPTH_LIMIT];  // the chain being read, outermost first
};

struct CmdMessage {
  uint32_t code;
  uint32_t stringId;
  uint32_t kind;
  const char *text;
};
constexpr CmdMessage KCMD_MESSAGES[] = {
    {KERR_CMD_INVALID_ARGUMENT, KCMD_STRING_INVALID_ARGUMENT, KCMD_MESSAGE_INVALID_ARGUMENT, "Invalid argument: %s"},
    {KERR_CMD_SYNTAX, KCMD_STRING_SYNTAX, KCMD_MESSAGE_SYNTAX, "The syntax of the command is incorrect."},
    {KCMD_ERROR_OPEN_FAILED, KCMD_STRING_RESPONSE_FILE, KCMD_MESSAGE_RESPONSE_FILE, "Unable to open response file: %s"},
    {KCMD_ERROR_RESPONSE_LOOP, KCMD_STRING_RESPONSE_LOOP, KCMD_MESSAGE_RESPONSE_FILE,
     "Response file names itself: %s"},
    {KCMD_ERROR_RESPONSE_DEPTH, KCMD_STRING_RESPONSE_DEPTH, KCMD_MESSAGE_RESPONSE_FILE,
     "Response files nested too deeply: %s"},
};

// Puts the argument where the message says "%s" and "%" where it says "%%".
// The message may come from the program's resources, so it is never handed
// to a printf-style formatter as a format: any other "%" stands as it is.
void FormatMessage(char *out, uint32_t size, const char *format, const char *argument) {
  uint32_t length = 0;
  auto put = [&](char c) {
    if (length + 1 < size)
      out[length++] = c;
  };
  for (const char *p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      for (const char *a = argument; *a; ++a)
        put(*a);
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      put('%');
      ++p;
    } else {
      put(*p);
    }
  }
  out[length] = '\0';
}

// Tells the error callback, if there is one. Codes without a message are
// not reported.
void ReportError(const ParseContext &context, uint32_t code, const char *argument) {
  if (!context.errorCallback)
    return;
  const CmdMessage *message = nullptr;
  for (const CmdMessage &candidate : KCMD_MESSAGES)
    if (candidate.code == code)
      message = &candidate;
  if (!message)
    return;
  char format[KCMD_TOKEN_SIZE];
  if (KPlatLoadString(message->stringId, format, sizeof format) <= 0)
    KStrCopy(format, message->text, sizeof format);
  char text[KCMD_TOKEN_SIZE];
  if (KStrStr(format, "%s"))
    FormatMessage(text, sizeof text, format, argument);
  else
    KStrCopy(text, format, sizeof text);
  if (text[0])
    KStrAppend(text, "\n", sizeof text);
  KErrSetLastError(code);
  KCMD_ERROR record{code, message->kind, text};
  context.errorCallback(&record);
}

// --- storing values ----------------------------------------------------------------

// The variable's lower min(size, 4) bytes, as a 32-bit value.
uint32_t ReadVariable(const CMDDEF *record) {
  uint32_t value = 0;
  std::memcpy(&value, record->variable, std::min<uint32_t>(record->variableSize, 4));
  return value;
}

void WriteVariable(const CMDDEF *record, uint32_t value) {
  std::memcpy(record->variable, &value, std::min<uint32_t>(record->variableSize, 4));
}

// "-" turns the flag off, "+" on; anything else (which stays unused) sets it
// to the opposite of its default.
uint32_t StoreFlag(CMDDEF *record, const char *text) {
  uint32_t used = 0;
  bool on = !(record->flags & KCMD_FLAG_DEFAULT_ON);
  if (text[0] == '-' || text[0] == '+') {
    on = text[0] == '+';
    used = 1;
  }
  auto apply = [&](uint32_t old) { return (old & ~record->clearMask) | (on ? record->setBits : 0); };
  record->value = apply(static_cast<uint32_t>(record->value));
  if (record->variable)
    WriteVariable(record, apply(ReadVariable(record)));
  return used;
}

// strtol / strtoul with base 0 as a 32-bit run-time has them, saturating an
// out-of-range value: the number is read with 64 bits (long has 32 bits on
// Windows and 64 on Linux, so it cannot be the measure) and brought to the
// 32-bit range.
uint32_t ParseNumber(const char *text, bool isSigned, uint32_t *used) {
  char *end = nullptr;
  uint32_t value;
  if (isSigned) {
    long long parsed = std::strtoll(text, &end, 0);
    value = static_cast<uint32_t>(static_cast<int32_t>(std::clamp<long long>(parsed, INT32_MIN, INT32_MAX)));
  } else {
    unsigned long long parsed = std::strtoull(text, &end, 0);
    const char *sign = text;
    while (std::isspace(static_cast<unsigned char>(*sign)))
      ++sign;
    unsigned long long magnitude = *sign == '-' ? 0ull - parsed : parsed;
    if (magnitude > UINT32_MAX)
      value = UINT32_MAX;
    else
      value = static_cast<uint32_t>(*sign == '-' ? 0ull - magnitude : magnitude);
  }
  *used = static_cast<uint32_t>(end - text);
  return value;
}

uint32_t StoreNumber(CMDDEF *record, const char *text) {
  uint32_t used = 0;
  uint32_t value = ParseNumber(text, record->flags & KCMD_FLAG_SIGNED, &used);
  record->value = value;
  if (record->variable)
    WriteVariable(record, value);
  return used;
}

uint32_t StoreString(CMDDEF *record, const char *text) {
  SetStringValue(record, text);
  if (record->variable && record->variableSize)
    KStrCopy(static_cast<char *>(record->variable), text, record->variableSize);
  return KStrLen(text);
}

// Declarations that share an id and a kind share the value.
void ShareValue(const CMDDEF *source) {
  for (CmdList *list : {&s_params, &s_switches})
    for (CMDDEF *record = list->head; record; record = record->next) {
      if (record == source || record->id != source->id || KindOf(record) != KindOf(source))
        continue;
      record->given = 1;
      if (KindOf(record) == KCMD_KIND_STRING)
        SetStringValue(record, StringValue(source));
      else
        record->value = source->value;
    }
}

// Stores the value the text gives one declaration; *used says how many of
// its characters the value took. 0 when the declaration's callback refuses.
int ApplyValue(CMDDEF *record, const char *text, uint32_t *used) {
  switch (KindOf(record)) {
  case KCMD_KIND_FLAG: *used = StoreFlag(record, text); break;
  case KCMD_KIND_NUMBER: *used = StoreNumber(record, text); break;
  default: *used = StoreString(record, text); break;
  }
  record->given = 1;
  if (record->callback) {
    KCMD_PARAM param{record->flags, record->id,       record->name, record->variable,
                     record->setBits, record->clearMask, record->value};
    if (!record->callback(&param, text))
      return 0;
  }
  ShareValue(record);
  return 1;
}

bool SameName(const CMDDEF *record, const CMDDEF *other) {
  return record->nameLength == other->nameLength && NameEquals(record, other->name, other->nameLength);
}

// A switch's value also goes to every later switch declared with its name;
// the value used the most characters that any of them took.
int ApplyToSwitch(CMDDEF *record, const char *text, uint32_t *used) {
  if (!ApplyValue(record, text, used))
    return 0;
  for (CMDDEF *later = record->next; later; later = later->next) {
    if (!SameName(later, record))
      continue;
    uint32_t laterUsed = 0;
    if (!ApplyValue(later, text, &laterUsed))
      return 0;
    *used = std::max(*used, laterUsed);
  }
  return 1;
}

// --- matching switch names ------------------------------------------------------------

// The switch with the longest name that starts the candidate, the earliest
// declared among equals. A name no longer than `shared` would come wholly
// from the previous switch's characters and take none of the text, so it
// does not count: every match moves the parse forward.
CMDDEF *LongestPrefix(const char *candidate, uint32_t length, uint32_t shared) {
  CMDDEF *best = nullptr;
  for (CMDDEF *record = s_switches.head; record; record = record->next) {
    if (record->nameLength <= shared || record->nameLength > length)
      continue;
    if (best && record->nameLength <= best->nameLength)
      continue;
    if (NameEquals(record, candidate, record->nameLength))
      best = record;
  }
  return best;
}

// Packed switches may share leading characters with the one before them, so
// that with "foo" and "fob" declared "-foob" sets both. Tries the longest
// share of the previous name first. Stores in *shared how many characters
// came from it.
CMDDEF *MatchSwitch(const CMDDEF *previous, const char *text, uint32_t *shared) {
  uint32_t previousLength = previous ? previous->nameLength : 1;
  uint32_t remaining = KStrLen(text);
  for (uint32_t k = previousLength; k-- > 0;) {
    if (k + remaining >= KCMD_TOKEN_SIZE)
      continue;
    char candidate[KCMD_TOKEN_SIZE];
    if (k)
      std::memcpy(candidate, previous->name, k);
    std::memcpy(candidate + k, text, remaining + 1);
    if (CMDDEF *match = LongestPrefix(candidate, k + remaining, k)) {
      *shared = k;
      return match;
    }
  }
  return nullptr;
}

// The text of a switch token after its "-" or "/".
int ParseSwitches(ParseContext &context, const char *text) {
  const CMDDEF *previous = nullptr;
  while (*text) {
    uint32_t shared = 0;
    CMDDEF *match = MatchSwitch(previous, text, &shared);
    if (!match) {
      ReportError(context, KERR_CMD_INVALID_ARGUMENT, text);
      return 0;
    }
    text += match->nameLength - shared;
    while (*text == '=' || *text == ':')
      ++text;
    previous = match;
    if (!*text && KindOf(match) != KCMD_KIND_FLAG) {
      match->given = 1;
      context.waitingSwitch = match;
      return 1;
    }
    uint32_t used = 0;
    if (!ApplyToSwitch(match, text, &used))
      return 0;
    text += used;
  }
  return 1;
}

// --- tokens and response files -----------------------------------------------------------

int ParseTokens(ParseContext &context, const char *text);

// 0 when the file is one of the chain being read or the chain is too long
// (reported); 1 when it may be read, with its identity entered.
int EnterResponseFile(ParseContext &context, KPLAT_CMD_FILE file, const char *name) {
  ResponseFileId id{};
  if (!KPlatCmdFileIdentity(file, &id.volume, &id.index)) {
    ReportError(context, KCMD_ERROR_OPEN_FAILED, name);
    return 0;
  }
  for (uint32_t i = 0; i < context.responseDepth; ++i) {
    if (context.openFiles[i].volume == id.volume && context.openFiles[i].index == id.index) {
      ReportError(context, KCMD_ERROR_RESPONSE_LOOP, name);
      return 0;
    }
  }
  if (context.responseDepth == KCMD_RESPONSE_DEPTH_LIMIT) {
    ReportError(context, KCMD_ERROR_RESPONSE_DEPTH, name);
    return 0;
  }
  context.openFiles[context.responseDepth] = id;
  return 1;
}

int ParseResponseFile(ParseContext &context, const char *name) {
  uint64_t size = 0;
  KPLAT_CMD_FILE file = KPlatCmdFileOpen(name, &size);
  if (file == KPLAT_CMD_NO_FILE) {
    ReportError(context, KCMD_ERROR_OPEN_FAILED, name);
    return 0;
  }
  if (!EnterResponseFile(context, file, name)) {
    KPlatCmdFileClose(file);
    return 0;
  }
  char *text = static_cast<char *>(KMemAlloc(static_cast<size_t>(size) + 1, __FILE__, __LINE__, 0));
  size_t read = 0;
  int readOk = KPlatCmdFileRead(file, text, static_cast<size_t>(size), &read);
  KPlatCmdFileClose(file);
  int result = 0;
  if (!readOk) {
    ReportError(context, KCMD_ERROR_OPEN_FAILED, name);
  } else {
    text[read] = '\0';
    ++context.responseDepth;
    result = ParseTokens(context, text);
    --context.responseDepth;
  }
  KMemFree(text, __FILE__, __LINE__, 0);
  return result;
}

int ProcessPositional(ParseContext &context, const char *token) {
  if (!context.nextParam) {
    if (context.extraCallback)
      return context.extraCallback(token) != 0;
    ReportError(context, KERR_CMD_INVALID_ARGUMENT, token);
    return 0;
  }
  uint32_t used = 0;
  if (!ApplyValue(context.nextParam, token, &used))
    return 0;
  context.nextParam = context.nextParam->next;
  return 1;
}

// A quoted token is never a switch or a response file.
int ProcessToken(ParseContext &context, const char *token, bool quoted) {
  if (!quoted && token[0] == '@')
    return ParseResponseFile(context, token + 1);
  if (!quoted && (token[0] == '-' || token[0] == '/')) {
    context.waitingSwitch = nullptr;
    return ParseSwitches(context, token + 1);
  }
  if (CMDDEF *waiting = context.waitingSwitch) {
    context.waitingSwitch = nullptr;
    uint32_t used = 0;
    return ApplyToSwitch(waiting, token, &used);
  }
  return ProcessPositional(context, token);
}

// 1 when every token of the text was taken.
int ParseTokens(ParseContext &context, const char *text) {
  const char *cursor = text;
  while (*cursor) {
    char token[KCMD_TOKEN_SIZE];
    int32_t quoted = 0;
    const char *before = cursor;
    KStrTokenize(&cursor, token, sizeof token, KCMD_SEPARATORS, &quoted);
    if (cursor == before)
      return 0;
    if (token[0] && !ProcessToken(context, token, quoted != 0))
      return 0;
  }
  return 1;
}

bool IsValidKind(uint32_t flags) { return (flags & KCMD_KIND_MASK) != KCMD_KIND_MASK; }
bool IsValidClass(uint32_t flags) { return ClassOf(flags) != KCMD_CLASS_MASK; }

}  // namespace

// --- declaring ----------------------------------------------------------------------------

int KCmdRegisterArgument(uint32_t flags, uint32_t id, const char *name, void *variable, uint32_t variableSize,
                         uint32_t setBits, uint32_t clearMask, KCMD_ARG_PROC callback) {
  if (!name)
    name = "";
  uint32_t nameLength = KStrLen(name);
  bool isSwitch = ClassOf(flags) == KCMD_CLASS_SWITCH;
  bool isFlag = (flags & KCMD_KIND_MASK) == KCMD_KIND_FLAG;
  if (nameLength > KCMD_MAX_NAME || (variableSize && !variable) ||
      (ClassOf(flags) == KCMD_CLASS_REQUIRED && s_optionalDeclared) || (isSwitch && nameLength == 0) ||
      (isSwitch && isFlag && variable && variableSize != 4) || !IsValidKind(flags) || !IsValidClass(flags)) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  auto *record = static_cast<CMDDEF *>(KMemAlloc(sizeof(CMDDEF), RecordTag(), KERR_LINE_OBJECT, KMEM_ZERO));
  (isSwitch ? s_switches : s_params).Append(record);
  record->flags = flags;
  record->id = id;
  KStrCopy(record->name, name, sizeof record->name);
  record->nameLength = nameLength;
  record->setBits = setBits;
  record->clearMask = clearMask;
  record->variable = variable;
  record->variableSize = variableSize;
  record->callback = callback;
  record->value = isSwitch && isFlag && (flags & KCMD_FLAG_DEFAULT_ON) ? setBits : 0;
  if (ClassOf(flags) == KCMD_CLASS_OPTIONAL)
    s_optionalDeclared = true;
  return 1;
}

int KCmdRegisterArgList(const KCMD_ARGDEF *records, uint32_t count) {
  if (!records) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  for (uint32_t i = 0; i < count; ++i)
    if (!KCmdRegisterArgument(records[i].flags, records[i].id, records[i].name, nullptr, 0, 1, 0xFFFFFFFFu,
                              records[i].callback))
      return 0;
  return 1;
}

// --- parsing ------------------------------------------------------------------------------

int KCmdProcess(const char *commandLine, int skipFirst, KCMD_EXTRA_PROC extraCallback,
                KCMD_ERROR_PROC errorCallback) {
  if (!commandLine) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  const char *cursor = commandLine;
  if (skipFirst)
    KStrTokenize(&cursor, nullptr, 0, KCMD_SEPARATORS, nullptr);
  ParseContext context{s_params.head, nullptr, extraCallback, errorCallback, 0, {}};
  int consumed = ParseTokens(context, cursor);
  for (const CMDDEF *param = context.nextParam; param; param = param->next)
    if (ClassOf(param->flags) == KCMD_CLASS_REQUIRED) {
      ReportError(context, KERR_CMD_SYNTAX, "");
      return 0;
    }
  return consumed;
}

int KCmdProcessCommandLine(KCMD_EXTRA_PROC extraCallback, KCMD_ERROR_PROC errorCallback) {
  return KCmdProcess(KPlatGetCommandLine(), 1, extraCallback, errorCallback);
}

// --- values -------------------------------------------------------------------------------

uintptr_t KCmdGetNum(uint32_t id) {
  const CMDDEF *record = FindById(id);
  return record ? record->value : 0;
}

int KCmdGetBool(uint32_t id) { return KCmdGetNum(id) != 0; }

int KCmdIsGiven(uint32_t id) {
  const CMDDEF *record = FindById(id);
  return record ? static_cast<int>(record->given) : 0;
}

int KCmdGetString(uint32_t id, char *buffer, uint32_t size) {
  if (!buffer || !size) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  buffer[0] = '\0';
  const CMDDEF *record = FindById(id);
  if (!record)
    return 0;
  if (const char *value = StringValue(record))
    KStrCopy(buffer, value, size);
  return 1;
}

int KCmdGetStringDup(uint32_t id, char **string) {
  if (!string) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  *string = nullptr;
  const CMDDEF *record = FindById(id);
  if (!record)
    return 0;
  if (const char *value = StringValue(record))
    *string = KStrDup(value, __FILE__, __LINE__);
  else
    *string = static_cast<char *>(KMemAlloc(1, __FILE__, __LINE__, KMEM_ZERO));
  return 1;
}

int KCmdDestroy() {
  for (CmdList *list : {&s_params, &s_switches}) {
    CMDDEF *record = list->head;
    while (record) {
      CMDDEF *next = record->next;
      FreeStringValue(record);
      KMemFree(record, RecordTag(), KERR_LINE_OBJECT, 0);
      record = next;
    }
    *list = CmdList{};
  }
  s_optionalDeclared = false;
  return 1;
}
