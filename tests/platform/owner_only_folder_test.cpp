// The folder that holds the controller secret is the user's alone. Wine does not enforce access
// lists, so on Windows the test reads back the list that was set. Wine 8 reads the list back from
// the Unix mode it derived (so the entries show, the protected mark does not).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "veltra/platform/owner_only_folder.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
namespace vp = veltra::platform;

namespace {

class OwnerOnlyFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The name joins the run's random seed, a count of fixtures made in this process and the
    // fixture's address, so tests that run again or side by side in one temp folder get different
    // folders; with seed 7, the second fixture gets "veltra-owner-only-7-2-" followed by its
    // address.
    root_ = fs::temp_directory_path() /
            ("veltra-owner-only-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             std::to_string(++counter) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::error_code ec;
    // Anything left under the same name is cleared first, because create_directories returns false
    // when the folder already exists and would fail the assertion below.
    fs::remove_all(root_, ec);
    ASSERT_TRUE(fs::create_directories(root_ / "runtime", ec)) << ec.message();
  }
  void TearDown() override {
    std::error_code ec;
    // Errors go into ec, so teardown never throws even when the folder cannot be removed.
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(OwnerOnlyFolderTest, AMissingFolderOrAFileIsRefusedWithAReason) {
  std::string error;
  // A path that does not exist must be refused, and its reason must contain "not a folder".
  EXPECT_FALSE(vp::restrictFolderToUser((root_ / "absent").string(), &error));
  EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
  const fs::path file = root_ / "file";
  {
    // fopen in write mode leaves an empty file. For it, the test checks only that some reason is
    // given, not its words.
    std::FILE* f = std::fopen(file.string().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  error.clear();
  EXPECT_FALSE(vp::restrictFolderToUser(file.string(), &error));
  EXPECT_FALSE(error.empty());
}

#ifndef _WIN32

TEST_F(OwnerOnlyFolderTest, TheFolderGetsModeOwnerOnly) {
  const fs::path folder = root_ / "runtime";
  // Starting from 0755 shows that the call removes the group and other bits, instead of finding a
  // mode that was already tight.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  std::string error;
  ASSERT_TRUE(vp::restrictFolderToUser(folder.string(), &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The 07777 mask keeps the permission, set-ID and sticky bits and drops the file-type bits, so
  // 0700 means the owner alone may read, write and enter.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

#else

// The first GetTokenInformation call only reports the size the buffer needs. The SID points into
// that buffer, so its bytes are copied out before the buffer is freed.
std::vector<BYTE> tokenUserSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

// Only allow and deny entries get a mask and SID bytes. Any other entry type keeps mask 0 and an
// empty SID.
struct ReadBack {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  struct Entry {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    std::vector<BYTE> sid;
  };
  std::vector<Entry> entries;
};

// The folder's access list as the system reports it.
ReadBack readBack(const fs::path& folder) {
  ReadBack out;
  std::wstring name = folder.wstring();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Only the DACL is requested. dacl points into sd, so sd is freed with LocalFree only after
  // every entry has been copied.
  const DWORD code = GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, &dacl, nullptr, &sd);
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_SUCCESS));
  if (code != ERROR_SUCCESS) return out;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &out.control, &revision);
  // A null DACL yields no entries. An entry that GetAce cannot read is skipped, which leaves the
  // count short.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    ReadBack::Entry e{header->AceType, header->AceFlags, 0, {}};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Allow and deny entries share one layout, so the allowed struct reads both. The SID starts
      // at SidStart and gives its own length.
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      e.mask = allowed->Mask;
      PSID sid = &allowed->SidStart;
      e.sid.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
    }
    out.entries.push_back(std::move(e));
  }
  LocalFree(sd);
  return out;
}

// "type/flags/mask/SID" per entry, for the failure messages.
std::string describe(const ReadBack& acl) {
  std::string out = "control " + std::to_string(acl.control) + ":";
  for (const auto& e : acl.entries) {
    char* text = nullptr;
    std::string sid = "?";
    // An entry without copied SID bytes, or one whose conversion fails, prints as "?".
    if (!e.sid.empty() && ConvertSidToStringSidA(const_cast<BYTE*>(e.sid.data()), &text)) {
      sid = text;
      LocalFree(text);
    }
    out += " " + std::to_string(e.type) + "/" + std::to_string(e.flags) + "/" + std::to_string(e.mask) + "/" +
           sid;
  }
  return out;
}

TEST_F(OwnerOnlyFolderTest, TheFolderGetsAProtectedListOfTheUserAndSystemOnly) {
  const fs::path folder = root_ / "runtime";
  std::string error;
  ASSERT_TRUE(vp::restrictFolderToUser(folder.string(), &error)) << error;
  // Twice: setting it again keeps the same two entries, not a growing list.
  ASSERT_TRUE(vp::restrictFolderToUser(folder.string(), &error)) << error;

  // SECURITY_MAX_SID_SIZE fits any SID, and CreateWellKnownSid writes the real length into
  // systemSize, which trims the copy.
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof(system);
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize));
  const std::vector<BYTE> systemSid(system, system + systemSize);
  const std::vector<BYTE> user = tokenUserSid();

  const ReadBack acl = readBack(folder);
  // ntdll exports wine_get_version only under Wine, so its presence skips the protected-flag check
  // while the entry checks still run.
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!wine) {
    EXPECT_TRUE(acl.control & SE_DACL_PROTECTED)
        << "entries inherited from the parent are cut off; " << describe(acl);
  }
  // ASSERT stops the test here, so the loop below only ever sees exactly two entries.
  ASSERT_EQ(acl.entries.size(), 2u) << describe(acl);
  std::vector<std::vector<BYTE> > granted;
  for (const auto& e : acl.entries) {
    EXPECT_EQ(e.type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(e.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    // Both inherit bits must be set, while INHERITED_ACE must be clear, so each entry is the
    // folder's own and passes down to what is created inside.
    EXPECT_EQ(e.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
        << "files made inside inherit the list";
    EXPECT_EQ(e.flags & INHERITED_ACE, 0) << "an explicit entry";
    granted.push_back(e.sid);
  }
  // The order of the entries is not checked; each SID only has to appear among them.
  EXPECT_NE(std::find(granted.begin(), granted.end(), user), granted.end()) << "the current user";
  EXPECT_NE(std::find(granted.begin(), granted.end(), systemSid), granted.end()) << "SYSTEM";
}

#endif

}  // namespace
