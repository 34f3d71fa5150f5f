/*
 * Judges archive entry names purely as text, without touching the disk. Both public functions
 * split a name into pieces the same way, so the path that relative_path builds has the pieces that
 * check examined. Accepted links are kept in m_links and consulted by later calls, so one guard
 * has to see an archive's entries in their order.
 */
#include "toolkit/archive_guard.h"

#include <cctype>

namespace toolkit {

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool is_absolute(std::string_view name) {
    if (!name.empty() && is_separator(name.front()))
        return true;
    // "C:" and "C:\..." name a drive on Windows.
    return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

// Empty and "." pieces are dropped but ".." is kept for the callers to judge: "a//./b\.." gives
// "a", "b", "..".
std::vector<std::string> pieces(std::string_view name) {
    std::vector<std::string> out;
    std::string current;
    for (char c : name) {
        if (is_separator(c)) {
            if (!current.empty() && current != ".")
                out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty() && current != ".")
        out.push_back(current);
    return out;
}

bool has_parent_reference(const std::vector<std::string>& parts) {
    for (const auto& p : parts)
        if (p == "..")
            return true;
    return false;
}

// Joins only the first `count` pieces, so the same form serves parent folders and whole names.
std::string lower_joined(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i)
            out += '/';
        for (char c : parts[i])
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

} // namespace

std::optional<std::string> ArchivePathGuard::check(std::string_view name, ArchiveEntryKind kind,
                                                   std::string_view link_target) {
    // C-style file functions stop at a NUL, so the name opened could differ from the one judged
    // here.
    if (name.find('\0') != std::string_view::npos)
        return "name holds a NUL character";
    if (is_absolute(name))
        return "absolute path";
    std::vector<std::string> parts = pieces(name);
    if (has_parent_reference(parts))
        return "parent folder reference";
    // A directory named "./" is the destination itself and passes. For a symlink this return also
    // guarantees at least one piece, which `parts.end() - 1` below relies on.
    if (parts.empty() && kind != ArchiveEntryKind::directory)
        return "empty name";
    // Tests each parent folder: after a link "Lib" is accepted, "LIB/x.txt" yields the prefix
    // "lib" and is refused.
    for (size_t n = 1; n < parts.size(); ++n)
        if (m_links.count(lower_joined(parts, n)))
            return "path through a link";

    if (kind == ArchiveEntryKind::hardlink) {
        if (is_absolute(link_target))
            return "hard link to an absolute path";
        if (has_parent_reference(pieces(link_target)))
            return "hard link with a parent folder reference";
    } else if (kind == ArchiveEntryKind::symlink) {
        if (link_target.empty() || is_absolute(link_target))
            return "link to an absolute path";
        // Resolve the target from the link's own folder; it must not climb above the destination.
        std::vector<std::string> resolved(parts.begin(), parts.end() - 1);
        // For a link "a/b/l", the walk starts at a, b. Target "../../x" empties the list and then
        // adds x, which is accepted; "../../../x" meets ".." on an empty list and is refused.
        for (const auto& piece : pieces(link_target)) {
            if (piece != "..") {
                resolved.push_back(piece);
            } else if (resolved.empty()) {
                return "link leaves the destination";
            } else {
                resolved.pop_back();
            }
        }
    }
    // Reached only after every check has passed, so a refused link leaves no record.
    if (kind == ArchiveEntryKind::symlink || kind == ArchiveEntryKind::hardlink)
        if (!parts.empty())
            m_links.insert(lower_joined(parts, parts.size()));
    return std::nullopt;
}

std::string ArchivePathGuard::relative_path(std::string_view name) {
    std::vector<std::string> parts = pieces(name);
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out;
}

} // namespace toolkit
