#pragma once
// Decides, entry by entry, whether an archive member stays inside the destination folder.
// Names are judged as written in the archive ("/" or "\" separated), before anything is written.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace toolkit {

enum class ArchiveEntryKind { file, directory, symlink, hardlink, other };

class ArchivePathGuard {
public:
    /// The reason to refuse the entry, or nothing when it is safe. `link_target` is the target of a
    /// symbolic or hard link. Remembers links so that later entries cannot be written through them.
    std::optional<std::string> check(std::string_view name, ArchiveEntryKind kind,
                                     std::string_view link_target = {});

    /// The entry's path inside the destination ("a/b"), without "." pieces; empty for the
    /// destination itself. Only meaningful for names that `check` accepted.
    static std::string relative_path(std::string_view name);

private:
    std::set<std::string> m_links; // lower case: case-insensitive file systems would alias them
};

} // namespace toolkit
