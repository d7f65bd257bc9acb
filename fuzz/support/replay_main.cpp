// Replays fuzz inputs without libFuzzer, with any compiler: every file
// named on the command line, or found below a directory named there, is
// fed to LLVMFuzzerTestOneInput once, in name order. CTest runs this over
// each committed corpus (seeds, and every input that once crashed), in the
// plain and the sanitizer builds.
//
// All inputs are read first; then the program enters a private /tmp like
// the tests, so that no target ever meets the machine's /tmp/.watchdog,
// wherever the corpus lives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/isolate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

namespace fs = std::filesystem;

struct Input {
    std::string name;
    std::vector<uint8_t> bytes;
};

bool readFile(const fs::path &path, std::vector<Input> *inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    inputs->push_back({path.string(), std::move(bytes)});
    return true;
}

bool collect(const fs::path &path, std::vector<Input> *inputs) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return readFile(path, inputs);
    std::vector<fs::path> files;
    for (const auto &entry : fs::recursive_directory_iterator(path, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    if (ec) return false;
    std::sort(files.begin(), files.end());
    for (const fs::path &file : files)
        if (!readFile(file, inputs)) return false;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<Input> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], &inputs)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s <corpus directory or file>... (no input found)\n", argv[0]);
        return 1;
    }

    std::string why;
    if (!riz::test::enterPrivateTmp(&why)) {
        std::fprintf(stderr, "refusing to run: cannot enter a private /tmp (%s)\n", why.c_str());
        return 2;
    }
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

    for (const Input &input : inputs) {
        std::fprintf(stderr, "replaying %s (%zu bytes)\n", input.name.c_str(), input.bytes.size());
        LLVMFuzzerTestOneInput(input.bytes.data(), input.bytes.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
