// The endpoints of the simulated service.
#include "sim_state.h"

#include "sim_errors.h"
#include "toolkit/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

namespace vornsim {

// Sizes are compared first because std::equal takes its length from `a` alone. The casts are
// needed since tolower is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The first pair with the name wins. A missing name and an empty value both give "", so a caller
// that must tell them apart needs another test.
std::string lookup(const Pairs& pairs, const std::string& name) {
    for (const auto& [key, value] : pairs)
        if (key == name)
            return value;
    return "";
}

Pairs parse_pairs(std::string_view text) {
    Pairs out;
    while (!text.empty()) {
        auto amp = text.find('&');
        std::string item(text.substr(0, amp));
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (item.empty())
            continue;
        // Plus signs become spaces before percent-decoding, so an encoded plus survives: "1%2B2+3"
        // gives "1+2 3". Splitting at "&" and "=" also comes before decoding, which lets encoded
        // ones be part of a key or value.
        std::replace(item.begin(), item.end(), '+', ' ');
        // Only the first "=" splits: "a=b=c" gives the value "b=c", and an item without one
        // becomes a key with an empty value.
        auto eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        out.emplace_back(toolkit::url_unescape(key), toolkit::url_unescape(value));
    }
    return out;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void answer_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void answer_text(httplib::Response& res, int status, const std::string& body, const char* type) {
    res.status = status;
    res.set_content(body, type);
}

// A file that cannot be opened gives an empty text, not an error.
std::string read_text_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

namespace {

std::string random_token() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Each thread has its own generator, so drawing needs no lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    // The array's size includes the closing zero byte, so the last letter's index is size - 2: 63
    // bytes give 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string out;
    for (int k = 0; k < 30; ++k)
        out += alphabet[pick(random)];
    return out;
}

bool is_serial(const std::string& text) {
    return text.size() == 13 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

} // namespace

// Tests run from top to bottom, and the order matters: "/software/updates/" and
// "/software/confirm_install/" must come before the general "/software/" prefix, which would take
// them for files. A path or condition that no branch accepts ends in the 404.
void VornSimulator::Impl::route(const httplib::Request& req, const LoggedRequest& r, httplib::Response& res,
                                bool whole_body) {
    const std::string& path = r.path;
    // Sends the 405 answer itself when the method differs, so callers just skip their work on
    // false.
    auto only = [&](const char* method) {
        if (r.method == method)
            return true;
        answer_json(res, 405, {{"detail", "Method \"" + r.method + "\" not allowed."}});
        return false;
    };
    if (path == "/o/token/") {
        if (only("POST"))
            token(r, res, false);
    } else if (path == "/o/token/email/") {
        if (only("POST"))
            token(r, res, true);
    } else if (path == "/o/revoke_token/") {
        if (only("POST"))
            revoke(r, res);
    } else if (path == "/accounts/current/") {
        if (only("GET"))
            current_user(r, res);
    } else if (path == "/software/updates/") {
        // No method check here, so the query is answered for any method that gets this far.
        software_updates(r, res);
    } else if (path == "/software/confirm_install/") {
        if (only("POST"))
            confirm_install(r, res);
    } else if (path == "/userlogs/") {
        if (only("POST"))
            userlogs(req, r, res);
    } else if (path == "/news/") {
        std::lock_guard lock(mutex);
        answer_text(res, 200, news, "text/html; charset=utf-8");
    } else if (path.rfind("/api/downloads/", 0) == 0 && r.method == "GET") {
        // "/api/downloads/<slug>/control_panel/<platform>/0/": the entries of that platform.
        const std::string rest = path.substr(std::string("/api/downloads/").size());
        // The rest "kestra/control_panel/win/0/" gives slug "kestra" and at = 6. The marker is 15
        // characters long, so the platform starts at 21 and runs to the slash at 24: "win".
        const std::string slug = rest.substr(0, rest.find('/'));
        const auto at = rest.find("/control_panel/");
        const std::string platform =
            at == std::string::npos ? "" : rest.substr(at + 15, rest.find('/', at + 15) - at - 15);
        std::lock_guard lock(mutex);
        Json list = Json::array();
        // value() returns a copy, or the empty list for an unknown slug, which is then answered
        // with status 200 and no entries.
        for (const auto& entry : portal_downloads.value(slug, Json::array()))
            if (entry.is_object() && entry.value("platform", "") == platform)
                list.push_back(entry);
        answer_json(res, 200, list);
    } else if (path == "/fw/" && r.field("cmd") == "get_bundles") {
        std::lock_guard lock(mutex);
        answer_json(res, 200, firmware_bundles);
    } else if (path == "/s") {
        answer_text(res, 200, "ok");
    } else if (path.rfind("/software/", 0) == 0 && r.method == "GET") {
        serve_file(r, res, whole_body);
    } else {
        answer_json(res, 404, {{"detail", "Not found."}});
    }
}

// ---------------------------------------------------------------- accounts and tokens

Json VornSimulator::Impl::issue_tokens(const std::string& username) {
    // Called with the lock held.
    const std::string access = random_token();
    const std::string refresh = random_token();
    // The access token remembers its refresh token, so that refreshing or revoking can end both
    // halves of a pair.
    access_tokens[access] = Token{username, now() + access_lifetime, refresh};
    refresh_tokens[refresh] = username;
    // A whole number of seconds goes out as an integer, 3600 rather than 3600.0; a fraction such
    // as 0.5 stays as it is.
    Json lifetime = access_lifetime == static_cast<double>(static_cast<long long>(access_lifetime))
                        ? Json(static_cast<long long>(access_lifetime))
                        : Json(access_lifetime);
    return {{"access_token", access},
            {"expires_in", lifetime},
            {"token_type", "Bearer"},
            {"scope", "read write"},
            {"refresh_token", refresh}};
}

void VornSimulator::Impl::token(const LoggedRequest& r, httplib::Response& res, bool by_email) {
    if (r.header("Authorization") != client_basic) {
        answer_json(res, 401, {{"error", "invalid_client"}});
        return;
    }
    const std::string grant = r.field("grant_type");
    // The lock is held to the end, as issue_tokens requires, so checking the credentials and
    // storing the new pair happen in one step.
    std::lock_guard lock(mutex);
    if (grant == "password") {
        const std::string name = r.field(by_email ? "email" : "username");
        const std::string password = r.field("password");
        for (const auto& user : users) {
            const std::string& key = by_email ? user.email : user.username;
            // Names match without regard to case, passwords exactly. The test for an empty name
            // keeps a request without one from matching a user whose email or name is empty.
            if (!name.empty() && iequals(key, name) && user.password == password) {
                answer_json(res, 200, issue_tokens(user.username));
                return;
            }
        }
        answer_json(res, 400,
                    {{"error", "invalid_grant"}, {"error_description", "Invalid credentials given."}});
        return;
    }
    // Refreshing works only at the plain token endpoint; at the email one it falls through to
    // "unsupported_grant_type".
    if (grant == "refresh_token" && !by_email) {
        // The client's id and secret may be left out of the form, since the header was checked
        // above, but if present they must agree.
        if ((r.has_field("client_id") && r.field("client_id") != client_id) ||
            (r.has_field("client_secret") && r.field("client_secret") != client_secret)) {
            answer_json(res, 401, {{"error", "invalid_client"}});
            return;
        }
        auto it = refresh_tokens.find(r.field("refresh_token"));
        if (it == refresh_tokens.end()) {
            answer_json(res, 400, {{"error", "invalid_grant"}});
            return;
        }
        // Copied before the erase, which destroys the entry. A refresh token works once: used
        // again, it gets "invalid_grant".
        const std::string username = it->second;
        refresh_tokens.erase(it);
        // The access token of the old pair ends with it.
        std::erase_if(access_tokens,
                      [&](const auto& item) { return item.second.refresh == r.field("refresh_token"); });
        answer_json(res, 200, issue_tokens(username));
        return;
    }
    answer_json(res, 400, {{"error", "unsupported_grant_type"}});
}

// The client identifies itself by form fields here, not by the Authorization header that token()
// checks. Either half of a pair may be sent and ends both, and an unknown token also gets status
// 200.
void VornSimulator::Impl::revoke(const LoggedRequest& r, httplib::Response& res) {
    if (r.field("client_id") != client_id || r.field("client_secret") != client_secret) {
        answer_json(res, 401, {{"error", "invalid_client"}});
        return;
    }
    const std::string token_text = r.field("token");
    std::lock_guard lock(mutex);
    if (auto it = access_tokens.find(token_text); it != access_tokens.end()) {
        // The partner is erased first, because its name is read from the access entry that the
        // next line removes.
        refresh_tokens.erase(it->second.refresh);
        access_tokens.erase(it);
    } else if (refresh_tokens.erase(token_text) > 0) {
        std::erase_if(access_tokens, [&](const auto& item) { return item.second.refresh == token_text; });
    }
    answer_text(res, 200, "");
}

// Returns the user behind a valid access token. `presented` tells a missing bearer header from a
// bad or expired token, which callers answer differently. The mutex is taken inside, so callers
// lock only after this returns.
std::optional<std::string> VornSimulator::Impl::bearer_user(const LoggedRequest& r, bool& presented) {
    const std::string header = r.header("Authorization");
    presented = header.rfind("Bearer ", 0) == 0;
    if (!presented)
        return std::nullopt;
    std::lock_guard lock(mutex);
    // Seven characters skip "Bearer ".
    auto it = access_tokens.find(header.substr(7));
    // A token ends at its expiry moment itself: issued at 100 with a lifetime of 5, it works at
    // 104.9 and is refused at 105.
    if (it == access_tokens.end() || now() >= it->second.expires_at)
        return std::nullopt;
    return it->second.username;
}

void VornSimulator::Impl::current_user(const LoggedRequest& r, httplib::Response& res) {
    bool presented = false;
    auto username = bearer_user(r, presented);
    if (!username) {
        answer_json(
            res, 401,
            {{"detail", presented ? "Invalid token." : "Authentication credentials were not provided."}});
        return;
    }
    std::lock_guard lock(mutex);
    for (std::size_t k = 0; k < users.size(); ++k) {
        if (users[k].username == *username) {
            // The id is the user's position counted from one, so it depends on the order of the
            // list.
            answer_json(res, 200,
                        {{"id", k + 1},
                         {"username", users[k].username},
                         {"email", users[k].email},
                         {"first_name", ""},
                         {"last_name", ""}});
            return;
        }
    }
    // Reached when the token is valid but its user is not in the list.
    answer_json(res, 401, {{"detail", "User not found."}});
}

// ---------------------------------------------------------------- software, reports, logs

void VornSimulator::Impl::software_updates(const LoggedRequest& r, httplib::Response& res) {
    bool presented = false;
    // Queries without a bearer token are answered; only one that was presented and is not valid
    // leads to 401.
    if (!bearer_user(r, presented) && presented) {
        answer_json(res, 401, {{"detail", "Invalid token."}});
        return;
    }
    const std::string os_type = r.field("os_type");
    const std::string device_sn = r.field("device_sn");
    if (os_type.empty()) {
        answer_json(res, 400, {{"os_type", {"This field is required."}}});
        return;
    }
    // An empty serial number means a query for system-wide bundles, so only a given one is
    // checked.
    if (!device_sn.empty() && !is_serial(device_sn)) {
        answer_json(res, 400, {{"device_sn", {"A serial number has 13 digits."}}});
        return;
    }
    std::lock_guard lock(mutex);
    answer_json(res, 200,
                {{"software_bundles",
                  catalog.software_bundles(base_url(), os_type, device_sn, r.field("hw_version"))}});
}

void VornSimulator::Impl::confirm_install(const LoggedRequest& r, httplib::Response& res) {
    Json report = Json::object();
    for (const auto& [key, value] : r.form)
        report[key] = value;
    // Only the presence of these fields is checked, so an empty value passes. The first missing
    // one in this order is reported, and nothing is stored.
    for (const char* key : {"os_type", "bundle_slug", "bundle_version"}) {
        if (!report.contains(key)) {
            answer_json(res, 400, {{key, {"This field is required."}}});
            return;
        }
    }
    std::lock_guard lock(mutex);
    installs.push_back(report);
    answer_json(res, 200, {{"status", "ok"}});
}

void VornSimulator::Impl::userlogs(const httplib::Request& req, const LoggedRequest& r,
                                   httplib::Response& res) {
    // The archive must arrive as a file part of the form; a part without a file name is refused.
    if (!req.has_file("archive") || req.get_file_value("archive").filename.empty()) {
        answer_text(res, 400, "missing archive");
        return;
    }
    const auto archive = req.get_file_value("archive");
    std::lock_guard lock(mutex);
    uploads.push_back({{"serials", r.field("serials")},
                       {"filename", archive.filename},
                       {"content_type", archive.content_type},
                       {"size", archive.content.size()},
                       {"archive", Json::binary(std::vector<std::uint8_t>(archive.content.begin(),
                                                                          archive.content.end()))}});
    answer_text(res, 200, "ok");
}

namespace {

// A version tag and a modification time that change with the served bytes.
std::string entity_tag(const SimFile& file, bool broken) {
    // The suffix gives damaged content its own tag, since the digest is that of the intact file.
    return "\"" + file.sha512.substr(0, 24) + (broken ? "-x" : "") + "\"";
}

std::string modification_time(const SimFile& file, bool broken) {
    // The time comes from the digest, not from the file system: five hex digits add 0 to 1048575
    // seconds to the base, so "00010..." adds 16. Damaged content counts one second later.
    const std::time_t t =
        1796000000 + (broken ? 1 : 0) +
        static_cast<std::time_t>(std::strtoul(file.sha512.substr(0, 5).c_str(), nullptr, 16));
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// "bytes=FIRST-" or "bytes=FIRST-LAST"; anything else is not served as a range.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>>
single_range(const std::string& header) {
    if (!header.starts_with("bytes=") || header.find(',') != std::string::npos)
        return std::nullopt;
    const std::string bounds = header.substr(6);
    const auto dash = bounds.find('-');
    // A dash in front, as in "bytes=-500", asks for the last bytes, a form that is not supported
    // here.
    if (dash == std::string::npos || dash == 0)
        return std::nullopt;
    // The digit test comes first because stoull alone would accept signs, leading spaces and
    // trailing text.
    auto number = [](const std::string& text) -> std::optional<std::uint64_t> {
        if (text.empty() ||
            !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        return std::stoull(text);
    };
    auto first = number(bounds.substr(0, dash));
    if (!first)
        return std::nullopt;
    if (dash + 1 == bounds.size())
        return std::make_pair(*first, std::optional<std::uint64_t>());
    auto last = number(bounds.substr(dash + 1));
    // A reversed range such as "5-2" counts as no range, so the whole file is sent. For "100-199"
    // the result is 100 and 199, both inclusive.
    if (!last || *last < *first)
        return std::nullopt;
    return std::make_pair(*first, last);
}

} // namespace

// The entry is looked up by number for each piece, because the log may change while a body is
// being sent. The search starts at the newest entry, and a number no longer in the log is ignored.
void VornSimulator::Impl::count_body_bytes(long long seq, std::size_t n) {
    std::lock_guard lock(mutex);
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->seq == seq) {
            it->body_bytes += n;
            return;
        }
    }
}

void VornSimulator::Impl::serve_file(const LoggedRequest& r, httplib::Response& res, bool whole_body) {
    SimFile file;
    bool broken;
    std::optional<std::uint64_t> drop_after;
    bool ranges;
    Validator kind;
    {
        // The lock covers only this block. Everything needed later is copied out, since the body
        // is sent after this method has returned.
        std::lock_guard lock(mutex);
        // A replaced file takes precedence over the catalogue's entry at the same path.
        auto changed = changed_files.find(r.path);
        const SimFile* found = changed != changed_files.end() ? &changed->second : catalog.file(r.path);
        if (!found) {
            answer_json(res, 404, {{"detail", "Not found."}});
            return;
        }
        file = *found;
        broken = corrupt.count(r.path) > 0;
        if (auto d = drops.find(r.path); d != drops.end()) {
            drop_after = d->second.after;
            // A positive count is the number of requests still to be cut: with 2, two downloads
            // break off and the third runs through. A count of zero is never lowered, so that drop
            // stays in force.
            if (d->second.count > 0 && --d->second.count == 0)
                drops.erase(d);
        }
        ranges = !ignore_ranges;
        kind = validator;
    }
    // A changed first byte (or one extra byte for an empty file) breaks the digest.
    auto damage = [broken](std::string& data, size_t offset) {
        if (broken && offset == 0)
            data.empty() ? data.push_back('x') : void(data[0] = static_cast<char>(data[0] ^ 0x5a));
    };
    // Has to agree with `damage`, which turns an empty file into one byte.
    const std::uint64_t size = file.size + (broken && file.size == 0 ? 1 : 0);
    res.status = 200;
    // The whole content is set at once here, without ranges, validators or a dropped connection.
    if (whole_body) {
        std::string data = read_text_file(file.local_path);
        damage(data, 0);
        res.set_content(data, "application/octet-stream");
        return;
    }
    // Shared because the content provider that reads from it outlives this call and has to be
    // copyable.
    auto in = std::make_shared<std::ifstream>(file.local_path, std::ios::binary);
    auto read = [in, damage](size_t offset, size_t length) {
        // At most 64 KiB are read per call; the server asks again with a higher offset until the
        // length is reached.
        std::string data(std::min<size_t>(length, 64 * 1024), '\0');
        in->seekg(static_cast<std::streamoff>(offset));
        in->read(data.data(), static_cast<std::streamsize>(data.size()));
        data.resize(static_cast<size_t>(in->gcount()));
        // A read that hits the end of the file leaves the stream failed, and the next seek would
        // then do nothing.
        in->clear();
        damage(data, offset);
        return data;
    };
    // The chunked answer carries no length and leaves before validators, ranges and drops are
    // applied.
    if (lookup(r.query, "chunked") == "1") {
        res.set_chunked_content_provider(
            "application/octet-stream", [read, size](size_t offset, httplib::DataSink& sink) {
                if (offset >= size) {
                    sink.done();
                    return true;
                }
                std::string data = read(offset, 1000); // uneven pieces: clients must not rely on them
                return !data.empty() && sink.write(data.data(), data.size());
            });
        return;
    }
    const std::string tag = entity_tag(file, broken), modified = modification_time(file, broken);
    if (kind == Validator::ETag)
        res.set_header("ETag", tag);
    if (kind == Validator::LastModified)
        res.set_header("Last-Modified", modified);
    std::uint64_t first = 0, end = size;
    if (ranges) {
        res.set_header("Accept-Ranges", "bytes");
        const std::string if_range = r.header("If-Range");
        // A range is honoured without If-Range or when it equals the validator in use. Otherwise
        // the full file goes out with status 200, so a client does not join parts of two versions.
        const bool same = if_range.empty() || (kind == Validator::ETag && if_range == tag) ||
                          (kind == Validator::LastModified && if_range == modified);
        auto range = single_range(r.header("Range"));
        if (range && same) {
            // A start at or beyond the end cannot be served; for an empty file that holds for any
            // range.
            if (range->first >= size) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            first = range->first;
            // `end` is exclusive while the header's last byte is inclusive. With size 1000,
            // "bytes=900-2000" gives end = min(2001, 1000) = 1000, so 100 bytes go out as "bytes
            // 900-999/1000".
            end = range->second ? std::min(*range->second + 1, size) : size;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(end - 1) +
                                                "/" + std::to_string(size));
        }
    }
    // Copied because the provider runs after this method and must not refer to `r`.
    const long long seq = r.seq;
    res.set_content_provider(
        end - first, "application/octet-stream",
        [this, read, first, drop_after, seq](size_t offset, size_t length, httplib::DataSink& sink) {
            if (drop_after) {
                // The limit counts bytes of this answer, not of the file, so a resumed download
                // gets as many again. With 70000, pieces of 65536 and 4464 bytes are sent, and the
                // next call returns false.
                if (offset >= *drop_after)
                    return false; // drops the connection
                length = std::min<size_t>(length, *drop_after - offset);
            }
            std::string data = read(first + offset, length);
            if (data.empty() || !sink.write(data.data(), data.size()))
                return false;
            // Counted only after a successful write, so the log does not include a piece that the
            // sink refused.
            count_body_bytes(seq, data.size());
            return true;
        });
}

} // namespace vornsim
