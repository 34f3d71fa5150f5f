#pragma once
// What every command of the command-line tool works with, set up as the window sets up its own:
// the settings and log, the main store, the devices and servers heard on the beacon, and the
// online service's client, whose asynchronous requests are awaited here with a time-out.
#include "cli/cli_args.h"
#include "dev/service_awareness.h"
#include "frame/persistent_storage.h"
#include "sw_bundle/bundle_of_versions.h"
#include "vorn/urls.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn {
class VornClient;
}

namespace cli {

using Json = nlohmann::ordered_json;

/// Prepares the process as the window's start does (settings, log, component makers, service
/// addresses), without a window and without the single-instance mark. Main thread, once.
void prepare_process(const std::vector<std::string>& argv);

class Session : public dev::ServiceAwareness {
public:
    explicit Session(const Args& args);
    ~Session() override;

    const Args& args() const { return m_args; }
    frame::Storage store() const { return m_store; }

    /// Starts the beacon browser and gathers announcements for `args().listen` seconds.
    void listen();
    /// The devices heard, by serial number.
    std::vector<std::shared_ptr<dev::RemoteDevice>> devices() const;
    /// The device of `serial`, waiting up to `seconds` for its announcement; none when it does not come.
    std::shared_ptr<dev::RemoteDevice> find_device(const std::string& serial, double seconds) const;
    /// The admin services heard (one per manager server), by address.
    std::vector<net::ServiceInfo> servers() const;
    /// The user-given name of a device from the main store; the serial number when none is kept.
    std::string device_name(const std::string& serial) const;

    vorn::VornClient& client();

    struct Reply {
        bool ok = false;
        Json answer;
        std::string error;
    };
    /// One request to the online service, waiting at most the time-out for its outcome.
    Reply ask(vorn::URLs endpoint, Json fields);

    /// The bundles offered for the computer (no device) or for `device`, as the window queries
    /// them; none with `error` set when no query was answered.
    std::optional<std::vector<sw_bundle::BundleOfVersions>> offers(const dev::RemoteDevice* device,
                                                                   std::string* error);

private:
    Args m_args;
    frame::Storage m_store;
    net::BeaconServiceListener m_servers; // the admin services, read from the browser's table
    vorn::VornClient* m_client = nullptr;
};

/// Whether `slug` names a device type's bundle.
bool is_device_slug(const std::string& slug);

} // namespace cli
