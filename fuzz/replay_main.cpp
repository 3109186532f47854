// Replays a fuzz target's corpus once: every regular file under the folders (or the files)
// given is one input. A crash or a failed check inside the target ends the program, so the
// test fails; a corpus with no file fails too, as the test would then check nothing.
// The targets keep their files in the temporary folder: the replay runs in a child process
// whose TMPDIR is a new folder, which the parent removes however the child ended.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

bool readFile(const std::filesystem::path& path, std::vector<std::uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int replay(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path root(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_regular_file(root, ec)) {
      files.push_back(root);
      continue;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
    if (ec) {
      std::fprintf(stderr, "cannot read %s: %s\n", argv[i], ec.message().c_str());
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no corpus file found\n");
    return 2;
  }
  for (const auto& file : files) {
    std::vector<std::uint8_t> bytes;
    if (!readFile(file, &bytes)) {
      std::fprintf(stderr, "cannot read %s\n", file.string().c_str());
      return 2;
    }
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.string().c_str(), bytes.size());
    // An empty vector's data() may be null; the targets get a valid pointer as libFuzzer gives.
    static const std::uint8_t kEmpty = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &kEmpty : bytes.data(), bytes.size());
  }
  std::printf("%zu corpus files replayed\n", files.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  std::string folder = (std::filesystem::temp_directory_path(ec) / "veltra-fuzz-replay.XXXXXX").string();
  if (ec || ::mkdtemp(folder.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 2;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TMPDIR", folder.c_str(), 1);
    std::exit(replay(argc, argv));
  }
  int status = 0;
  const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
  std::filesystem::remove_all(folder, ec);
  if (!waited) {
    std::fprintf(stderr, "cannot run the replay\n");
    return 2;
  }
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "the replay ended with signal %d\n", WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
