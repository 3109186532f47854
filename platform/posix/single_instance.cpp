#include "veltra/platform/single_instance.h"

#include "veltra/platform/env.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltra::platform {

namespace {

// A folder nobody else can put a file into or read one from: a real folder (lstat: a link is
// not followed), owned by this user, without group or other access.
bool isPrivateFolder(const std::string& folder, std::string* why) {
  struct stat st {};
  if (folder.empty() || folder.front() != '/' || ::lstat(folder.c_str(), &st) != 0) {
    *why = "no such folder";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "not a folder";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *why = "owned by another user";
    return false;
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *why = "open to other users";
    return false;
  }
  return true;
}

std::string homeFolder() {
  if (auto home = getEnv("HOME"); home && !home->empty()) return *home;
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? std::string(entry->pw_dir) : std::string();
}

// "veltra" in the user's cache folder, made for the user alone.
bool fallbackFolder(std::string* folder, std::string* error) {
  std::string base = getEnv("XDG_CACHE_HOME").value_or(std::string());
  if (base.empty() || base.front() != '/') {
    const std::string home = homeFolder();
    base = home.empty() ? std::string() : home + "/.cache";
  }
  if (base.empty()) {
    *error = "no home folder for the instance lock";
    return false;
  }
  *folder = base + "/veltra";
  ::mkdir(base.c_str(), 0700);
  ::mkdir(folder->c_str(), 0700);
  struct stat st {};
  if (::lstat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    ::chmod(folder->c_str(), S_IRWXU);  // ours: made private if it was not
  }
  std::string why;
  if (!isPrivateFolder(*folder, &why)) {
    *error = "the lock folder " + *folder + " cannot be used: " + why;
    return false;
  }
  return true;
}

}  // namespace

SingleInstance SingleInstance::claim(const std::string& name, const std::string& folder, std::string* error) {
  SingleInstance instance;
  auto failOpen = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    instance.first_ = true;
    return std::move(instance);
  };
  std::string lockFolder = folder;
  std::string why;
  if (!isPrivateFolder(lockFolder, &why) && !fallbackFolder(&lockFolder, &why)) return failOpen(why);
  const std::string path = lockFolder + "/" + name + ".lock";
  instance.where_ = path;
  // O_NOFOLLOW: a link at the path cannot make us create or lock another file. In a folder only
  // this user can write to, a link there is a leftover and is replaced.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) return failOpen("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return failOpen("the lock " + path + " is not a file of this user");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    if (code != EWOULDBLOCK) return failOpen("cannot lock " + path + ": " + std::strerror(code));
    return instance;
  }
  instance.native_ = fd;
  instance.first_ = true;
  return instance;
}

SingleInstance SingleInstance::claimForUser(const std::string& name, std::string* error) {
  return claim(name, getEnv("XDG_RUNTIME_DIR").value_or(std::string()), error);
}

void SingleInstance::release() {
  if (native_ != -1) {
    const int fd = static_cast<int>(native_);
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  native_ = -1;
  first_ = false;
}

}  // namespace veltra::platform
