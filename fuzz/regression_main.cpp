// Runs a fuzz target over its saved corpus without libFuzzer, so the normal g++ build keeps every
// input that once mattered as a regression test: each file of each folder named on the command
// line goes to LLVMFuzzerTestOneInput in a child process of its own, so a trap in one input is
// reported by name and the rest still run. Ends with "N passed, M failed".
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The child's verdict on one input: empty when it passed, otherwise why it did not.
std::string run_one(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "cannot be read";
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());

    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return std::string("fork failed: ") + std::strerror(errno);
    if (child == 0) {
        const int status = LLVMFuzzerTestOneInput(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ::_exit(status == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return std::string("waitpid failed: ") + std::strerror(errno);
    }
    if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "exit status " + std::to_string(WEXITSTATUS(status));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER...\n", argv[0]);
        return 2;
    }
    // Line by line, so each verdict follows the child's own complaint on stderr.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(argv[i], error), end; !error && it != end;
             it.increment(error))
            if (it->is_regular_file()) files.push_back(it->path());
        if (error) {
            std::fprintf(stderr, "%s: %s\n", argv[i], error.message().c_str());
            return 2;
        }
    }
    // An empty corpus is a broken set-up (a wrong folder), not a pass.
    if (files.empty()) {
        std::fprintf(stderr, "no corpus files found\n");
        return 2;
    }
    std::sort(files.begin(), files.end());

    std::size_t passed = 0, failed = 0;
    for (const auto& file : files) {
        const std::string verdict = run_one(file);
        if (verdict.empty()) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAILED %s: %s\n", file.c_str(), verdict.c_str());
        }
    }
    std::printf("%zu passed, %zu failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
