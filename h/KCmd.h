// KCmd.h - the command-line parser: a program declares the switches and
// positional parameters it accepts, then parses its own command line or any
// string against them.
//
// Switches start with "-" or "/" and are flags, numbers or strings. Single
// switches may be packed into one token ("-abc"); a value follows the name
// directly, after "=" or ":", or in the next token. A token starting with "@"
// names a response file whose text is parsed as more of the command line.
// Values are kept in the declarations and looked up by id; a declaration may
// also name a variable of the caller's that receives each value.
//
// The declarations are process-wide and unguarded: declare and parse from one
// thread.
#pragma once

#include <cstdint>

// --- declaration flags ---------------------------------------------------------
// Flag switches: on by default, so that the bare switch turns it off.
// Number switches and parameters: parse the value as signed.
#define KCMD_FLAG_DEFAULT_ON      0x00000001u
#define KCMD_FLAG_SIGNED          0x00000001u
#define KCMD_FLAG_CASE_SENSITIVE  0x00000100u

#define KCMD_KIND_MASK            0x00030000u
#define KCMD_KIND_FLAG            0x00000000u
#define KCMD_KIND_NUMBER          0x00010000u
#define KCMD_KIND_STRING          0x00020000u

#define KCMD_CLASS_MASK           0x03000000u
#define KCMD_CLASS_SWITCH         0x00000000u
#define KCMD_CLASS_OPTIONAL       0x01000000u  // optional positional parameter
#define KCMD_CLASS_REQUIRED       0x02000000u  // required positional parameter

// Longest name a declaration may carry, without its NUL.
#define KCMD_MAX_NAME 15

// String-resource ids that replace the built-in error messages.
#define KCMD_STRING_INVALID_ARGUMENT 20993u  // "Invalid argument: %s"
#define KCMD_STRING_SYNTAX           20994u  // "The syntax of the command is incorrect."
#define KCMD_STRING_RESPONSE_FILE    20995u  // "Unable to open response file: %s"
#define KCMD_STRING_RESPONSE_LOOP    20996u  // "Response file names itself: %s"
#define KCMD_STRING_RESPONSE_DEPTH   20997u  // "Response files nested too deeply: %s"

// The code reported when a response file cannot be read (ERROR_OPEN_FAILED).
#define KCMD_ERROR_OPEN_FAILED 110u
// A response file that names, directly or through others, one that is being
// read (ERROR_CIRCULAR_DEPENDENCY), found by file identity whatever name it
// is given by; and a chain of more than 256 response files
// (ERROR_STACK_OVERFLOW), a bound only absurd input reaches.
#define KCMD_ERROR_RESPONSE_LOOP  1059u
#define KCMD_ERROR_RESPONSE_DEPTH 1001u

// Message kinds in KCMD_ERROR.kind.
#define KCMD_MESSAGE_INVALID_ARGUMENT 0u
#define KCMD_MESSAGE_SYNTAX           1u
#define KCMD_MESSAGE_RESPONSE_FILE    2u

// --- callbacks -------------------------------------------------------------------
// What a declaration's callback sees after a value has been stored.
struct KCMD_PARAM {
  uint32_t flags;
  uint32_t id;
  const char *name;
  void *variable;
  uint32_t setBits;
  uint32_t clearMask;
  uintptr_t value;  // flag bits, the number, or the address of the string
};
// Vets a value; `text` is the token text it came from. 0 rejects the token
// and the parse fails without a message.
typedef int (*KCMD_ARG_PROC)(const KCMD_PARAM *record, const char *text);

// Called for a positional token when no parameter is left; non-zero lets the
// parse go on, 0 makes it fail.
typedef int (*KCMD_EXTRA_PROC)(const char *token);

// An error of the parse. The text ends with "\n" and lives for the call.
struct KCMD_ERROR {
  uint32_t code;  // KERR_CMD_INVALID_ARGUMENT, KERR_CMD_SYNTAX or one of KCMD_ERROR_...
  uint32_t kind;  // KCMD_MESSAGE_...
  const char *text;
};
typedef void (*KCMD_ERROR_PROC)(const KCMD_ERROR *error);

// One record of a declaration table for KCmdRegisterArgList.
struct KCMD_ARGDEF {
  uint32_t flags;
  uint32_t id;
  const char *name;
  KCMD_ARG_PROC callback;
};

// --- declaring ---------------------------------------------------------------------
// Declares one switch or parameter. Refused (last error 87, 0) for a name of
// more than 15 characters, a variable size without a variable, a required
// parameter after an optional one, a switch without a name, or a flag with a
// variable that is not 4 bytes.
int KCmdRegisterArgument(uint32_t flags, uint32_t id, const char *name, void *variable, uint32_t variableSize,
                         uint32_t setBits, uint32_t clearMask, KCMD_ARG_PROC callback);
// Declares each record without a variable, with set bits 1 and clear mask
// 0xFFFFFFFF; stops at the first refused record and returns 0.
int KCmdRegisterArgList(const KCMD_ARGDEF *records, uint32_t count);

// --- parsing -------------------------------------------------------------------------
// Parses `commandLine` against the declarations; with `skipFirst` the first
// token (a program name) is passed over. 1 when the whole text was taken.
// Every token is cut to its first 255 characters, and with it every value
// and every response-file name; so are the candidates the switch names are
// matched against, and error messages with their "\n".
int KCmdProcess(const char *commandLine, int skipFirst, KCMD_EXTRA_PROC extraCallback,
                KCMD_ERROR_PROC errorCallback);
// KCmdProcess of the process's own command line, the program name skipped.
int KCmdProcessCommandLine(KCMD_EXTRA_PROC extraCallback, KCMD_ERROR_PROC errorCallback);

// --- values ----------------------------------------------------------------------------
// Lookups take the first declaration with the id, parameters before switches.
uintptr_t KCmdGetNum(uint32_t id);  // 0 when the id is unknown
int KCmdGetBool(uint32_t id);
int KCmdIsGiven(uint32_t id);
// Empties the buffer and copies the string value into it (cut to size - 1);
// 1 when the id is known. A null buffer or size 0: last error 87, 0.
int KCmdGetString(uint32_t id, char *buffer, uint32_t size);
// Stores a new memory-manager block with a copy of the string value (an empty
// string when there is none) that the caller frees; 1 when the id is known,
// otherwise 0 with *string null. A null address: last error 87, 0.
int KCmdGetStringDup(uint32_t id, char **string);

// Frees every declaration and its string; returns 1. The library's shutdown
// calls it.
int KCmdDestroy();
