#include "cli/cli_commands.h"

#include "control/panel.h"
#include "dev/device_catalog.h"
#include "dev/remote_device.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "net/address_book.h"
#include "net/admin_client.h"
#include "platform/terminal.h"
#include "sw_bundle/install_history.h"
#include "update/install_policy.h"
#include "vorn/vorn_auth_handler.h"
#include "vorn/vorn_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

namespace cli {

namespace {

Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

std::string type_of(const std::string& serial, std::string* slug = nullptr) {
    try {
        const auto& info = dev::get_device_info(serial);
        if (slug)
            *slug = info.slug;
        return info.name;
    } catch (const std::exception&) {
        return "unknown";
    }
}

std::optional<std::string> panel_version(const std::string& serial) {
    try {
        const auto v = control::Panel(serial).version_installed();
        if (v)
            return v.str();
    } catch (const std::exception& ex) {
        frame::w("Control panel of", serial, ":", ex.what());
    }
    return std::nullopt;
}

// The admin status of a manager server: whether its admin service answers, and whether it lets
// other computers in. Only this computer's service is asked, as the window does.
Json admin_status(const net::ServiceInfo& info, double timeout) {
    Json out = Json::object();
    out["accept_remote_connections"] = nullptr;
    if (!net::is_local_address(info.ip)) {
        out["admin"] = "remote";
        return out;
    }
    try {
        net::AdminClient client(info);
        client.start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (!client.is_connected() && client.is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto answer =
            client.is_connected() ? client.request(true, "get_accept_remote_connections") : std::nullopt;
        client.stop();
        if (!answer || !answer->is_object()) {
            out["admin"] = "unreachable";
            return out;
        }
        // The server keeps the choice as a number (1 on, 0 off); true and false count too.
        const auto contents = answer->value("contents", Json());
        out["admin"] = "reachable";
        if (contents.is_boolean() || contents.is_number())
            out["accept_remote_connections"] =
                contents.is_boolean() ? contents.get<bool>() : contents.get<double>() != 0;
    } catch (const std::exception& ex) {
        frame::w("Admin service of", info.ip, "not asked:", ex.what());
        out["admin"] = "unreachable";
    }
    return out;
}

std::string shown(const Json& value) {
    if (value.is_null())
        return "-";
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "yes" : "no";
    return value.dump();
}

} // namespace

std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

const char* version_mark(const toolkit::version& offered, const toolkit::version& installed) {
    if (offered < installed)
        return "old";
    if (offered == installed)
        return "current";
    return "new";
}

int cmd_devices(Session& session, Output& out) {
    session.listen();
    Json list = Json::array();
    out.line(padded("SERIAL", 15) + padded("TYPE", 20) + padded("NAME", 16) + padded("MODE", 6) +
             padded("FIRMWARE", 10) + padded("PANEL", 10) + padded("SERVER", 22));
    for (const auto& device : session.devices()) {
        std::string slug;
        const std::string type = type_of(device->serial, &slug);
        Json d = Json::object();
        d["serial"] = device->serial;
        d["type"] = type;
        d["slug"] = slug.empty() ? Json(nullptr) : Json(slug);
        d["name"] = session.device_name(device->serial);
        d["mode"] = device->mode;
        d["firmware"] = device->firmware;
        d["panel_version"] = text_or_null(slug.empty() ? std::nullopt : panel_version(device->serial));
        d["connection"] = device->conn_type;
        d["local"] = device->is_local();
        d["server"] = Json{{"ip", device->ip}, {"version", device->server_version}};
        out.line(padded(device->serial, 15) + padded(type, 20) + padded(d["name"].get<std::string>(), 16) +
                 padded(device->mode, 6) + padded(device->firmware, 10) +
                 padded(shown(d["panel_version"]), 10) +
                 padded(device->ip + (device->is_local() ? " (this computer)" : ""), 22));
        list.push_back(std::move(d));
    }
    out.doc()["devices"] = list;
    return kDone;
}

int cmd_servers(Session& session, Output& out) {
    session.listen();
    Json list = Json::array();
    out.line(padded("ADDRESS", 22) + padded("NAME", 24) + padded("VERSION", 10) + padded("ADMIN", 12) +
             "REMOTE CONNECTIONS");
    for (const auto& info : session.servers()) {
        Json s = Json::object();
        s["name"] = info.name;
        s["ip"] = info.ip;
        s["port"] = info.port;
        s["version"] = info.property("server_version");
        s["local"] = net::is_local_address(info.ip);
        const Json status = admin_status(info, session.args().timeout);
        for (const auto& [key, value] : status.items())
            s[key] = value;
        out.line(padded(info.ip + ":" + std::to_string(info.port), 22) + padded(info.name, 24) +
                 padded(s["version"].get<std::string>(), 10) + padded(s["admin"].get<std::string>(), 12) +
                 shown(s["accept_remote_connections"]));
        list.push_back(std::move(s));
    }
    out.doc()["servers"] = list;
    return kDone;
}

int cmd_offers(Session& session, Output& out) {
    const auto& wanted = session.args().operands;
    session.listen();
    struct Target {
        std::shared_ptr<dev::RemoteDevice> device;
        std::string serial;
    };
    std::vector<Target> targets;
    if (wanted.empty()) {
        targets.push_back({});
        for (const auto& device : session.devices())
            if (type_of(device->serial) != "unknown")
                targets.push_back({device, device->serial});
    } else {
        for (const auto& serial : wanted)
            targets.push_back({session.find_device(serial, session.args().timeout), serial});
    }
    const auto policy = update::InstallPolicy::from_store(session.store());
    Json list = Json::array();
    int answered = 0, asked = 0;
    bool missing = false;
    std::string error;
    out.line(padded("FOR", 15) + padded("BUNDLE", 22) + padded("INSTALLED", 11) + padded("OFFERED", 10) +
             "MARK");
    for (const auto& target : targets) {
        if (!target.serial.empty() && !target.device) {
            out.error("device " + target.serial + " not found");
            missing = true;
            continue;
        }
        ++asked;
        const auto bundles = session.offers(target.device.get(), &error);
        if (!bundles)
            continue;
        ++answered;
        for (const auto& bundle : *bundles) {
            if (bundle.versions.empty())
                continue;
            Json b = Json::object();
            b["device"] = target.serial.empty() ? Json(nullptr) : Json(target.serial);
            b["slug"] = bundle.slug_str;
            b["name"] = bundle.display_name;
            toolkit::version installed("0");
            try {
                installed = bundle.version_installed(target.device.get());
            } catch (const std::exception& ex) {
                frame::w("Installed version of", bundle.slug_str, "unknown:", ex.what());
            }
            b["installed"] = installed ? Json(installed.str()) : Json(nullptr);
            const auto& latest = bundle.get_latest_bc_version();
            b["latest"] = latest.version.str();
            b["mark"] = version_mark(latest.version, installed);
            bool due = false;
            try {
                auto copy = bundle.copy();
                due = update::anything_due(copy.get_latest_bc_version(), target.device.get(), policy);
            } catch (const std::exception& ex) {
                frame::w("Due components of", bundle.slug_str, "unknown:", ex.what());
            }
            b["due"] = due;
            Json versions = Json::array();
            for (auto it = bundle.versions.rbegin(); it != bundle.versions.rend(); ++it) {
                Json components = Json::array();
                for (const auto& c : it->components)
                    if (c)
                        components.push_back(Json{{"slug", text_or_null(c->slug_str)},
                                                  {"type", text_or_null(c->type)},
                                                  {"version", c->version.str()}});
                versions.push_back(Json{{"version", it->version.str()},
                                        {"mark", version_mark(it->version, installed)},
                                        {"components", components}});
            }
            b["versions"] = versions;
            out.line(padded(target.serial.empty() ? "this computer" : target.serial, 15) +
                     padded(bundle.slug_str, 22) + padded(installed ? installed.str() : "-", 11) +
                     padded(latest.version.str(), 10) + b["mark"].get<std::string>() +
                     (due ? "" : " (nothing due)"));
            list.push_back(std::move(b));
        }
    }
    out.doc()["offers"] = list;
    if (asked > 0 && answered == 0) {
        out.error("the online service did not answer: " + error);
        return kUnreachable;
    }
    if (answered < asked)
        out.error("some queries were not answered: " + error);
    return missing || answered < asked ? kFailed : kDone;
}

int cmd_history(Session& session, Output& out) {
    const auto& args = session.args();
    Json list = Json::array();
    out.line(padded("TIME", 22) + padded("RESULT", 12) + padded("TYPE", 12) + padded("COMPONENT", 22) +
             padded("BEFORE", 10) + padded("AFTER", 10) + padded("DEVICE", 15) + "ERROR");
    for (const auto& record : sw_bundle::InstallHistory::launcher().records()) {
        if (args.device && record.device != *args.device)
            continue;
        if (args.since && record.time < *args.since)
            continue;
        out.line(padded(record.time, 22) + padded(record.result, 12) + padded(record.type, 12) +
                 padded(record.slug, 22) +
                 padded(record.version_before.empty() ? "-" : record.version_before, 10) +
                 padded(record.version_after, 10) + padded(record.device.empty() ? "-" : record.device, 15) +
                 record.error);
        list.push_back(record.to_json());
    }
    out.doc()["records"] = list;
    return kDone;
}

namespace {

Json account(vorn::VornClient& client) {
    Json a = Json::object();
    const bool in = client.is_logged_in().value_or(false);
    a["logged_in"] = in;
    a["username"] = in ? Json(client.auth().username()) : Json(nullptr);
    a["email"] = in ? Json(client.auth().email()) : Json(nullptr);
    return a;
}

void put_account(Output& out, const Json& a) {
    for (auto& [key, value] : a.items())
        out.doc()[key] = value;
    if (a["logged_in"].get<bool>())
        out.line("logged in as " + a["username"].get<std::string>() + " <" + a["email"].get<std::string>() +
                 ">");
    else
        out.line("not logged in");
}

std::string strip_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace

int cmd_whoami(Session& session, Output& out) {
    auto& client = session.client();
    client.check_auth();
    const bool decided = client.is_logged_in().has_value();
    put_account(out, account(client));
    if (!decided) {
        out.error("the online service did not answer: the stored login could not be checked");
        return kUnreachable;
    }
    return kDone;
}

int cmd_login(Session& session, Output& out) {
    const auto& args = session.args();
    std::string user = args.operands.empty() ? std::string() : args.operands.front();
    std::string password;
    if (args.password_stdin) {
        if (user.empty()) {
            out.error("with --password-stdin the user name is given on the command line");
            return kUsage;
        }
        std::getline(std::cin, password);
        password = strip_line_end(password);
    } else {
        if (user.empty()) {
            std::fputs("User name or e-mail: ", stderr);
            std::fflush(stderr);
            std::getline(std::cin, user);
            user = strip_line_end(user);
        }
        const auto typed = platform::read_secret_line("Password: ");
        if (!typed) {
            out.error("no terminal to read the password from: use --password-stdin");
            return kUsage;
        }
        password = *typed;
    }
    if (user.empty() || password.empty()) {
        out.error("a user name and a password are needed");
        return kUsage;
    }
    auto& client = session.client();
    std::string failure;
    const auto noted = client.ev_failed.connect([&failure](const std::string& reason) { failure = reason; });
    client.login(user, password);
    client.ev_failed.disconnect(noted);
    std::fill(password.begin(), password.end(), '\0');
    if (!client.is_logged_in().value_or(false)) {
        out.error("login failed" + (failure.empty() ? std::string() : ": " + failure));
        put_account(out, account(client));
        return kFailed;
    }
    put_account(out, account(client));
    return kDone;
}

int cmd_logout(Session& session, Output& out) {
    auto& client = session.client();
    client.logout();
    put_account(out, account(client));
    return kDone;
}

int run_command(Session& session, Output& out) {
    const std::string& c = session.args().command;
    if (c == "devices")
        return cmd_devices(session, out);
    if (c == "servers")
        return cmd_servers(session, out);
    if (c == "offers")
        return cmd_offers(session, out);
    if (c == "history")
        return cmd_history(session, out);
    if (c == "whoami")
        return cmd_whoami(session, out);
    if (c == "login")
        return cmd_login(session, out);
    if (c == "logout")
        return cmd_logout(session, out);
    if (c == "install")
        return cmd_install(session, out);
    if (c == "update")
        return cmd_update(session, out);
    out.error("unknown command " + c);
    return kUsage;
}

} // namespace cli
