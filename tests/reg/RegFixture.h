// A registry of its own for each test.
//
// On Linux KILN_REGISTRY_DIR points at a fresh temporary folder (in memory
// where the machine has /dev/shm, so that the many synced writes of the
// crash tests stay cheap). On Windows the hives are the system's registry:
// each test gets a key root "Software\Kiln Tests\<process>-<test>" in the
// user's hive with one key standing for each hive, which RegOverridePredefKey
// puts in place of HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE for this process;
// the root goes with everything under it when the test ends.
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

#ifdef _WIN32

class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = "Software\\Kiln Tests\\" + std::to_string(GetCurrentProcessId()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (root_ + "\\user").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &user_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (root_ + "\\machine").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &machine_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, user_), ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_), ERROR_SUCCESS);
  }

  void TearDown() override {
    uint32_t zero = 0;
    KOptSet(KOPT_UTF8, &zero, 4);
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (user_) RegCloseKey(user_);
    if (machine_) RegCloseKey(machine_);
    EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str()), ERROR_SUCCESS);
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Kiln Tests");  // gone once no other test has a root there
  }

  // Whether the hive holds the key (a path from the hive's root).
  static bool HasKey(bool machine, const std::string &path) {
    HKEY key;
    if (RegOpenKeyExA(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  std::string root_;
  HKEY user_ = nullptr, machine_ = nullptr;
};

#else

class RegistryTest : public testing::Test {
 protected:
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

  // Whether the hive holds the key: its own section, or a section below it.
  bool HasKey(bool machine, const std::string &path) const {
    const std::string section = std::string("[") + (machine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\") + path;
    const std::string text = ReadFile(machine ? MachineHive() : UserHive());
    return text.find(section + "]") != std::string::npos || text.find(section + "\\") != std::string::npos;
  }

  std::string folder_;
};

#endif
