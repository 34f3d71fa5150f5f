// Hashes a 512 MiB file with `file_sha512` and with the sha512sum tool in the same run, and
// prints both times and their ratio (target: at most 1.1).
#include "bench_support.h"
#include "toolkit/sha512.h"

#include <QProcess>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t file_size = 512ull << 20;
constexpr int rounds = 3;

} // namespace

int main() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string.
    // Each run thus gets a folder of its own.
    std::string pattern = (fs::temp_directory_path() / "kolvrane-sha512-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return 1;
    fs::path dir = pattern;
    fs::path file = dir / "big.bin";
    benchsupport::write_random_file(file, file_size);

    int status = 0;
    std::vector<double> ours, tool;
    std::string digest_ours, digest_tool;
    for (int round = 0; round <= rounds; ++round) { // round 0 brings the file into the page cache
        auto start = std::chrono::steady_clock::now();
        digest_ours = toolkit::file_sha512(file.string());
        double t_ours = benchsupport::seconds_since(start);

        QProcess sum;
        start = std::chrono::steady_clock::now();
        // The clock is already running, so the tool's time includes starting its process as well
        // as hashing.
        sum.start("sha512sum", {QString::fromStdString(file.string())});
        // The chain stops at the first failure, so the exit code is read only once the process has
        // finished. The limits are 10 seconds to start and 10 minutes to finish.
        bool ok = sum.waitForStarted(10000) && sum.waitForFinished(600000) && sum.exitCode() == 0;
        double t_tool = benchsupport::seconds_since(start);
        if (!ok) {
            std::fprintf(stderr, "sha512sum failed\n");
            status = 1;
            // Leaving the loop instead of returning lets the removal of the 512 MiB file at the
            // end still run.
            break;
        }
        // The tool prints the digest followed by the file name; 64 bytes in hex are the first 128
        // characters.
        digest_tool = sum.readAllStandardOutput().left(128).toStdString();
        if (round > 0) {
            ours.push_back(t_ours);
            tool.push_back(t_tool);
        }
    }
    // With status still 0, every round completed and both lists hold three times, so taking their
    // minimum is valid.
    if (status == 0) {
        // These are the digests of the last round. A mismatch sets the exit code to 1, yet the
        // times are still printed.
        if (digest_ours != digest_tool) {
            std::fprintf(stderr, "digests differ:\n%s\n%s\n", digest_ours.c_str(), digest_tool.c_str());
            status = 1;
        }
        double best_ours = *std::min_element(ours.begin(), ours.end());
        double best_tool = *std::min_element(tool.begin(), tool.end());
        double mib = static_cast<double>(file_size) / (1 << 20);
        std::printf("file: %.0f MiB (in the page cache), best of %d rounds\n", mib, rounds);
        std::printf("file_sha512 : %.3f s (%.0f MiB/s)\n", best_ours, mib / best_ours);
        std::printf("sha512sum   : %.3f s (%.0f MiB/s)\n", best_tool, mib / best_tool);
        // A ratio above 1 means file_sha512 was slower: 1.05 s against 1.00 s gives 1.050, within
        // the target. Exceeding the target does not change the exit code.
        double ratio = best_ours / best_tool;
        std::printf("ratio file_sha512 / sha512sum: %.3f (target <= 1.1)%s\n", ratio,
                    ratio <= 1.1 ? "" : "  ABOVE TARGET");
    }
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, so the status is still
    // returned.
    fs::remove_all(dir, ec);
    return status;
}
