/*
 * Builds the core's working folder W on POSIX so that nothing another user controls can sit on its
 * path. prepare_work_folder walks from "/" down to W, opening each folder inside the descriptor of
 * the one before it and never following a link. Folders above W must belong to the service's
 * effective user and be closed to other writers. W, W/log and the rule-set folder are taken over
 * as owner-only. Then the log file is made, and each requested rule set is copied in by writing a
 * temporary file and renaming it. Fd owns every descriptor along the way, and the first failure
 * ends the walk with its error.
 */
#include "work_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace veltra::service {

namespace {

// A rule set larger than this is no shipped file.
constexpr off_t kMaxRuleSetBytes = 64 * 1024 * 1024;

// Reads errno when called, so it must be built before any later call that could change errno.
Error systemError(const std::string& what) { return Error(std::strerror(errno)).context(what); }

// Owns at most one descriptor (-1 when none) and closes it on destruction or reset; it can be
// moved but not copied.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // The descriptor held before the move is closed first, and a self-move leaves it untouched.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  // Calling it again after a close does nothing, since fd_ is already -1.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Removes everything inside the open folder without following a link.
Status emptyFolder(int dirFd, const std::string& shown) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // listed and dirFd stays open for the caller.
  int listFd = ::dup(dirFd);
  if (listFd < 0) {
    return systemError("empty " + shown);
  }
  DIR* dir = ::fdopendir(listFd);
  // fdopendir failed and did not take listFd, so it is closed here.
  if (dir == nullptr) {
    ::close(listFd);
    return systemError("empty " + shown);
  }
  Status result;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Links are examined and removed as links, never followed into.
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      result = systemError("empty " + shown);
      break;
    }
    if (S_ISDIR(info.st_mode)) {
      // A subfolder is emptied through its own no-follow descriptor before unlinkat removes it
      // below.
      int child = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        result = systemError("empty " + shown);
        break;
      }
      result = emptyFolder(child, shown);
      ::close(child);
      // The first failure stops the listing; entries already removed stay gone.
      if (!result) break;
    }
    if (::unlinkat(dirFd, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      result = systemError("empty " + shown);
      break;
    }
  }
  ::closedir(dir);
  // An empty folder returns the default, successful Status.
  return result;
}

Result<Fd> openFolderAt(int parent, const std::string& name, const std::string& shown) {
  // O_NOFOLLOW makes a link fail with ELOOP and O_DIRECTORY makes a file fail with ENOTDIR; both
  // are reported as "not a folder".
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return Error("not a folder (a link or a file): " + shown);
    }
    return systemError("open " + shown);
  }
  return fd;
}

// One folder above W: made by the service when missing; else it must be the service user's
// and writable by no one else, so nobody can put a link or another folder in the place of
// what lies below it.
Result<Fd> parentFolder(int parent, const std::string& name, const std::string& shown) {
  // An existing folder is accepted here and checked below on the descriptor actually opened.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return systemError("create " + shown);
  }
  auto fd = openFolderAt(parent, name, shown);
  if (!fd) {
    return fd;
  }
  struct stat info {};
  if (::fstat(fd.value().get(), &info) != 0) {
    return systemError("stat " + shown);
  }
  if (info.st_uid != ::geteuid()) {
    return Error("a folder above the work folder belongs to another user: " + shown);
  }
  // The sticky bit lets a shared folder pass: mode 01777 is accepted, 0775 is refused.
  if ((info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return Error("a folder above the work folder is writable by other users: " + shown);
  }
  return fd;
}

// W or a folder of W: made owner-only, or taken over (owner the service, mode 0700) and
// emptied when someone else made it or could write it.
Result<Fd> ownFolder(int parent, const std::string& name, const std::string& shown) {
  // made is true only when this call created the folder, so it holds nothing yet.
  const bool made = ::mkdirat(parent, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    return systemError("create " + shown);
  }
  auto opened = openFolderAt(parent, name, shown);
  if (!opened) {
    return opened;
  }
  Fd fd = std::move(opened.value());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return systemError("stat " + shown);
  }
  // A folder only the service could write was the service's all along: what it holds stays.
  const bool ours = info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
  // chown is attempted only when the uid or gid differs from the service's.
  if ((info.st_uid != ::geteuid() || info.st_gid != ::getegid()) &&
      ::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) {
    return systemError("take ownership of " + shown);
  }
  // What the core writes there (its log, its cache) tells which hosts a user visited.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return systemError("restrict " + shown);
  }
  // Emptying comes only after the ownership and mode changes above.
  if (!made && !ours) {
    if (Status emptied = emptyFolder(fd.get(), shown); !emptied) {
      return emptied.error();
    }
  }
  return fd;
}

// The core's log: a regular file for the service alone, made before the core opens it.
Status ownLog(int logFolder, const std::string& shown) {
  // O_NONBLOCK keeps a FIFO placed there from making the open wait for a reader; no O_TRUNC, so an
  // existing log keeps its lines.
  Fd fd(::openat(logFolder, "clash.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                 0600));
  if (!fd.ok()) {
    return systemError("open " + shown);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return systemError("stat " + shown);
  }
  // A FIFO, device or other non-regular file is refused even though it opened.
  if (!S_ISREG(info.st_mode)) {
    return Error("not a regular file: " + shown);
  }
  if ((info.st_uid != ::geteuid() || info.st_gid != ::getegid()) &&
      ::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) {
    return systemError("take ownership of " + shown);
  }
  if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return systemError("restrict " + shown);
  }
  return {};
}

// Reads the whole file, with its size taken from fstat on the opened descriptor.
Result<std::string> readRuleSet(const std::string& source) {
  Fd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    return systemError("open " + source);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return systemError("stat " + source);
  }
  // The limit caps the allocation below: a file over 64 MiB is refused.
  if (!S_ISREG(info.st_mode) || info.st_size > kMaxRuleSetBytes) {
    return Error("not a rule-set file: " + source);
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    // EINTR is retried; a read returning 0 before the stated size means the file shrank and is an
    // error. Bytes added after fstat are not read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return n == 0 ? Error("read " + source + ": shorter than it was") : systemError("read " + source);
    }
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// A copy already the same stays; else a new file takes its place whole, so a core still
// reading the old one never sees a half-written file.
Status copyRuleSet(int folder, const RuleSetCopy& copy, const std::string& shownFolder) {
  // The source is read in full before anything in the folder changes.
  auto bytes = readRuleSet(copy.source);
  if (!bytes) {
    return bytes.error();
  }
  const std::string shown = shownFolder + "/" + copy.name;
  {
    // Any failure in this comparison, including a short read, simply falls through to rewriting
    // the copy.
    Fd current(::openat(folder, copy.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (current.ok() && ::fstat(current.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) == bytes.value().size()) {
      std::string have(bytes.value().size(), '\0');
      if (::read(current.get(), have.data(), have.size()) == static_cast<ssize_t>(have.size()) &&
          have == bytes.value()) {
        return {};
      }
    }
  }
  // The static counter with the process id gives each temporary name ".<name>.new-<pid>-<n>" its
  // own suffix; O_EXCL refuses a name that already exists.
  static std::atomic<unsigned> counter{0};
  const std::string temp =
      "." + copy.name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  Fd out(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) {
    return systemError("create " + shownFolder + "/" + temp);
  }
  std::size_t done = 0;
  while (done < bytes.value().size()) {
    ssize_t n = ::write(out.get(), bytes.value().data() + done, bytes.value().size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is built before unlinkat so that it carries write's errno.
      Error error = systemError("write " + shown);
      ::unlinkat(folder, temp.c_str(), 0);
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closed before the rename so the file is complete when it takes the copy's name.
  out.reset();
  // Both names are in the same folder, so renameat swaps the file in one step.
  if (::renameat(folder, temp.c_str(), folder, copy.name.c_str()) != 0) {
    Error error = systemError("replace " + shown);
    ::unlinkat(folder, temp.c_str(), 0);
    return error;
  }
  return {};
}

}  // namespace

// Splits W into parts: "/var/lib//x/./w" gives var, lib, x, w, while any ".." part refuses the
// whole path.
Status prepare_work_folder(const std::string& workDir, const std::vector<RuleSetCopy>& ruleSets) {
  if (workDir.empty() || workDir.front() != '/') {
    return Error("not a full path: " + workDir);
  }
  // The folders from "/" down to W's parent, each opened inside the one before it.
  std::vector<std::string> parts;
  for (std::size_t start = 1; start <= workDir.size();) {
    std::size_t end = workDir.find('/', start);
    if (end == std::string::npos) end = workDir.size();
    std::string part = workDir.substr(start, end - start);
    if (part == "..") {
      return Error("not a plain path: " + workDir);
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  // "/" or a run of slashes alone leaves no part to make W.
  if (parts.empty()) {
    return Error("not a folder below \"/\": " + workDir);
  }
  Fd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) {
    return systemError("open /");
  }
  std::string shown;
  // Every part except the last is a parent; the move assignment closes each previous folder's
  // descriptor.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    shown += "/" + parts[i];
    auto next = parentFolder(folder.get(), parts[i], shown);
    if (!next) {
      return next.error();
    }
    folder = std::move(next.value());
  }
  shown += "/" + parts.back();
  auto work = ownFolder(folder.get(), parts.back(), shown);
  if (!work) {
    return work.error();
  }
  // W/log and its file are readied before the core starts writing there.
  auto log = ownFolder(work.value().get(), "log", shown + "/log");
  if (!log) {
    return log.error();
  }
  if (Status made = ownLog(log.value().get(), shown + "/log/clash.log"); !made) {
    return made;
  }
  // The rule-set folder is made or taken over only when rule sets are asked for.
  if (!ruleSets.empty()) {
    const std::string shownSets = shown + "/" + kRuleSetFolder;
    auto sets = ownFolder(work.value().get(), kRuleSetFolder, shownSets);
    if (!sets) {
      return sets.error();
    }
    for (const RuleSetCopy& copy : ruleSets) {
      if (Status copied = copyRuleSet(sets.value().get(), copy, shownSets); !copied) {
        // The first failing copy ends the loop, and its error is wrapped with the rule set's name.
        return copied.error().context("copy the built-in rule set " + copy.name);
      }
    }
  }
  return {};
}

}  // namespace veltra::service
