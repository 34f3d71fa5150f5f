// Prints the save time of 1,000-entry and 100-entry JSON stores, and entry reads and writes per
// second from four threads while saves run back to back; checks that no save is torn and no
// write is lost.
#include "bench_support.h"
#include "frame/persistent_storage.h"
#include "frame/settings.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using clock_type = std::chrono::steady_clock;

namespace {

// The store is filled before the clock starts, so the result is the mean of 200 sync calls, with
// no entry changed between them. The entry count in the file name (s1000.JSON, s100.JSON) keeps
// main's two runs on separate files.
double save_ms(const fs::path& dir, int entries) {
    frame::PersistentDict store((dir / ("s" + std::to_string(entries) + ".JSON")).string(),
                                frame::StorageMode::NEW, frame::StorageFormat::JSON);
    for (int k = 0; k < entries; ++k)
        store.set(std::to_string(1610120000000 + k),
                  Json{{"name", "Studio device " + std::to_string(k)}, {"autorun", k % 2 == 0}});
    const int rounds = 200;
    auto start = clock_type::now();
    for (int r = 0; r < rounds; ++r)
        store.sync();
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count() / rounds;
}

// A file that cannot be opened gives empty text, which Json::parse refuses, so the save loop
// counts it as torn.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

int main() {
    // The stores and the log in a scratch folder of this run, not in the shared data folder.
    benchsupport::ScratchRun scratch("kolvrane-storage-bench");
    const fs::path dir = scratch.dir();
    std::printf("save, 1000-entry JSON store: %.3f ms\n", save_ms(dir, 1000));
    std::printf("save,  100-entry JSON store: %.3f ms\n", save_ms(dir, 100));

    frame::PersistentDict store((dir / "busy.JSON").string(), frame::StorageMode::NEW,
                                frame::StorageFormat::JSON);
    std::atomic<bool> stop{false};
    std::atomic<long long> ops{0};
    std::vector<std::thread> workers;
    // The thread number is captured by copy because the loop variable changes while earlier
    // threads already run.
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            // Counted locally and added to ops once at the end, so that counting causes no
            // contention between the threads.
            long long n = 0;
            for (int k = 0; !stop; ++k, n += 2) {
                // No two threads write the same key, and each keeps to 100 of them: thread 2 at k
                // = 250 sets t2_50.
                store.set("t" + std::to_string(t) + "_" + std::to_string(k % 100), k);
                store.get("t" + std::to_string(t) + "_0");
            }
            ops += n;
        });
    int saves = 0;
    int torn = 0;
    auto start = clock_type::now();
    for (; saves < 10000; ++saves) {
        store.sync();
        if (saves % 100 == 0) {
            try {
                Json::parse(read(dir / "busy.JSON"));
            } catch (...) {
                ++torn;
            }
        }
    }
    stop = true;
    for (auto& w : workers)
        w.join();
    // Taken after the joins, because ops is complete only then.
    const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    // Saved once more with the writers gone, so that the file can be compared with a map that no
    // longer changes.
    store.sync();
    const Json final_map = Json::parse(read(dir / "busy.JSON"));
    // 4 threads times 100 keys make 400, which needs at least 100 passes from each thread before
    // the stop.
    const bool complete = final_map.size() == 400 && final_map == store.items();
    std::printf("entry reads and writes/s, 4 threads during %d saves: %.0f\n", saves, ops / secs);
    std::printf("torn files seen: %d; final file holds every write: %s\n", torn, complete ? "yes" : "NO");
    fs::remove_all(dir);
    return torn == 0 && complete ? 0 : 1;
}
