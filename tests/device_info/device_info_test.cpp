// The device description from the operating system's own sources.
#include <gtest/gtest.h>

#include <string>

#include "veltra/platform/device_info.h"
#include "veltra/platform/program_resource.h"

namespace vp = veltra::platform;

#ifdef _WIN32

#include <filesystem>
#include <fstream>

#include "veltra/platform/process_info.h"
#include "veltra/platform/process_runner.h"

namespace {

// Registry keys the test writes to: MachineId lives under the first, ProductName and
// DisplayVersion under the second.
const char* kSqm = "HKLM\\SOFTWARE\\Microsoft\\SQMClient";
const char* kCurrent = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Runs the system's reg tool with the given arguments, with a 60-second limit and 64 * 1024 as the
// run's second bound.
vp::ProcessResult reg(const std::vector<std::string>& args) {
  const auto program = vp::systemProgramPath("reg");
  EXPECT_TRUE(program.has_value());
  return vp::runProcess(*program, args, {std::chrono::seconds(60), 64 * 1024});
}

// Writes a string value; /f overwrites any existing value without a prompt, and /reg:64 selects
// the 64-bit registry view. ASSERT_TRUE in this void helper returns only from the helper, not from
// the calling test.
void setValue(const char* key, const std::string& name, const std::string& value) {
  const auto r = reg({"add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f", "/reg:64"});
  ASSERT_TRUE(r.started && r.exitCode == 0) << r.error << r.standardError;
}

// The result is ignored, so deleting a value that is not there does not fail the test.
void deleteValue(const char* key, const std::string& name) {
  reg({"delete", key, "/v", name, "/f", "/reg:64"});
}

}  // namespace

// Writes known values and reads them back through readDeviceInfo. It then rewrites the same keys
// to probe non-ASCII text, a deleted value, a value one past kMaxDeviceValueLength and a value
// that is not a string.
TEST(DeviceInfoWine, ReadsTheRegistryValuesTheTestWrote) {
  setValue(kCurrent, "ProductName", "Windows 11 Pro");
  setValue(kCurrent, "DisplayVersion", "23H2");
  setValue(kSqm, "MachineId", "{4D2C1B0A-9E8F-4A3B-8C7D-112233445566}");
  vp::DeviceInfo info = vp::readDeviceInfo();
  EXPECT_EQ(info.productName, "Windows 11 Pro");
  EXPECT_EQ(info.displayVersion, "23H2");
  EXPECT_EQ(info.machineId, "{4D2C1B0A-9E8F-4A3B-8C7D-112233445566}");
  // The test never writes the computer name, so only its presence is checked.
  EXPECT_FALSE(info.computerName.empty());

  // Unicode survives; a missing value and an over-long one read as empty.
  setValue(kCurrent, "ProductName",
           "Windows \xC3\xA9"
           "dition");
  deleteValue(kSqm, "MachineId");
  // kMaxDeviceValueLength + 1 characters is one past the limit; the read must give an empty string
  // rather than a shortened one.
  setValue(kCurrent, "DisplayVersion", std::string(vp::kMaxDeviceValueLength + 1, 'x'));
  info = vp::readDeviceInfo();
  EXPECT_EQ(info.productName,
            "Windows \xC3\xA9"
            "dition");
  EXPECT_EQ(info.machineId, "");
  EXPECT_EQ(info.displayVersion, "");

  // A value of another type is not read as text.
  const auto r = reg({"add", kSqm, "/v", "MachineId", "/t", "REG_DWORD", "/d", "7", "/f", "/reg:64"});
  ASSERT_EQ(r.exitCode, 0) << r.standardError;
  EXPECT_EQ(vp::readDeviceInfo().machineId, "");
  // Removed again so the value does not outlast the test.
  deleteValue(kSqm, "MachineId");
}

// Expects the version and internal name carried by this test program's own version resource.
TEST(DeviceInfoWine, ReadsTheProgramsVersionBlock) {
  const vp::PackageInfo info = vp::readPackageInfo();
  EXPECT_EQ(info.productVersion, "2.5.1+317");
  EXPECT_EQ(info.internalName, "veltra.test");
}

// The updater reads a downloaded installer's own version so: a copy of this program under
// another name (and a folder name with a blank) states its version; a file with no version
// block, or none at all, states nothing.
TEST(DeviceInfoWine, ReadsTheVersionBlockOfAnotherProgramFile) {
  // The blank in the folder name checks that paths containing spaces are read.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "veltra version test";
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / "Veltra-2.5.1-setup.exe";
  // overwrite_existing lets a rerun succeed when a copy from an earlier run is still there.
  std::filesystem::copy_file(vp::executablePath(), copy, std::filesystem::copy_options::overwrite_existing);
  const std::filesystem::path text = folder / "notes.exe";
  {
    // Starts with MZ but holds no program structure, so it has no version block to read.
    std::ofstream out(text, std::ios::binary | std::ios::trunc);
    out << "MZ no program here";
  }
  const vp::PackageInfo info = vp::readFilePackageInfo(copy.string());
  EXPECT_EQ(info.productVersion, "2.5.1+317");
  EXPECT_EQ(info.internalName, "veltra.test");
  EXPECT_EQ(vp::readFilePackageInfo(text.string()).productVersion, "");
  // A path to no file at all gives an empty version, not an error.
  EXPECT_EQ(vp::readFilePackageInfo((folder / "missing.exe").string()).productVersion, "");
  std::filesystem::remove_all(folder);
}

TEST(DeviceInfoWine, ReadsADataResourceByTypeAndNameWithinItsBound) {
  const auto data = vp::readProgramResource("TESTDATA", "SAMPLE");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->substr(0, 20), "sample resource text");
  // A bound of 4 bytes is smaller than the resource, whose first 20 bytes alone exceed it, so
  // nothing is returned.
  EXPECT_FALSE(vp::readProgramResource("TESTDATA", "SAMPLE", 4).has_value());
  // A type and name pair this program does not carry gives no data.
  EXPECT_FALSE(vp::readProgramResource("DSAPEM", "DSAPUB").has_value());
}

#else

#include <fstream>
#include <filesystem>

namespace {

// Each test gets a folder named from gtest's random seed and the test name. files_ points
// readDeviceInfo at files in that folder instead of the system's own.
class DeviceInfoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("veltra-device-info-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    files_.osRelease = (dir_ / "os-release").string();
    files_.osReleaseFallback = (dir_ / "lib-os-release").string();
    files_.machineId = (dir_ / "machine-id").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& path, const std::string& text) {
    // Binary mode keeps the text byte for byte, with no newline translation.
    std::ofstream(path, std::ios::binary) << text;
  }

  std::filesystem::path dir_;
  vp::DeviceInfoFiles files_;
};

}  // namespace

// Linux programs carry no version block: the build's version stands in for it, in the block's
// form ("major.minor.patch+build"), so the About row and the update check have one.
TEST(PackageInfoPosix, IsTheBuildsVersion) {
  const vp::PackageInfo info = vp::readPackageInfo();
  EXPECT_EQ(info.productVersion, VELTRA_EXPECTED_PRODUCT_VERSION);
  EXPECT_EQ(info.internalName, "veltra");
}

// PRETTY_NAME is preferred over NAME. Double and single quotes are stripped, the comment line is
// skipped and the machine id's trailing newline is dropped.
TEST_F(DeviceInfoFiles, ReadsNameVersionAndMachineIdFromTheFiles) {
  write(files_.osRelease,
        "# comment\nNAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "VERSION_ID='12'\nID=debian\n");
  write(files_.machineId, "0123456789abcdef0123456789abcdef\n");
  const vp::DeviceInfo info = vp::readDeviceInfo(files_);
  EXPECT_EQ(info.productName, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info.displayVersion, "12");
  EXPECT_EQ(info.machineId, "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(info.computerName.empty());
}

TEST_F(DeviceInfoFiles, FallsBackAndLeavesWhatIsMissingOrUnsafeEmpty) {
  struct Case {
    const char* what;
    std::string osRelease;  // empty: file absent
    std::string fallback;
    std::string machineId;
    std::string product, version, id;
  };
  const std::string longId(vp::kMaxDeviceValueLength + 1, 'a');
  // The fallback file is read when the first is absent. NAME stands in when PRETTY_NAME is
  // missing, and escaped quotes are unescaped. A tab inside a quoted value empties that field.
  // Spaces around the machine id are trimmed. Lines with an empty key, no '=' or no value are
  // ignored.
  const Case cases[] = {
      {"no files at all", "", "", "", "", "", ""},
      {"fallback file, NAME only, escapes", "", "NAME=\"Arch \\\"Linux\\\"\"\n", "id\n", "Arch \"Linux\"", "",
       "id"},
      {"over-long machine id", "NAME=x\n", "", longId, "x", "", ""},
      {"control character in a value", "NAME=\"a\tb\"\nVERSION_ID=1\n", "", "  spaced  \n", "", "1",
       "spaced"},
      {"lines without a value", "=x\nNAME\nVERSION_ID=\n", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    // All three files are removed first so that no case sees files left by the one before it. An
    // empty field in a case leaves that file absent.
    std::filesystem::remove(files_.osRelease);
    std::filesystem::remove(files_.osReleaseFallback);
    std::filesystem::remove(files_.machineId);
    if (!c.osRelease.empty()) write(files_.osRelease, c.osRelease);
    if (!c.fallback.empty()) write(files_.osReleaseFallback, c.fallback);
    if (!c.machineId.empty()) write(files_.machineId, c.machineId);
    const vp::DeviceInfo info = vp::readDeviceInfo(files_);
    EXPECT_EQ(info.productName, c.product) << c.what;
    EXPECT_EQ(info.displayVersion, c.version) << c.what;
    EXPECT_EQ(info.machineId, c.id) << c.what;
  }
}

#endif
