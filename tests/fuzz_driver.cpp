// Stand-in for libFuzzer in the normal build: replays the files named on the command line, or else a fixed
// set of pseudo-random, truncated and repeated inputs, through LLVMFuzzerTestOneInput.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            std::ifstream in(argv[i], std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        }
        return 0;
    }
    std::mt19937 random(12345);
    std::vector<uint8_t> bytes;
    for (int run = 0; run < 3000; ++run) {
        const size_t size = random() % (run < 2000 ? 64 : 4096);
        bytes.resize(size);
        for (auto& b : bytes) {
            // Mostly small values so that counts and lengths are often plausible.
            const unsigned r = random();
            b = static_cast<uint8_t>((r & 3) == 0 ? r >> 8 : (r >> 8) % 4);
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::puts("fuzz driver: 3000 inputs replayed");
    return 0;
}
