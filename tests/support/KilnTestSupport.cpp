// KilnTestSupport.cpp - the test suites' OS services, with the Linux form
// and the Windows form side by side.
#include "KilnTestSupport.h"
#include "KilnTestRegex.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Gives the tests one interface to files, temporary folders, environment variables, regular
// expressions and child processes, with the system-specific half chosen at compile time. Both
// halves start children through a StartProcess helper that merges the environment changes in
// RunOptions into a copy of our own. Run sends the child's streams to files in a temporary folder,
// waits or kills at the timeout, then reads the files back before the folder is removed. Child
// instead keeps a started process across calls and caches its exit code once a wait has seen the
// end. Shell builds on the same helpers to run a command line through /bin/sh.
extern char **environ;
#endif

namespace fs = std::filesystem;

namespace ktest {

// A file that cannot be opened gives an empty string, just as an empty file does. Binary mode
// keeps line endings as they are on disk; Lf can be applied afterwards to compare text across
// platforms.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. If the open fails, the stream is already bad, the write does
// nothing and the result is false.
bool WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string TempRoot() {
  // Trailing separators are cut because callers add their own, so "/tmp//" becomes "/tmp". The
  // size check keeps a bare "/" from becoming empty.
  std::string root = fs::temp_directory_path().string();
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  return root;
}

// Returns the new folder's path, or an empty string after 100 failed attempts. An empty parent
// means the temporary root.
std::string MakeTempFolder(const std::string &prefix, const std::string &parent) {
  static std::atomic<unsigned> counter{0};
  const std::string base = parent.empty() ? TempRoot() : parent;
  const auto clock = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process id separates test programs running at once, and the atomic counter separates
    // threads and repeated attempts within one program. The clock part is fixed for the call, so a
    // retry gets its new name from the counter alone.
    std::string name = base + kSeparator + prefix + "-" + std::to_string(ProcessId()) + "-" +
                       std::to_string(counter++) + "-" + std::to_string((clock >> 4) % 100000);
    std::error_code error;
    // create_directory returns false without an error when the folder already exists, so an
    // existing folder is not handed out as new; the loop tries the next name.
    if (fs::create_directory(name, error) && !error) return name;
  }
  return {};
}

TempFolder::TempFolder(const std::string &prefix, const std::string &parent)
    : path_(MakeTempFolder(prefix, parent)) {}

TempFolder::~TempFolder() {
  // An empty path means that no folder could be made, so there is nothing to remove.
  if (path_.empty() || keep_) return;
  std::error_code ignored;
  // Files a test made read-only must not keep the folder alive.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

// The old value is looked up through name_, since the parameter has been moved from by then. It
// must be saved before the body overwrites the variable.
ScopedEnv::ScopedEnv(std::string name, const char *value) : name_(std::move(name)), saved_(GetEnv(name_)) {
  SetEnv(name_, value);
}

// A variable that did not exist before is removed again rather than left empty, because a null
// value makes SetEnv delete it.
ScopedEnv::~ScopedEnv() { SetEnv(name_, saved_ ? saved_->c_str() : nullptr); }

namespace {

// Points at the caller's strings without copying them, so the caller has to stay in RegexMatch
// until the job is done.
struct RegexJob {
  const std::string *text, *pattern;
  bool whole, matched = false;
};

void RunRegex(RegexJob *job) {
  // Both building the expression and matching can throw. Catching here turns a malformed pattern
  // into "no match" and keeps the exception from leaving the Windows thread function.
  try {
    const std::regex expression(*job->pattern);
    job->matched = job->whole ? std::regex_match(*job->text, expression) : std::regex_search(*job->text, expression);
  } catch (const std::regex_error &) {
    job->matched = false;
  }
}

#ifdef _WIN32
DWORD WINAPI RegexThread(void *context) {
  RunRegex(static_cast<RegexJob *>(context));
  return 0;
}
#endif

}  // namespace

bool RegexMatch(const std::string &text, const std::string &pattern, bool whole) {
  RegexJob job{&text, &pattern, whole};
#ifdef _WIN32
  // The standard library's matcher recurses once per character on patterns
  // such as "(.|\n)*": a long report needs a deeper stack than a thread's
  // default megabyte.
  HANDLE thread = CreateThread(nullptr, 256u << 20, RegexThread, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return false;
  // The job lives on this function's stack, so the thread must have ended before the result is
  // read and the function returns.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
#else
  RunRegex(&job);
#endif
  return job.matched;
}

std::string Lf(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  // Drops a carriage return only when a newline follows directly. "a\r\r\n" becomes "a\r\n", and a
  // lone "\r" stays.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

std::string ShellQuote(const std::string &text) {
  // Within single quotes the shell treats all characters literally except the quote itself. That
  // one is written by closing the quotes, adding an escaped quote and opening them again: it's
  // becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::vector<std::string> SplitWords(const std::string &line) {
  std::vector<std::string> words;
  std::string word;
  // inWord is tracked apart from the word's text so that '' yields an empty word instead of
  // vanishing. Quotes may also join onto plain text: a 'b c'd gives "a" and "b cd". A backslash is
  // an ordinary character here.
  bool inWord = false, quoted = false;
  for (char c : line) {
    if (c == '\'') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

namespace {

// Where a child's standard streams go before they are read back.
struct OutputFiles {
  // The folder and the files in it go away with this object, so output has to be read while it is
  // still in scope.
  std::string folder, in, out, err;
  OutputFiles() : folder(MakeTempFolder("kiln-child")) {
    in = folder + kSeparator + "in";
    out = folder + kSeparator + "out";
    err = folder + kSeparator + "err";
  }
  ~OutputFiles() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

}  // namespace

#ifdef _WIN32

// ---- Windows ------------------------------------------------------------------------------

void SetEnv(const std::string &name, const char *value) {
  // Both the process block (CreateProcess, GetEnvironmentVariable) and the C
  // runtime's copy (getenv) are kept in step.
  SetEnvironmentVariableA(name.c_str(), value);
  _putenv_s(name.c_str(), value ? value : "");
}

std::optional<std::string> GetEnv(const std::string &name) {
  // With no buffer the call returns the size including the terminating null, while the second call
  // returns the length without it. For "abc" that is 4 and then 3, and the resize drops the extra
  // character.
  DWORD size = GetEnvironmentVariableA(name.c_str(), nullptr, 0);
  if (size == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
  std::string value(size, '\0');
  DWORD got = GetEnvironmentVariableA(name.c_str(), value.data(), size);
  value.resize(got);
  return value;
}

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

void SleepMs(unsigned milliseconds) { Sleep(milliseconds); }

std::string SelfPath() {
  char path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, length);
}

namespace {

// One argument quoted so that CommandLineToArgvW and the C runtime read it
// back unchanged: backslashes count only before a quote.
std::string QuoteArgument(const std::string &argument) {
  // An empty argument must still be quoted, or it would disappear from the command line.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote, so one backslash and
    // a quote become three backslashes and a quote. Before other characters they are copied
    // unchanged.
    if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
    else quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // Trailing backslashes are doubled because the closing quote follows them; otherwise the last
  // one would escape it.
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

std::string CommandLineOf(const std::vector<std::string> &argv) {
  std::string line;
  for (const std::string &argument : argv) {
    if (!line.empty()) line += ' ';
    line += QuoteArgument(argument);
  }
  return line;
}

// Our environment block with the child's changes; names compare without case.
std::string EnvironmentBlock(const RunOptions &options) {
  std::vector<std::string> entries;
  if (char *block = GetEnvironmentStringsA()) {
    for (const char *entry = block; *entry; entry += strlen(entry) + 1) entries.emplace_back(entry);
    FreeEnvironmentStringsA(block);
  }
  for (const auto &[name, value] : options.env) {
    for (auto it = entries.begin(); it != entries.end();) {
      // Requiring '=' right after the name keeps a change to PATH from also removing PATHEXT. An
      // option without a value only removes the entry.
      bool same = it->size() > name.size() && (*it)[name.size()] == '=' &&
                  _strnicmp(it->c_str(), name.c_str(), name.size()) == 0;
      it = same ? entries.erase(it) : it + 1;
    }
    if (value) entries.push_back(name + "=" + *value);
  }
  std::string block;
  // Each entry ends with a null and one more null ends the block, which is the layout
  // CreateProcess expects.
  for (const std::string &entry : entries) block += entry + '\0';
  return block + '\0';
}

HANDLE InheritableFile(const std::string &path, bool write) {
  // The TRUE makes the handle inheritable; without it the child could not use the file as a
  // standard stream.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts the program: false if it could not start, else true with its
// process handle in *handle (null for a Unix program started under Wine).
bool StartProcess(const std::string &program, std::string commandLine, const RunOptions &options,
                  const OutputFiles *files, int *id, HANDLE *handle) {
  HANDLE in = INVALID_HANDLE_VALUE, out = INVALID_HANDLE_VALUE, err = INVALID_HANDLE_VALUE;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  if (files) {
    // The input file must exist before it is opened for reading. With no input given it is empty,
    // so the child reads end of file at once.
    WriteFile(files->in, options.input.value_or(""));
    in = InheritableFile(files->in, false);
    out = InheritableFile(files->out, true);
    err = InheritableFile(files->err, true);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
  }
  std::string environment = EnvironmentBlock(options);
  PROCESS_INFORMATION process{};
  DWORD flags = options.detach ? DETACHED_PROCESS : 0;
  // The program is passed apart from the command line, so argv[0] may differ from the file that is
  // run. Handles are inherited only when the streams are redirected.
  BOOL started = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, files != nullptr, flags,
                                environment.data(), options.folder.empty() ? nullptr : options.folder.c_str(),
                                &startup, &process);
  // These are our copies of the stream handles. The child has its own by now, so they are closed
  // whether or not the start succeeded.
  for (HANDLE handle : {in, out, err})
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  if (!started) return false;
  if (process.hThread) CloseHandle(process.hThread);
  if (id) *id = static_cast<int>(process.dwProcessId);
  *handle = process.hProcess;
  return true;
}

// Takes over the process handle and closes it. The exit code is read before that, and the output
// files only after the process has ended.
RunResult Finish(HANDLE process, const RunOptions &options, const OutputFiles &files) {
  RunResult result;
  result.started = true;
  if (WaitForSingleObject(process, options.timeoutMs) == WAIT_TIMEOUT) {
    result.timedOut = true;
    // 137 is 128 + 9, the same code the Linux side gives a child killed by SIGKILL.
    // TerminateProcess does not wait for the end, hence the second wait.
    TerminateProcess(process, 137);
    WaitForSingleObject(process, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  result.exitCode = static_cast<int>(code);
  result.out = ReadFile(files.out);
  result.err = ReadFile(files.err);
  return result;
}

}  // namespace

RunResult RunCommandLine(const std::string &program, const std::string &commandLine, const RunOptions &options) {
  OutputFiles files;
  HANDLE process = nullptr;
  // A start that yields no process handle counts as not started, since there would be nothing to
  // wait on.
  if (!StartProcess(program, commandLine, options, &files, nullptr, &process) || !process) return {};
  return Finish(process, options, files);
}

RunResult Run(const std::vector<std::string> &argv, const RunOptions &options) {
  if (argv.empty()) return {};
  return RunCommandLine(options.program.empty() ? argv[0] : options.program, CommandLineOf(argv), options);
}

Child::~Child() {
  // Kill comes first because it needs the handle still open to end the process and wait for it.
  Kill();
  if (handle_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool Child::Start(const std::vector<std::string> &argv, const RunOptions &options) {
  // One object holds one child: a second Start is refused once a handle is stored, even after that
  // child has ended.
  if (argv.empty() || handle_) return false;
  HANDLE process = nullptr;
  bool started = StartProcess(options.program.empty() ? argv[0] : options.program, CommandLineOf(argv), options, nullptr, &id_, &process) && process;
  handle_ = reinterpret_cast<intptr_t>(process);
  return started;
}

std::optional<int> Child::Wait(unsigned milliseconds) {
  // The stored code answers later calls. Without a child the result is empty, the same as for one
  // still running.
  if (exit_ || !handle_) return exit_;
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  if (WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  exit_ = static_cast<int>(code);
  return exit_;
}

bool Child::Running() { return handle_ && !Wait(0); }

void Child::Kill() {
  // A child whose end has been recorded is left alone. Otherwise the wait below stores 137 as its
  // exit code, unless it ended by itself first.
  if (!handle_ || exit_) return;
  TerminateProcess(reinterpret_cast<HANDLE>(handle_), 137);
  Wait(INFINITE);
}

namespace {

// Wine's own exports: present only when the program runs under Wine.
using UnixNameFn = char *(__cdecl *)(const wchar_t *);
UnixNameFn WineUnixFileName() {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  return kernel ? reinterpret_cast<UnixNameFn>(reinterpret_cast<void (*)()>(
                      GetProcAddress(kernel, "wine_get_unix_file_name")))
                : nullptr;
}

}  // namespace

// Wine normally maps drive Z: to the Unix root, so this asks for both Wine and a /bin/sh that can
// be seen through that drive.
bool HostShell() {
  return WineUnixFileName() != nullptr && GetFileAttributesA("Z:\\bin\\sh") != INVALID_FILE_ATTRIBUTES;
}

std::string HostPath(const std::string &path) {
  UnixNameFn unixName = WineUnixFileName();
  if (!unixName) return path;
  std::string full = fs::absolute(path).string();
  // The length -1 makes the count include the terminating null, so the wide string is already
  // terminated when it is passed on.
  int units = MultiByteToWideChar(CP_ACP, 0, full.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_ACP, 0, full.c_str(), -1, wide.data(), units);
  char *converted = unixName(wide.c_str());
  if (!converted) return path;
  std::string result = converted;
  // Wine allocates the converted name on the process heap, so it is copied first and then released
  // there.
  HeapFree(GetProcessHeap(), 0, converted);
  return result;
}

int Shell(const std::string &command, std::string *output) {
  if (!HostShell()) return -1;
  // A Unix program started from Wine gives the Windows side no exit code
  // (nor, on every Wine, a handle that waits for its end), so the shell
  // writes its status to a file last, and that file is waited for.
  OutputFiles files;
  const std::string status = files.folder + "\\status";
  // The parentheses run the command in a subshell, so an "exit" in it still lets the echo run. The
  // status is written to a .part file and then renamed, so the polling loop cannot see the file
  // before its content is complete.
  const std::string script = "( " + command + " ) >" + ShellQuote(HostPath(files.out)) + " </dev/null; echo $? >" +
                             ShellQuote(HostPath(status)) + ".part && mv " + ShellQuote(HostPath(status)) +
                             ".part " + ShellQuote(HostPath(status));
  HANDLE process = nullptr;
  if (!StartProcess("Z:\\bin\\sh", CommandLineOf({"/bin/sh", "-c", script}), {}, nullptr, nullptr, &process))
    return -1;
  if (process) CloseHandle(process);
  // Polls every 5 ms for up to 300000 ms of counted sleep. If the status file never appears, the
  // code read below is empty and the result is -1.
  for (int waited = 0; waited < 300000 && GetFileAttributesA(status.c_str()) == INVALID_FILE_ATTRIBUTES; waited += 5)
    Sleep(5);
  const std::string code = ReadFile(status);
  if (output) *output = ReadFile(files.out);
  return code.empty() ? -1 : std::atoi(code.c_str());
}

#else

// ---- Linux --------------------------------------------------------------------------------

void SetEnv(const std::string &name, const char *value) {
  if (value)
    setenv(name.c_str(), value, 1);
  else
    unsetenv(name.c_str());
}

std::optional<std::string> GetEnv(const std::string &name) {
  const char *value = getenv(name.c_str());
  // The value is copied into a string, because a later setenv or unsetenv may invalidate getenv's
  // pointer.
  return value ? std::optional<std::string>(value) : std::nullopt;
}

int ProcessId() { return static_cast<int>(getpid()); }

void SleepMs(unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

std::string SelfPath() {
  std::error_code error;
  // /proc/self/exe links to the running program. If it cannot be read, the result is an empty
  // string.
  return fs::read_symlink("/proc/self/exe", error).string();
}

namespace {

// Starts the program; its pid, or 0.
pid_t StartProcess(const std::vector<std::string> &argv, const RunOptions &options, const OutputFiles *files) {
  // The child's environment: ours with the changes.
  std::vector<std::string> entries;
  for (char **entry = environ; *entry; ++entry) entries.emplace_back(*entry);
  for (const auto &[name, value] : options.env) {
    // Comparing with the '=' included keeps a change to PATH from removing a variable such as
    // PATH_EXTRA. An option without a value only removes the entry.
    for (auto it = entries.begin(); it != entries.end();)
      it = it->compare(0, name.size() + 1, name + "=") == 0 ? entries.erase(it) : it + 1;
    if (value) entries.push_back(name + "=" + *value);
  }
  std::vector<char *> envp, args;
  // The pointers go into the strings themselves, so they are taken only once the list is final;
  // adding an entry later could move the strings.
  for (std::string &entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (std::string &arg : copy) args.push_back(arg.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (files) {
    WriteFile(files->in, options.input.value_or(""));
    posix_spawn_file_actions_addopen(&actions, 0, files->in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, files->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, files->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // File actions run in the order added, so the stream files are opened before the folder changes.
  // A relative program path is looked up after the change, in the new folder.
  if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.detach) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const std::string &program = options.program.empty() ? copy[0] : options.program;
  // posix_spawn returns an error number rather than -1, so a nonzero value means failure. It does
  // not search PATH, so the program has to be given as a path.
  int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? 0 : pid;
}

// The exit code of a wait status, 128 + the signal for a killed child.
int ExitCodeOf(int status, int *signal) {
  // A child ended by SIGKILL, signal 9, gives 137; one that called exit(3) gives 3. The signal
  // pointer may be null and is written only for a killed child.
  if (WIFSIGNALED(status)) {
    if (signal) *signal = WTERMSIG(status);
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to the time (ms) for the child; true with its status once it ended.
bool WaitFor(pid_t pid, unsigned milliseconds, int *status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    // The check comes before the deadline test, so a wait of 0 ms still polls once. A successful
    // waitpid also reaps the child, so its status can be fetched only this one time.
    pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

RunResult Run(const std::vector<std::string> &argv, const RunOptions &options) {
  if (argv.empty()) return {};
  OutputFiles files;
  pid_t pid = StartProcess(argv, options, &files);
  RunResult result;
  if (!pid) return result;
  result.started = true;
  int status = 0;
  if (!WaitFor(pid, options.timeoutMs, &status)) {
    result.timedOut = true;
    kill(pid, SIGKILL);
    // Reaps the killed child and fills in the status that the timed-out wait left unset, from
    // which the exit code and signal are taken.
    waitpid(pid, &status, 0);
  }
  result.exitCode = ExitCodeOf(status, &result.signal);
  result.out = ReadFile(files.out);
  result.err = ReadFile(files.err);
  return result;
}

Child::~Child() { Kill(); }

bool Child::Start(const std::vector<std::string> &argv, const RunOptions &options) {
  if (argv.empty() || handle_) return false;
  // A failed start stores 0 in both fields, which the other methods read as "no child", so Start
  // may be tried again.
  id_ = static_cast<int>(StartProcess(argv, options, nullptr));
  handle_ = id_;
  return id_ != 0;
}

std::optional<int> Child::Wait(unsigned milliseconds) {
  if (exit_ || !handle_) return exit_;
  int status = 0;
  if (!WaitFor(static_cast<pid_t>(id_), milliseconds, &status)) return std::nullopt;
  // The code must be kept because the child has now been reaped and cannot be waited for a second
  // time.
  exit_ = ExitCodeOf(status, nullptr);
  return exit_;
}

bool Child::Running() { return handle_ && !Wait(0); }

void Child::Kill() {
  // Once the end is recorded the pid may belong to another process, so no signal is sent. The wait
  // below reaps the child, for at most 60 seconds.
  if (!handle_ || exit_) return;
  kill(static_cast<pid_t>(id_), SIGKILL);
  Wait(60000);
}

bool HostShell() { return true; }

std::string HostPath(const std::string &path) { return path; }

int Shell(const std::string &command, std::string *output) {
  RunOptions options;
  options.timeoutMs = 300000;  // the command bounds its own tools' time
  RunResult ran = Run({"/bin/sh", "-c", command}, options);
  if (output) *output = ran.out;
  // A shell that did not start or was itself killed by a signal, the timeout included, gives -1.
  // The output is handed over in these cases too.
  return ran.started && !ran.signal ? ran.exitCode : -1;
}

#endif

}  // namespace ktest
