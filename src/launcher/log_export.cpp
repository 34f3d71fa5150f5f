/*
 * Packs a folder's text logs into a ZIP with secrets masked, and posts an archive to a server
 * together with device serials. write_logs_zip passes each log and each extra, such as the one
 * history_extra makes, through scrub_secrets before adding it. upload_logs masks nothing itself,
 * so the archive has to be written that way first. A failed export throws, while a failed upload
 * is logged and returned as false.
 */
#include "launcher/log_export.h"

#include "frame/errors.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "platform/raw_file.h"
#include "sw_bundle/install_history.h"
#include "toolkit/http_client.h"
#include "vorn/vorn_client.h"
#include "vorn/vorn_requester.h"

#include <QRegularExpression>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

namespace fs = std::filesystem;

namespace launcher {

namespace {

constexpr const char* kMask = "********";

// Field names whose values never leave the computer, as JSON members, Python-style mappings,
// form or query fields.
const char* const kSecretFields = "password|passwd|access_token|refresh_token|token|client_secret";

// Compiled once, on the first call. scrub_secrets picks the patterns by index and its replacements
// name their groups, so order and grouping must change together with it.
const std::vector<QRegularExpression>& secret_patterns() {
    static const std::vector<QRegularExpression> patterns = [] {
        const QString fields = QString::fromLatin1(kSecretFields);
        const auto ci = QRegularExpression::CaseInsensitiveOption;
        return std::vector<QRegularExpression>{
            // "password": "value" and 'password': 'value' (escaped quotes inside stay inside)
            QRegularExpression(QString(R"((["'](?:%1)["']\s*:\s*)(["'])((?:\\.|(?!\2).)*)\2)").arg(fields),
                               ci),
            // password=value in a form body or an address
            QRegularExpression(QString(R"((\b(?:%1)=)([^&\s"',;]+))").arg(fields), ci),
            // Authorization header values
            QRegularExpression(R"((\b(?:Bearer|Basic)\s+)([A-Za-z0-9._~+/=-]{6,}))", ci),
        };
    }();
    return patterns;
}

// Secret values of this build: nothing written by any program may carry them out.
std::vector<QString> secret_values() {
    std::vector<QString> values;
    auto& s = settingskit::settings();
    for (const char* name : {"VORN_CLIENT_SECRET", "VORN_TOKEN_KEY", "FWU_PASSWORD"}) {
        if (!s.has(name))
            continue;
        const std::string value = s.text(name);
        // A shorter value would also match ordinary text all over a log and mask it.
        if (value.size() >= 4)
            values.push_back(QString::fromLatin1(value.data(), static_cast<int>(value.size())));
    }
    return values;
}

// The logs live in a folder every local user can write: only regular files of a sane size,
// never through a link.
std::string read_bytes(const fs::path& path) {
    // The limit is 16 * 1,048,576 = 16,777,216 bytes. A refusal throws, which costs write_logs_zip
    // this one log and not the whole export.
    auto read = platform::read_regular_file(path.string(), 16u << 20);
    if (!read.ok())
        throw frame::KolvraneError("Cannot read " + path.string() + ": " + read.error);
    return std::move(read.data);
}

struct ArchiveCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

} // namespace

std::string scrub_secrets(const std::string& text) {
    // Latin-1 keeps every byte as one character, so nothing but the masked values changes.
    QString t = QString::fromLatin1(text.data(), static_cast<int>(text.size()));
    // Known values go first and are masked wherever they stand; the patterns then need a field
    // name or scheme word in front.
    for (const QString& value : secret_values())
        t.replace(value, kMask, Qt::CaseInsensitive);
    const auto& patterns = secret_patterns();
    // Group 1 is the name up to the value and group 2 the quote, put back on both sides: "token":
    // "abc" becomes "token": "********".
    t.replace(patterns[0], QString("\\1\\2%1\\2").arg(kMask));
    // The value ends at a separator, so token=abc&x=1 becomes token=********&x=1.
    t.replace(patterns[1], QString("\\1%1").arg(kMask));
    t.replace(patterns[2], QString("\\1%1").arg(kMask));
    const QByteArray out = t.toLatin1();
    return std::string(out.constData(), static_cast<std::size_t>(out.size()));
}

// An empty path selects the Launcher's own history. The data is returned unmasked; write_logs_zip
// scrubs it.
ArchiveExtra history_extra(const std::string& history_path) {
    const auto history = history_path.empty() ? sw_bundle::InstallHistory::launcher()
                                              : sw_bundle::InstallHistory(history_path);
    return {sw_bundle::InstallHistory::kFileName, history.exported()};
}

void write_logs_zip(const std::string& log_folder, const std::string& destination,
                    const std::vector<ArchiveExtra>& extras) {
    // The listing is complete before the destination is opened, so a folder that cannot be listed
    // leaves an existing archive untouched.
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(log_folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().ends_with(".txt") && it->is_regular_file())
            files.push_back(it->path());
    if (ec)
        throw frame::KolvraneError("Cannot list the log folder " + log_folder + ": " + ec.message());

    std::unique_ptr<archive, ArchiveCloser> zip(archive_write_new());
    // Always throws, so callers need no return after it. The message is copied first because its
    // text belongs to the archive, and the archive is freed before the removal because Windows
    // does not delete a file that is still open.
    auto fail = [&](const std::string& what) {
        std::string message =
            what + ": " + (archive_error_string(zip.get()) ? archive_error_string(zip.get()) : "");
        zip.reset();
        std::error_code ignored;
        fs::remove(destination, ignored);
        throw frame::KolvraneError(message);
    };
    if (archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
        archive_write_set_options(zip.get(), "zip:compression=deflate") != ARCHIVE_OK)
        fail("Cannot prepare the ZIP archive");
    if (archive_write_open_filename(zip.get(), destination.c_str()) != ARCHIVE_OK)
        fail("Cannot create " + destination);
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    auto add = [&](const std::string& name, const std::string& data) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                       archive_entry_free);
        archive_entry_set_pathname(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // The header goes out before the data and must state its exact size. Masking changes the
        // length (token=abc grows from 9 to 14 bytes), so the size on disk would not do.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
        archive_entry_set_mtime(entry.get(), now, 0);
        if (archive_write_header(zip.get(), entry.get()) != ARCHIVE_OK)
            fail("Cannot add " + name);
        if (!data.empty() && archive_write_data(zip.get(), data.data(), data.size()) < 0)
            fail("Cannot write " + name);
    };
    for (const auto& path : files) {
        std::string data;
        // Covers reading and masking only. A failure in add has already freed the archive and must
        // end the export, so that call stays outside.
        try {
            data = scrub_secrets(read_bytes(path));
        } catch (const std::exception& e) {
            frame::e("Log left out of the archive:", e.what());
            continue;
        }
        add(path.filename().string(), data);
    }
    for (const auto& extra : extras)
        add(extra.name, scrub_secrets(extra.data));
    // Closing writes the ZIP's central directory and can still fail; the deleter would drop that
    // error.
    if (archive_write_close(zip.get()) != ARCHIVE_OK)
        fail("Cannot finish " + destination);
}

// Keeps the order of first appearance; the set only detects repeats. Serials A, empty, B, A give
// A, B.
std::vector<std::string> announced_serials(const std::vector<net::ServiceInfo>& found) {
    std::vector<std::string> serials;
    std::set<std::string> seen;
    for (const auto& service : found) {
        const std::string serial = service.property("serial_number");
        if (!serial.empty() && seen.insert(serial).second)
            serials.push_back(serial);
    }
    return serials;
}

// Only a body of exactly "ok" counts as success; the status is logged but does not decide.
bool upload_logs(const std::string& url, const std::string& archive,
                 const std::vector<std::string>& serials) {
    std::string joined;
    // The comma goes before every serial but the first: A and B give "A,B", and an empty list
    // sends an empty field.
    for (const auto& serial : serials)
        joined += (joined.empty() ? "" : ",") + serial;
    try {
        toolkit::HttpOptions options;
        options.ca_file = vorn::ca_bundle_file();
        options.connect_timeout = std::chrono::seconds(10);
        options.timeout = std::chrono::seconds(120);
        options.headers.push_back("User-Agent: " + vorn::launcher_user_agent());
        toolkit::HttpClient client;
        auto response = client.post_multipart(
            url, {{"archive", "", archive, "logs.zip", "application/zip"}, {"serials", joined, "", "", ""}},
            options);
        if (response.body != "ok") {
            frame::e("Sending logs to", url, "answered", response.status, response.body.substr(0, 200));
            return false;
        }
        frame::i("Logs sent to", url);
        return true;
    } catch (const std::exception& e) {
        frame::e("Sending logs to", url, "failed:", e.what());
        return false;
    }
}

} // namespace launcher
