/*
 * Recognises an archive's type and unpacks it into a folder, refusing entries that the path guard
 * rejects. The order is fixed: find the type, create the destination, scan every entry, unpack,
 * then look for links that lead out. Zip files are unpacked by libarchive; tar files go to the
 * system's tar first and to libarchive when that run fails. Failures found here are thrown as
 * ArchiveError, while some file system calls throw their own exceptions.
 */
#include "toolkit/archive.h"

#include "frame/log.h"
#include "toolkit/archive_guard.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace toolkit {

namespace {

// In milliseconds: 30 minutes are 1,800,000, well within the int that waitForFinished takes.
constexpr int tar_time_limit_ms = 30 * 60 * 1000;

bool ends_with(const std::string& text, const char* suffix) {
    return text.ends_with(suffix);
}

// Goes through UTF-16 because the narrow string of a Windows path depends on the code page, which
// may lack some of its characters.
QString qpath(const fs::path& p) {
    return QString::fromStdU16String(p.u16string());
}

// Freeing also closes the archive, so an exception at any point releases the file.
struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
// Freeing closes too, but the result is dropped here, which is why unpack_with_library closes the
// writer itself and checks.
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

std::string error_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

Reader open_reader(const std::string& path, ArchiveType type) {
    Reader reader(archive_read_new());
    if (!reader)
        throw ArchiveError("Cannot create an archive reader");
    // Only the formats of the detected kind are switched on. Both compression filters are enabled
    // for tar, so libarchive tells gzip from bzip2 by the content.
    if (type == ArchiveType::zip) {
        archive_read_support_format_zip(reader.get());
    } else {
        archive_read_support_format_tar(reader.get());
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_filter_bzip2(reader.get());
    }
    if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
        throw ArchiveError("Cannot read archive " + path + ": " + error_text(reader.get()));
    return reader;
}

// The next entry, or null at the end; a damaged archive is an error.
archive_entry* next_entry(archive* reader, const std::string& path) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader, &entry);
    if (rc == ARCHIVE_EOF)
        return nullptr;
    if (rc == ARCHIVE_WARN)
        frame::w("Archive", path, "warning:", error_text(reader));
    else if (rc != ARCHIVE_OK)
        throw ArchiveError("Cannot read archive " + path + ": " + error_text(reader));
    return entry;
}

std::string entry_name(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    // libarchive can return null when a name does not convert to the current locale; the UTF-8
    // form is then tried, and an entry with neither gets an empty name.
    if (!name)
        name = archive_entry_pathname_utf8(entry);
    return name ? name : "";
}

ArchiveEntryKind entry_kind(archive_entry* entry) {
    // Tested before the file type, because a hard link is recorded apart from it and the entry may
    // look like a regular file.
    if (archive_entry_hardlink(entry))
        return ArchiveEntryKind::hardlink;
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return ArchiveEntryKind::file;
    case AE_IFDIR:
        return ArchiveEntryKind::directory;
    case AE_IFLNK:
        return ArchiveEntryKind::symlink;
    // Device nodes, pipes and sockets, among others.
    default:
        return ArchiveEntryKind::other;
    }
}

std::string link_target(archive_entry* entry) {
    // Same precedence as in entry_kind, so the target belongs to the kind that check_entry passes
    // with it. An entry that is no link gives empty text.
    const char* target = archive_entry_hardlink(entry);
    if (!target)
        target = archive_entry_symlink(entry);
    return target ? target : "";
}

void check_entry(ArchivePathGuard& guard, archive_entry* entry, const std::string& path) {
    std::string name = entry_name(entry);
    if (auto reason = guard.check(name, entry_kind(entry), link_target(entry))) {
        frame::e("Archive", path, "refused: entry", "\"" + name + "\":", *reason);
        throw ArchiveError("Unsafe archive entry \"" + name + "\" in " + path + ": " + *reason);
    }
}

// Reads every entry once before anything is written, so that a refused archive leaves no trace.
void scan(const std::string& path, ArchiveType type) {
    Reader reader = open_reader(path, type);
    ArchivePathGuard guard;
    while (archive_entry* entry = next_entry(reader.get(), path)) {
        check_entry(guard, entry, path);
        archive_read_data_skip(reader.get());
    }
}

void unpack_with_library(const std::string& path, const fs::path& destination, ArchiveType type) {
    Reader reader = open_reader(path, type);
    Writer writer(archive_write_disk_new());
    if (!writer)
        throw ArchiveError("Cannot create an archive writer");
    // Our own checks come first; these are the library's second line of defence.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    ArchivePathGuard guard;
    while (archive_entry* entry = next_entry(reader.get(), path)) {
        // Checked again after the scan because this pass opens the file anew; what gets written is
        // thus exactly what was checked.
        check_entry(guard, entry, path);
        std::string relative = ArchivePathGuard::relative_path(entry_name(entry));
        // An empty path names nothing below the destination, so there is nothing to write.
        if (relative.empty())
            continue;
        // The disk writer would resolve a relative name against the process's working directory.
        archive_entry_set_pathname(entry, (destination / relative).string().c_str());
        // A hard link names another entry of the archive and needs the same prefix. A symbolic
        // link's target stays as stored and is judged by remove_escaping_links afterwards.
        if (const char* hard = archive_entry_hardlink(entry))
            archive_entry_set_hardlink(
                entry, (destination / ArchivePathGuard::relative_path(hard)).string().c_str());
        int rc = archive_write_header(writer.get(), entry);
        // libarchive's error codes fall with severity: ARCHIVE_WARN is -20, ARCHIVE_FAILED -25 and
        // ARCHIVE_FATAL -30. Warnings therefore pass, and only the last two stop the unpacking.
        if (rc < ARCHIVE_WARN)
            throw ArchiveError("Cannot unpack " + relative + " from " + path + ": " +
                               error_text(writer.get()));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        // Each block carries its offset, so gaps in sparse files keep their place. An entry
        // without data reaches the end at once.
        for (;;) {
            rc = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (rc == ARCHIVE_EOF)
                break;
            if (rc < ARCHIVE_WARN)
                throw ArchiveError("Cannot read archive " + path + ": " + error_text(reader.get()));
            if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
                throw ArchiveError("Cannot unpack " + relative + " from " + path + ": " +
                                   error_text(writer.get()));
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            throw ArchiveError("Cannot unpack " + relative + " from " + path + ": " +
                               error_text(writer.get()));
    }
    // Folder times and rights are applied on closing, after the contents are written, so errors
    // can still appear here.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        throw ArchiveError("Cannot unpack " + path + ": " + error_text(writer.get()));
}

// The system's tar keeps what the platform's own tools expect (permissions, extended data);
// its arguments go to the program directly, never through a shell.
bool unpack_with_tar(const std::string& program, const std::string& path, const fs::path& destination,
                     ArchiveType type) {
    QProcess tar;
    // tar unpacks into its working directory, which is why the archive's path is made absolute
    // below: a relative one would be looked up inside the destination.
    tar.setWorkingDirectory(qpath(destination));
    // Joins the error output to the rest, so that readAll below finds tar's own message for the
    // log.
    tar.setProcessChannelMode(QProcess::MergedChannels);
    // Zip files never come here, so whatever is not bzip2 is gzip.
    QStringList arguments{"-x", type == ArchiveType::tbz ? "-j" : "-z", "-p", "-f",
                          qpath(fs::absolute(path))};
    tar.start(QString::fromStdString(program), arguments);
    if (!tar.waitForStarted(60000)) {
        frame::e("Cannot run", program, "to unpack", path + ":", tar.errorString().toStdString());
        // False, here and below, sends the caller to the built-in reader instead of ending the
        // installation.
        return false;
    }
    if (!tar.waitForFinished(tar_time_limit_ms)) {
        tar.kill();
        // Gives the killed process up to five seconds to end, so that it is not still writing when
        // the built-in reader starts on the same folder.
        tar.waitForFinished(5000);
        frame::e(program, "did not finish unpacking", path);
        return false;
    }
    // The exit code means something only after a normal exit, so a crash is tested first.
    if (tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
        frame::e(program, "failed to unpack", path, "with exit code", tar.exitCode(),
                 tar.readAll().trimmed().toStdString());
        return false;
    }
    return true;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
    // Compares whole path parts: "/a/bc" is not within "/a/b", though a text prefix would match.
    // Equal paths count as within.
    auto [end_outer, end_inner] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return end_outer == outer.end();
}

// Links whose real target lies outside the destination (through other links, which the name
// checks cannot see) are removed and reported.
void remove_escaping_links(const fs::path& destination, const std::string& path) {
    // Collected first and removed after the walk, so that every link is judged against the
    // complete tree.
    std::vector<std::string> escaped;
    std::error_code ec;
    // By default the iterator does not enter linked folders, so the walk itself stays inside the
    // destination.
    for (auto it = fs::recursive_directory_iterator(destination, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec))
            continue;
        fs::path link = it->path();
        fs::path target = fs::read_symlink(link, ec);
        if (ec)
            continue;
        // A relative target counts from the link's own folder: with destination "/d", a link
        // "/d/a/x" to "../../out" resolves to "/out" and is refused. The existing part of the path
        // is followed through its links and the rest only normalised, so dangling links are judged
        // too.
        fs::path real = fs::weakly_canonical(target.is_absolute() ? target : link.parent_path() / target, ec);
        // A target that cannot be resolved, as in a loop of links, counts as escaping.
        if (ec || !is_within(real, destination))
            escaped.push_back(link.string());
    }
    for (const auto& link : escaped) {
        std::error_code ignored;
        fs::remove(link, ignored);
    }
    // The other unpacked files stay, so clearing the destination is up to the caller.
    if (!escaped.empty()) {
        frame::e("Archive", path, "refused: link leaves the destination:", escaped.front());
        throw ArchiveError("Unsafe archive entry \"" +
                           fs::path(escaped.front()).lexically_relative(destination).string() + "\" in " +
                           path + ": link leaves the destination");
    }
}

} // namespace

ArchiveType get_archive_type(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ArchiveError("Cannot read " + path);
    char bytes[4] = {};
    in.read(bytes, 4);
    // A file shorter than four bytes gives a shorter head, not an error.
    std::string head(bytes, static_cast<size_t>(in.gcount()));
    // The content decides first; the name only when the content is not recognised.
    if (head.starts_with("BZh"))
        return ArchiveType::tbz;
    if (head.starts_with("\x1f\x8b"))
        return ArchiveType::tgz;
    // A zip without entries starts with a different record and is recognised by its name alone.
    if (head == std::string("PK\x03\x04", 4))
        return ArchiveType::zip;
    if (ends_with(path, ".tar.bz") || ends_with(path, ".tbz") || ends_with(path, ".tar.bz2"))
        return ArchiveType::tbz;
    if (ends_with(path, ".tar.gz") || ends_with(path, ".tgz"))
        return ArchiveType::tgz;
    if (ends_with(path, ".zip"))
        return ArchiveType::zip;
    throw ArchiveError("Unknown archive type for: " + path);
}

void extract_archive(const std::string& path, const std::string& destination) {
    detail::extract_archive(path, destination, "tar");
}

void detail::extract_archive(const std::string& path, const std::string& destination,
                             const std::string& tar_program) {
    ArchiveType type = get_archive_type(path);
    // canonical fails on a path that does not exist, so the folder has to be created first.
    fs::create_directories(destination);
    // Without links in its own path, the library's link checks judge only what it unpacks.
    fs::path target = fs::canonical(destination);
    scan(path, type);
    if (type == ArchiveType::zip) {
        unpack_with_library(path, target, type);
    } else if (!unpack_with_tar(tar_program, path, target, type)) {
        frame::i("Unpacking", path, "with the built-in tar reader");
        // Starts again from the first entry, over whatever the failed tar run left behind.
        unpack_with_library(path, target, type);
    }
    // Needed after either way of unpacking; tar in particular runs without the per-entry checks of
    // unpack_with_library.
    remove_escaping_links(target, path);
}

} // namespace toolkit
