// The resources of the built veltra.exe, read back as Windows reads them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Prefixes the drive "Z:" and turns each '/' into '\', widening one char at a time, so only ASCII
// paths map faithfully; for example "/out/veltra.exe" becomes "Z:\out\veltra.exe".
std::wstring BuildPath(const char* path) {
  std::wstring wide = L"Z:";
  for (const char* c = path; *c != '\0'; ++c) wide += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
  return wide;
}

// The first call asks for the length including the terminator, because -1 says the input is
// null-terminated. The resize then drops that terminator, so empty input yields an empty string.
std::wstring Widen(const char* text) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
  wide.resize(static_cast<size_t>(n - 1));
  return wide;
}

// Each test loads the built executable afresh and frees it afterwards, so tests share no module
// state.
class RunnerResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading as a data file and image resource maps the file for resource lookup only, without
    // running any of its code.
    module_ = ::LoadLibraryExW(BuildPath(VELTRA_TEST_RUNNER_EXE).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    // A failed assertion here stops the test body from running against a null module.
    ASSERT_NE(module_, nullptr) << ::GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  // Looks only for US English resources, so a resource stored under another language counts as
  // absent. Returns an empty string when nothing is found, which the key test relies on. The bytes
  // are copied out, so the string outlives the module.
  std::string Resource(LPCWSTR type, LPCWSTR name) {
    HRSRC found = ::FindResourceExW(module_, type, name, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (found == nullptr) return std::string();
    HGLOBAL loaded = ::LoadResource(module_, found);
    const char* data = static_cast<const char*>(::LockResource(loaded));
    return std::string(data, ::SizeofResource(module_, found));
  }
  HMODULE module_ = nullptr;
};

TEST_F(RunnerResources, VersionBlockHoldsTheNumbersAndTexts) {
  std::wstring path = BuildPath(VELTRA_TEST_RUNNER_EXE);
  DWORD handle = 0;
  DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_NE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()), 0);

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root query "\" returns the fixed-size version record rather than a string.
  ASSERT_NE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length), 0);
  // 2.0.1 and the build number 20260814 modulo 65536.
  EXPECT_EQ(fixed->dwFileVersionMS, (2u << 16) | 0u);
  // 20260814 is 309 × 65536 + 10190, so the low word keeps 10190.
  EXPECT_EQ(fixed->dwFileVersionLS, (1u << 16) | 10190u);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(fixed->dwFileFlags, 0u);
  EXPECT_EQ(fixed->dwFileOS, 4u);
  EXPECT_EQ(fixed->dwFileType, 1u);
  EXPECT_EQ(fixed->dwFileSubtype, 0u);

  struct Text {
    const wchar_t* name;
    std::wstring value;
  } texts[] = {
      {L"CompanyName", Widen(VELTRA_TEST_COMPANY)},
      {L"LegalCopyright", Widen(VELTRA_TEST_COPYRIGHT)},
      {L"FileDescription", L"Veltra"},
      {L"FileVersion", L"2.0.1+20260814"},
      {L"InternalName", L"veltra"},
      {L"OriginalFilename", L"veltra.exe"},
      {L"ProductName", L"Veltra"},
      {L"ProductVersion", L"2.0.1+20260814"},
  };
  for (const Text& text : texts) {
    wchar_t* value = nullptr;
    // The sub-block key must match the language and code page pair that the Translation value is
    // checked for below.
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904e4\\") + text.name;
    ASSERT_NE(::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length), 0)
        << std::string(text.name, text.name + wcslen(text.name));
    EXPECT_EQ(std::wstring(value), text.value);
  }
  WORD* translation = nullptr;
  ASSERT_NE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length),
            0);
  // Four bytes hold exactly one language and code page pair of two WORDs.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 0x04E4);
}

TEST_F(RunnerResources, ManifestAsksForInvokerLevelAndPerMonitorDpi) {
  std::string manifest = Resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty());
  for (const char* part :
       {"level=\"asInvoker\"", "uiAccess=\"false\"", ">PerMonitorV2<",
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

TEST_F(RunnerResources, IconGroupHoldsOne256PixelPngIcon) {
#pragma pack(push, 2)
  // Packing at 2 keeps this at 14 bytes, matching the on-disk group entry; default alignment would
  // pad the DWORD and make it 16.
  struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
  };
#pragma pack(pop)
  std::string group = Resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(101));
  ASSERT_EQ(group.size(), 6u + sizeof(GroupEntry));
  // The 6-byte group header is three WORDs: reserved, resource type and entry count.
  const WORD* header = reinterpret_cast<const WORD*>(group.data());
  EXPECT_EQ(header[1], 1);  // icons
  EXPECT_EQ(header[2], 1);  // one entry
  const auto* entry = reinterpret_cast<const GroupEntry*>(group.data() + 6);
  EXPECT_EQ(entry->width, 0);  // 0 stands for 256
  EXPECT_EQ(entry->height, 0);
  EXPECT_EQ(entry->bitCount, 32);
  EXPECT_EQ(entry->id, 1);
  std::string icon = Resource(MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(1));
  // The group entry's byte count must equal the size of the icon image it points to by id.
  ASSERT_EQ(icon.size(), entry->bytes);
  EXPECT_EQ(icon.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Width and height of the PNG's header chunk.
  EXPECT_EQ(icon.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));
}

TEST_F(RunnerResources, UpdateKeyComesOnlyFromTheBuildSetting) {
  std::string key = Resource(L"DSAPEM", L"DSAPUB");
#ifdef VELTRA_TEST_HAS_UPDATE_KEY
  // rfind with position 0 tests only whether the text starts with the PEM header.
  EXPECT_EQ(key.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
#else
  // This build had no key setting: no key of any kind is built in.
  EXPECT_TRUE(key.empty());
#endif
}

}  // namespace
