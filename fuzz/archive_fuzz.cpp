// Archive extraction into a scratch folder: refused or unpacked, and afterwards nothing exists
// outside the destination but the archive itself.
#include "fuzz_support.h"
#include "toolkit/archive.h"

#include <filesystem>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path scratch = fuzz::fresh_scratch();
    const fs::path archive = scratch / "in.zip";
    // Two levels below the scratch folder, so an entry that climbs one or two levels with ".."
    // still lands where the walk below finds it.
    const fs::path destination = scratch / "box" / "out";
    fuzz::write_file(archive.string(), fuzz::text(data, size));
    try {
        toolkit::extract_archive(archive.string(), destination.string());
    } catch (const toolkit::ArchiveError&) {
    }
    // Runs after a refusal as well, since extraction may have written something before it threw.
    for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
        const fs::path& p = entry.path();
        if (p == archive || p == scratch / "box" || p == destination)
            continue;
        // Compares whole path components, so "box/out2/x" does not pass as lying inside "box/out",
        // as it would with a plain string prefix.
        const auto [end, ignored] = std::mismatch(destination.begin(), destination.end(), p.begin(), p.end());
        if (end != destination.end())
            fuzz::fail("extraction wrote " + p.string() + " outside its destination");
        if (entry.is_symlink()) {
            // A relative target counts from the link's own folder, while an absolute one replaces
            // it. The target need not exist.
            const fs::path target = fs::weakly_canonical(p.parent_path() / fs::read_symlink(p));
            const auto [tend, tignored] =
                std::mismatch(destination.begin(), destination.end(), target.begin(), target.end());
            if (tend != destination.end())
                fuzz::fail("extraction left a link leading outside: " + p.string());
        }
    }
    return 0;
}
