#pragma once
// A core host of its own for each test: a program folder (with or without the stand-in
// core), a work folder and a machine lock that no other test uses.

#include "core_host.h"
#include "test_support.h"
#include "veltra/core/clash_ffi.h"

namespace veltra::test {

inline std::string lockNameIn(const TempDir& dir) {
#ifdef _WIN32
  (void)dir;
  return "Global\\" + uniqueName("Veltra.Test.Core");
#else
  return utf8(dir.path() / "lock" / "core.lock");
#endif
}

struct HostFolders {
  TempDir dir;
  fs::path program = dir.path() / "program";
  fs::path work = dir.path() / "work";
  std::string lock = lockNameIn(dir);

  explicit HostFolders(bool withCore) {
    fs::create_directories(program);
#ifndef _WIN32
    fs::create_directories(fs::path(lock).parent_path());
#endif
    if (withCore) {
      fs::copy_file(standinCoreFile(), program / CLASH_FFI_LIBRARY_NAME);
    }
  }

  service::CoreHostOptions options(
      std::chrono::milliseconds startWait = std::chrono::milliseconds(300),
      std::chrono::milliseconds stopWait = std::chrono::milliseconds(1500)) const {
    service::CoreHostOptions o;
    o.programDir = utf8(program);
    o.workDir = utf8(work);
    o.machineLockName = lock;
    o.startWait = startWait;
    o.stopWait = stopWait;
    return o;
  }
};

// A stand-in configuration whose controller listens on the port, with test controls.
inline std::string standinConfig(int port, const std::string& controls = "{}") {
  return "{\"external-controller\":\"127.0.0.1:" + std::to_string(port) + "\",\"x-standin\":" + controls +
         "}";
}

}  // namespace veltra::test
