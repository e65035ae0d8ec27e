// KilnTestSupport.h - what the test suites need from the operating system,
// in one form for Linux and Windows: temporary folders, environment
// variables, child programs (started, waited for with their exit code and
// output, killed), the running program's path, sleeping, and the host's
// shell for the outside tools some tests drive (zip, python3, openssl).
//
// Tests are not library modules: this file's implementation includes the
// OS headers directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ktest {

// The platform's folder separator, and a program's file name as the build
// writes it ("name" on Linux, "name.exe" on Windows).
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
inline constexpr const char *kExeSuffix = ".exe";
#else
inline constexpr char kSeparator = '/';
inline constexpr const char *kExeSuffix = "";
#endif
inline std::string ExeName(const std::string &base) { return base + kExeSuffix; }

// The system's folder for temporary files, without a trailing separator.
std::string TempRoot();

// A fresh, uniquely named folder under TempRoot (or under `parent`), removed
// with everything in it when the object goes. path() is empty if it could
// not be made.
class TempFolder {
 public:
  explicit TempFolder(const std::string &prefix = "kiln", const std::string &parent = "");
  ~TempFolder();
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  const std::string &path() const { return path_; }
  // path() + separator + name.
  std::string operator/(const std::string &name) const { return path_ + kSeparator + name; }
  // Leaves the folder on disk.
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// A made folder name without the object: the caller removes it.
std::string MakeTempFolder(const std::string &prefix = "kiln", const std::string &parent = "");

// The process's environment. SetEnv with a null value removes the variable.
void SetEnv(const std::string &name, const char *value);
inline void UnsetEnv(const std::string &name) { SetEnv(name, nullptr); }
std::optional<std::string> GetEnv(const std::string &name);

// Sets (or, with null, removes) a variable for the object's lifetime and
// puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

int ProcessId();
void SleepMs(unsigned milliseconds);
// The full path of the running test program.
std::string SelfPath();

// How a child program runs. Output goes to files in a scratch folder and is
// read back when the child ends, so a chatty child never blocks on a pipe.
struct RunOptions {
  std::string program;  // the program to start; empty: argv[0]
  std::string folder;   // working folder; empty: ours
  // Variables to set (a value) or remove (nullopt) in the child only.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::string> input;  // its standard input; none: an empty one
  unsigned timeoutMs = 60000;        // killed after this long
  bool detach = false;               // no controlling terminal / console of its own
};

struct RunResult {
  bool started = false;
  bool timedOut = false;
  // The exit code; for a child ended by a signal (Linux), 128 + the signal.
  int exitCode = -1;
  int signal = 0;  // the signal that ended it (Linux), else 0
  std::string out, err;
};

// Runs argv[0] (a path; or options.program, with argv[0] then only the
// name the child sees) with the arguments, waits and returns what it did.
// On Windows the arguments are quoted so that the child's C runtime splits
// them back into the same vector.
RunResult Run(const std::vector<std::string> &argv, const RunOptions &options = {});

#ifdef _WIN32
// Windows only: runs the program with exactly this command line.
RunResult RunCommandLine(const std::string &program, const std::string &commandLine,
                         const RunOptions &options = {});
#endif

// A child program that runs on while the test goes on.
class Child {
 public:
  Child() = default;
  ~Child();  // kills a child still running
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  bool Start(const std::vector<std::string> &argv, const RunOptions &options = {});
  bool Running();
  // Waits up to the time (ms) for its end; its exit code, or nullopt.
  std::optional<int> Wait(unsigned milliseconds);
  void Kill();
  int Id() const { return id_; }

 private:
  intptr_t handle_ = 0;
  int id_ = 0;
  std::optional<int> exit_;
};

// The host's POSIX shell: on Linux the system's, under Wine the Unix one
// the Windows program runs on. HostShell() is false where there is none
// (Windows itself). Shell runs the command there (for at most 5 minutes)
// and returns its exit status (-1 where it could not run), with its
// standard output in *output.
bool HostShell();
int Shell(const std::string &command, std::string *output = nullptr);
// A path of ours as the host shell's programs see it: under Wine the Unix
// path of a Windows one, elsewhere the path as it is. ShellQuote makes any
// text one word for the POSIX shell.
std::string HostPath(const std::string &path);
std::string ShellQuote(const std::string &text);

// The words of an argument line for Run: blanks part them, single quotes
// keep a word whole, and nothing else is special (no shell sees the line).
std::vector<std::string> SplitWords(const std::string &line);

// The text with each CR LF as LF: what a Windows program prints in text mode
// read as the Linux one prints it.
std::string Lf(const std::string &text);

// Reads or writes a whole file in binary.
std::string ReadFile(const std::string &path);
bool WriteFile(const std::string &path, const std::string &bytes);

}  // namespace ktest
