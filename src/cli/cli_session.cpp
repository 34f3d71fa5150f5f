#include "cli/cli_session.h"

#include "app/internet.h"
#include "app/startup.h"
#include "control/component_registry.h"
#include "dev/device_catalog.h"
#include "dev/remote_device.h"
#include "frame/cmdline.h"
#include "frame/errors.h"
#include "frame/locations.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "net/address_book.h"
#include "net/beacon_browser.h"
#include "sw_bundle/software_requests.h"
#include "toolkit/process.h"
#include "vorn/vorn_client.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace cli {

namespace {

struct Pending {
    std::promise<Session::Reply> promise;
};

} // namespace

bool is_device_slug(const std::string& slug) {
    return dev::get_device_info_by_slug(slug) != nullptr;
}

void prepare_process(const std::vector<std::string>& argv) {
    app::process_arguments() = argv;
    app::set_startup_environment();
    settingskit::reload_settings();
    app::assign_startup_settings();
    // The tool's own words go to its standard streams; the log file is the window's.
    frame::KolvraneLogger::set_console(nullptr);
    frame::KolvraneLogger::start();
    app::register_internet_check_fallbacks();
    control::register_component_maker();
    // The window's option defaults, without its command line.
    frame::parse_launcher_cmd_args({argv.empty() ? std::string("kolvrane-cli") : argv.front()});
    dev::set_device_fallbacks();
    settingskit::settings().setfallback("VORN_CA_FILE", ""); // none: the shipped certificate bundle
    frame::i("--- CLI BEGIN ---", argv.size() > 1 ? argv[1] : std::string());
}

Session::Session(const Args& args)
    : dev::ServiceAwareness(net::CONTROL_SERVICE_TYPE, &net::BeaconBrowser::instance(), true), m_args(args),
      // Read only: the window may change the store meanwhile, and a copy saved at this tool's exit
      // would undo that.
      m_store(
          frame::get_storage(frame::get_panel_base_path("persistence.JSON"), frame::StorageMode::READ_ONLY)) {
    // The device types the window shows.
    for (const auto& pid : dev::allowed_devices())
        add_device_id_filter(pid);
}

Session::~Session() {
    get_service_browser().unregister_service_handler(&m_servers);
    unregister_from_browser();
    if (m_client)
        m_client->stop_monitoring_state();
}

void Session::listen() {
    register_with_browser();
    // The browser keeps only the services of types somebody listens to.
    get_service_browser().register_service_handler(net::ADMIN_SERVICE_TYPE, &m_servers);
    start_service_browser();
    std::this_thread::sleep_for(std::chrono::duration<double>(m_args.listen));
}

std::vector<std::shared_ptr<dev::RemoteDevice>> Session::devices() const {
    std::vector<std::shared_ptr<dev::RemoteDevice>> out;
    for (const auto& [name, device] : known_devices())
        if (device)
            out.push_back(device);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::tie(a->serial, a->ip) < std::tie(b->serial, b->ip);
    });
    return out;
}

std::shared_ptr<dev::RemoteDevice> Session::find_device(const std::string& serial, double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        for (const auto& device : devices())
            if (device->serial == serial)
                return device;
        if (std::chrono::steady_clock::now() >= deadline)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<net::ServiceInfo> Session::servers() const {
    auto found = const_cast<Session*>(this)->get_service_browser().found_services(net::ADMIN_SERVICE_TYPE);
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return std::tie(a.ip, a.port) < std::tie(b.ip, b.port); });
    return found;
}

std::string Session::device_name(const std::string& serial) const {
    // The store is a shared file: only a text is taken as a name.
    const Json stored = m_store->get(serial, nullptr);
    if (stored.is_object() && stored.contains("name") && stored["name"].is_string())
        return stored["name"].get<std::string>();
    return serial;
}

vorn::VornClient& Session::client() {
    if (!m_client) {
        vorn::form_urls();
        m_client = &vorn::VornClient::instance(vorn::launcher_user_agent(), m_args.timeout, 1, 2);
        m_client->set_blocking_timeout(m_args.timeout);
        m_client->set_response_callback([](vorn::URLs, const Json&, const std::any& callback,
                                           std::exception_ptr err, const Json& answer) {
            const auto* pending = std::any_cast<std::shared_ptr<Pending>>(&callback);
            if (!pending || !*pending)
                return;
            Reply reply;
            reply.ok = !err;
            reply.answer = answer;
            if (err)
                reply.error = frame::exception_message(err);
            try {
                (*pending)->promise.set_value(std::move(reply));
            } catch (const std::future_error&) {
            }
        });
    }
    return *m_client;
}

Session::Reply Session::ask(vorn::URLs endpoint, Json fields) {
    auto pending = std::make_shared<Pending>();
    auto future = pending->promise.get_future();
    try {
        client().request(endpoint, std::move(fields), std::any(pending));
    } catch (const std::exception& ex) {
        return Reply{false, nullptr, ex.what()};
    }
    // The client's own time-out ends each attempt; this bounds the whole exchange.
    if (future.wait_for(std::chrono::duration<double>(m_args.timeout + 5.0)) != std::future_status::ready)
        return Reply{false, nullptr, "no answer within the time-out"};
    return future.get();
}

std::optional<std::vector<sw_bundle::BundleOfVersions>> Session::offers(const dev::RemoteDevice* device,
                                                                        std::string* error) {
    std::optional<std::string> serial, hardware;
    if (device) {
        serial = device->serial;
        hardware = device->hardware;
    }
    std::vector<sw_bundle::BundleOfVersions> out;
    bool answered = false;
    for (const Json& fields : sw_bundle::software_updates_fields(
             platform::current_os(), toolkit::is_windows_64bit(), serial, hardware)) {
        const Reply reply = ask(vorn::URLs::SOFTWARE_UPDATES, fields);
        if (!reply.ok) {
            if (error)
                *error = reply.error;
            continue;
        }
        try {
            for (auto& bundle : sw_bundle::load_software_bundles(reply.answer)) {
                // A device's answer counts only for its own type; the computer's for no device type.
                const bool for_device = is_device_slug(bundle.slug_str);
                if (device ? !for_device || dev::get_device_info(device->serial).slug != bundle.slug_str
                           : for_device)
                    continue;
                const auto same = std::find_if(out.begin(), out.end(),
                                               [&](const auto& b) { return b.slug_str == bundle.slug_str; });
                if (same == out.end())
                    out.push_back(std::move(bundle));
            }
            answered = true;
        } catch (const std::exception& ex) {
            frame::e("Software offers not read:", frame::describe_exception(ex));
            if (error)
                *error = std::string("the online service's answer is not understood: ") + ex.what();
        }
    }
    if (!answered)
        return std::nullopt;
    return out;
}

} // namespace cli
