// A registry of its own for each test. On Linux KILN_REGISTRY_DIR points at
// a fresh temporary folder (in memory where the machine has /dev/shm, so that
// the many synced writes of the crash tests stay cheap). On Windows the two
// predefined roots are redirected for the process, HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE each to a fresh key of the test's own, so no real
// setting is read or touched.
#pragma once

#include "KErr.h"
#include "KOpt.h"
#include "KPlatBase.h"
#include "KPlatRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

// Whether the settings live in the hive text files that tests read back.
#ifdef _WIN32
inline constexpr bool kHiveFiles = false;
#else
inline constexpr bool kHiveFiles = true;
#endif

class RegistryTest : public testing::Test {
 protected:
#ifdef _WIN32
  void SetUp() override {
    scratch_ = "Software\\Kiln Tests\\" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(GetTickCount());
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (scratch_ + "\\User").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &user_, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (scratch_ + "\\Machine").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &machine_, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, user_), ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_), ERROR_SUCCESS);
    KPlatRegDropCache();
  }

  void TearDown() override {
    uint32_t zero = 0;
    KOptSet(KOPT_UTF8, &zero, 4);
    KPlatRegDropCache();
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (user_) RegCloseKey(user_);
    if (machine_) RegCloseKey(machine_);
    RegDeleteTreeA(HKEY_CURRENT_USER, scratch_.c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Kiln Tests");  // only once empty
  }

  std::string scratch_;
  HKEY user_ = nullptr, machine_ = nullptr;
#else
  void SetUp() override {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : testing::TempDir();
    std::string pattern = base + "/kiln-reg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    setenv("KILN_REGISTRY_DIR", folder_.c_str(), 1);
    KPlatRegDropCache();
  }

  void TearDown() override {
    uint32_t zero = 0;
    KOptSet(KOPT_UTF8, &zero, 4);
    unsetenv("KILN_REGISTRY_DIR");
    KPlatRegDropCache();
    std::error_code ignored;
    std::filesystem::permissions(UserHive(), std::filesystem::perms::owner_all, ignored);
    std::filesystem::permissions(MachineHive(), std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(folder_, ignored);
  }
#endif

  std::string UserHive() const { return folder_ + "/user.reg"; }
  std::string MachineHive() const { return folder_ + "/system.reg"; }

  static std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::string folder_;
};
