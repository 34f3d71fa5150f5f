#include "dev/remote_device.h"

#include "dev/request_failures.h"
#include "frame/locations.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "frame/threads.h"
#include "net/address_book.h"
#include "net/framing.h"
#include "toolkit/formatter.h"
#include "toolkit/json_bytes.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace dev {

namespace {
// Put into the answer queue by the read loop when its connection ends; never sent by a server.
constexpr const char* kConnectionLost = "connection lost";
} // namespace

namespace {

using Json = nlohmann::ordered_json;
constexpr int kDebug = 1;

const char* const kRequiredProperties[] = {
    "serial_number",   "mode",      "device_name", "hardware_version", "firmware_version",
    "connection_type", "vendor_id", "product_id"};

const net::ServiceInfo& checked(const net::ServiceInfo& info) {
    for (const char* key : kRequiredProperties)
        if (!info.properties.count(key)) {
            frame::e("RemoteDevice: necessary properties not provided.");
            throw MissingPropertiesError("RemoteDevice: necessary properties not provided.");
        }
    return info;
}

/// The answer over several lines: four blanks before the first, "    |-> " before the others.
std::string indented_answer(const Json& answer) {
    const std::string text = settingskit::truthy(settingskit::settings().get_or("FORMATTER_FULL", false))
                                 ? toolkit::repr_pretty(answer, 200)
                                 : toolkit::repr_abbreviated(answer);
    std::string out = "    ";
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += "    |-> ";
    }
    return out;
}

} // namespace

RemoteDevice::RemoteDevice(net::ServiceInfo info, ServiceAwareness* app, Options options)
    : serial(checked(info).property("serial_number")), mode(info.property("mode")),
      device_name(info.property("device_name")), hardware(info.property("hardware_version")),
      firmware(info.property("firmware_version")), conn_type(info.property("connection_type")),
      conn_type_id(frame::ascii_lower(conn_type) == "usb" ? ConnectionType::USB : ConnectionType::TB),
      vendor_id(info.property("vendor_id")), product_id(info.property("product_id")),
      server_version(info.property("server_version", kDefaultServerVersion)), name(device_name + serial),
      ip(info.ip), port(info.port), m_info(std::move(info)), m_app(app), m_options(options) {
    try {
        m_local = net::is_local_address(ip);
    } catch (const std::exception& e) {
        frame::w("RemoteDevice: cannot tell whether", ip, "is local:", e.what());
    }
    frame::d("RemoteDevice:", device_name, "with serial", serial);
}

RemoteDevice::~RemoteDevice() {
    stop();
    for (std::thread& t : take_threads()) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach(); // the last owner let go inside one of our own callbacks
        else if (t.joinable())
            t.join();
    }
}

Json RemoteDevice::default_report_format() {
    Json format = Json::object();
    format["authorative"] = false;
    format["cyclic_reports"] = Json::object({{"0x73", Json::array()}, {"0x83", Json::array()}});
    format["requests"] = Json::object();
    return format;
}

std::optional<Json> RemoteDevice::report_format() const {
    std::lock_guard lock(m_format_mutex);
    return m_format;
}

std::string RemoteDevice::to_string() const {
    return device_name + " " + serial + " " + m_info.uuid;
}

void RemoteDevice::write_format_file(const Json& format) const {
    try {
        namespace fs = std::filesystem;
        const fs::path folder = frame::get_panel_base_path("panels");
        fs::create_directories(folder);
        const fs::path file = folder / ("report_format_" + settingskit::settings().text("CP_VERSION"));
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << toolkit::to_json(format, frame::JsonStyle{4, ",", ": "});
        if (!out.flush())
            throw frame::KolvraneError("cannot write " + file.string());
    } catch (const std::exception& e) {
        frame::e("Could not export the report format as JSON", e.what());
    }
}

void RemoteDevice::start(const std::optional<Json>& report_format) {
    // The threads of an earlier connection end by themselves, their connection being over. They
    // are joined after the start lock is let go: a disconnect listener on the old read thread
    // may be calling start() at this moment.
    struct Joiner {
        RemoteDevice& self;
        std::vector<std::thread> threads;
        ~Joiner() { self.join_finished(threads); }
    } finished{*this, {}};
    std::lock_guard start_lock(m_start_mutex);
    if (m_running)
        return;
    finished.threads = take_threads();
    Json format;
    if (report_format) {
        format = *report_format;
        write_format_file(format);
    } else {
        format = default_report_format();
    }
    {
        std::lock_guard lock(m_format_mutex);
        m_format = format;
    }
    // Not running: a connection still marked connected is one that is winding down.
    open_connection(format);
    {
        std::lock_guard lock(m_format_mutex);
        if (!m_waiting_requests.empty()) {
            if (!(*m_format)["requests"].is_object())
                (*m_format)["requests"] = Json::object();
            (*m_format)["requests"].update(m_waiting_requests);
            m_waiting_requests = Json::object();
        }
    }
    if (!m_running) {
        m_running = true;
        // Plain variables: clang 14 cannot capture structured bindings.
        const Connection now = current_connection();
        const std::uint64_t generation = now.generation;
        const auto socket = now.socket;
        const auto reading = now.reading;
        std::lock_guard lock(m_thread_mutex);
        m_read_thread =
            frame::start_thread("RemoteDevice read loop: " + name, [this, generation, socket, reading] {
                read_loop(generation, socket, reading);
            });
        m_notify_thread = frame::start_thread("RemoteDevice notify loop: " + name,
                                              [this, generation] { notify_loop(generation); });
    }
}

void RemoteDevice::try_connect(const Json& report_format) {
    if (m_connected)
        return;
    open_connection(report_format);
}

void RemoteDevice::open_connection(const Json& report_format) {
    frame::i("Trying RemoteDevice @ " + ip + "...");
    const bool v6 = ip.find(':') != std::string::npos;
    auto socket = std::make_shared<net::Socket>(v6 ? net::AddressFamily::V6 : net::AddressFamily::V4,
                                                net::SocketKind::Stream);
    socket->set_nodelay(true);
    socket->set_timeout(m_options.connect_timeout);
    socket->connect(net::make_address(ip, port));
    socket->set_timeout(m_options.receive_timeout);
    {
        std::lock_guard lock(m_socket_mutex);
        m_socket = std::move(socket);
        m_reading = std::make_shared<Reading>(m_options.frame_timeout);
        ++m_generation;
    }
    // Answers and packets of an earlier connection mean nothing on this one.
    while (m_single_answers.get_nowait()) {
    }
    while (m_deliveries.get_nowait()) {
    }
    {
        std::lock_guard lock(m_unknown_mutex);
        m_unknown.clear();
    }
    {
        std::lock_guard request_lock(m_request_mutex);
        m_late.reset();
    }
    frame::d("RemoteDevice connected", ip, port);
    if (!report_format.empty()) {
        // Compact form: no blanks between the outer elements.
        const std::string text = "[\"initialize_format\",[" + toolkit::to_json(report_format) + "],{}]";
        if (!write_frame(text))
            frame::e("RemoteDevice: the report format is too large to send");
    }
    m_connected = true;
}

RemoteDevice::Connection RemoteDevice::current_connection() const {
    std::lock_guard lock(m_socket_mutex);
    return {m_generation, m_socket, m_reading};
}

std::shared_ptr<net::Socket> RemoteDevice::current_socket() const {
    std::lock_guard lock(m_socket_mutex);
    return m_socket;
}

void RemoteDevice::stop() {
    m_running = false;
    // Wakes the read loop at once instead of after its receive time-out, and makes a send
    // blocked by a peer that stopped reading fail at once.
    {
        std::lock_guard lock(m_socket_mutex);
        if (m_socket)
            m_socket->shutdown(platform::ShutdownHow::Both);
    }
    wake_read_thread();
}

void RemoteDevice::stop_connection(std::uint64_t generation) {
    {
        std::lock_guard lock(m_socket_mutex);
        if (m_generation != generation)
            return;
        m_running = false;
        if (m_socket)
            m_socket->shutdown(platform::ShutdownHow::Both);
    }
    wake_read_thread();
}

void RemoteDevice::wake_read_thread() {
    { std::lock_guard idle(m_idle_mutex); }
    m_idle.notify_all();
}

bool RemoteDevice::write_frame(const std::string& payload) {
    std::lock_guard lock(m_write_mutex);
    const auto socket = current_socket();
    if (!socket)
        throw net::ConnectionBroken("RemoteDevice: not connected");
    return net::writefull(*socket, payload, m_options.send_timeout);
}

bool RemoteDevice::expects_answer(const std::string& command) const {
    {
        std::lock_guard lock(m_format_mutex);
        if (m_format && (*m_format).contains("requests") && (*m_format)["requests"].is_object()) {
            const Json& requests = (*m_format)["requests"];
            auto it = requests.find(command);
            if (it != requests.end()) {
                if (it->is_object()) {
                    auto returns = it->find("returns");
                    return returns != it->end() && !returns->is_null();
                }
                return false;
            }
        }
    }
    return command.rfind("get_", 0) == 0;
}

std::optional<Json> RemoteDevice::wait_for_answer(std::uint64_t generation,
                                                  const std::shared_ptr<net::Socket>& socket,
                                                  const std::shared_ptr<Reading>& reading) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(m_options.answer_timeout);
    const auto left = [&] { return std::chrono::duration<double>(deadline - Clock::now()).count(); };
    while (live(generation)) {
        if (auto answer = m_single_answers.get_nowait())
            return answer;
        std::unique_lock read(reading->mutex, std::defer_lock);
        if (!read.try_lock_until(deadline))
            return m_single_answers.get_nowait();
        if (auto answer = m_single_answers.get_nowait())
            return answer;
        try {
            if (left() <= 0 || !socket->wait_readable(left())) {
                reading->frames.check_limit();
                return m_single_answers.get_nowait();
            }
            read_frames(*socket, *reading, generation);
        } catch (const std::exception& e) {
            // The stream cannot be trusted any more: the connection ends, and the read loop
            // says so to this request as to every other.
            frame::d(std::string("RemoteDeviceReadLoop: ") + e.what() + ".");
            read.unlock();
            stop_connection(generation);
            break;
        }
    }
    return m_single_answers.get(true, std::max(0.0, left()));
}

std::optional<Json> RemoteDevice::request(const std::string& command, Json args, Json kwargs,
                                          bool return_header) {
    std::lock_guard request_lock(m_request_mutex);
    const bool answer_expected = expects_answer(command);
    auto describe = [&] {
        return toolkit::repr_text(command) + ", " + toolkit::plain(args) + ", " + toolkit::plain(kwargs);
    };

    std::string text;
    try {
        text = toolkit::to_json(Json::array({command, args, kwargs}));
    } catch (const std::exception& e) {
        frame::w("JSON from arguments failed", e.what());
        register_error();
        return Json(false);
    }

    if (answer_expected) // a rejection concerns every request: it stays for this one
        m_late.settle(m_single_answers, [](const Json& a) { return a.value("type", "") == "rejection"; });

    // From here until the answer is in, the read thread leaves the socket to this request.
    struct InFlight {
        RemoteDevice& device;
        const bool counted;
        InFlight(RemoteDevice& d, bool count) : device(d), counted(count) {
            if (counted) {
                std::lock_guard idle(device.m_idle_mutex);
                ++device.m_in_flight;
            }
        }
        ~InFlight() {
            if (!counted)
                return;
            std::lock_guard idle(device.m_idle_mutex);
            --device.m_in_flight;
            device.m_last_end = std::chrono::steady_clock::now();
        }
    } in_flight(*this, answer_expected);
    const auto [generation, socket, reading] = current_connection();

    bool written = false;
    try {
        written = write_frame(text);
    } catch (const std::exception& e) {
        frame::d("RemoteDevice.request write failed:", e.what());
        stop();
        return std::nullopt;
    }
    if (!written) {
        // Refused before a byte left: the connection is as good as before.
        frame::w("RemoteDevice.request(" + toolkit::repr_text(command) + ") => not sent, too large");
        register_error();
        return std::nullopt;
    }

    if (!answer_expected) {
        if (frame::KolvraneLogger::enabled(kDebug))
            frame::d("request(" + describe() + ") => True");
        return Json(true);
    }

    auto answer = socket && reading ? wait_for_answer(generation, socket, reading)
                                    : m_single_answers.get(true, m_options.answer_timeout);
    if (answer && answer->value("type", "") == kConnectionLost) {
        frame::w("RemoteDevice.request(" + describe() + ") => connection lost");
        register_error();
        return std::nullopt;
    }
    if (!answer) {
        // Its answer may still come: the next request first waits a little for it, so that it
        // is never taken for that request's own answer.
        m_late.gave_up(m_options.late_answer_window);
        frame::w("RemoteDevice.request(" + describe() + ") => no single response");
        register_error();
        return std::nullopt;
    }
    if (answer->value("type", "") == "rejection")
        throw RemoteDeviceException("This device does not accept remote connections!");
    if (answer->contains("COMMAND_STATUS")) {
        register_error();
        frame::w("request(" + describe() + ") =>\n\t" + toolkit::plain(*answer));
        return std::nullopt;
    }
    if (frame::KolvraneLogger::enabled(kDebug))
        frame::d("RemoteDevice.request(" + describe() + ") =>\n" + indented_answer(*answer));
    if (return_header)
        return std::move(*answer);
    auto contents = answer->find("contents");
    return contents == answer->end() ? Json(nullptr) : std::move(*contents);
}

void RemoteDevice::update_format(const Json& new_format) {
    if (new_format.empty())
        return;
    const std::string text = "[\"update_format\",[" + toolkit::to_json(new_format) + "],{}]";
    {
        std::lock_guard request_lock(m_request_mutex);
        try {
            if (!write_frame(text))
                frame::e("RemoteDevice.update_format: too large to send");
        } catch (const std::exception& e) {
            frame::d("RemoteDevice.update_format write failed:", e.what());
            stop();
        }
    }
    std::lock_guard lock(m_format_mutex);
    Json* target = &m_waiting_requests;
    if (m_format) {
        if (!(*m_format)["requests"].is_object())
            (*m_format)["requests"] = Json::object();
        target = &(*m_format)["requests"];
    }
    if (new_format.is_object())
        target->update(new_format);
}

std::optional<Json> RemoteDevice::send_notification(const Json& payload) {
    return request("send_notification", Json::array(), Json::object({{"contents", payload}}));
}

bool RemoteDevice::flush_device_queue() {
    request("get_firmware");
    return true;
}

void RemoteDevice::read_loop(std::uint64_t generation, std::shared_ptr<net::Socket> socket,
                             std::shared_ptr<Reading> reading) {
    while (true) {
        fire_unknown_packets();
        {
            std::unique_lock idle(m_idle_mutex);
            const auto now = std::chrono::steady_clock::now();
            const bool queued = [this] {
                std::lock_guard lock(m_unknown_mutex);
                return !m_unknown.empty();
            }();
            if (live(generation) && !queued && (m_in_flight > 0 || now < m_last_end + kRequestGrace)) {
                m_idle.wait_until(idle, (m_in_flight > 0 ? now : m_last_end) + kRequestGrace);
                continue;
            }
        }
        try {
            if (!socket->wait_readable(m_options.receive_timeout)) {
                std::lock_guard read(reading->mutex);
                reading->frames.check_limit();
                if (!live(generation))
                    throw net::ReadStopped();
                continue;
            }
            std::lock_guard read(reading->mutex);
            // A request may have taken what woke us.
            if (!socket->wait_readable(0))
                continue;
            read_frames(*socket, *reading, generation);
        } catch (const std::exception& e) {
            frame::d(std::string("RemoteDeviceReadLoop: ") + e.what() + ".");
            stop_connection(generation);
            break;
        }
    }
    fire_unknown_packets();
    // A request still waiting stops waiting: no answer comes on a connection that has gone. Put
    // under the socket lock, so it never lands in the queue of a connection opened since (that
    // one empties the queue after it counts its generation).
    {
        std::lock_guard lock(m_socket_mutex);
        if (m_generation == generation)
            m_single_answers.put(Json{{"type", kConnectionLost}});
    }
    // A listener may let go of the last reference: the object then ends with this thread.
    const auto keep = weak_from_this().lock();
    // Cleared before the event so that a listener may start a new connection at once.
    {
        std::lock_guard lock(m_socket_mutex);
        if (m_generation == generation)
            m_connected = false;
    }
    try {
        disconnect_event.call();
    } catch (...) {
        frame::e("RemoteDevice disconnect event failed:", frame::describe_current_exception());
    }
    cleanup(generation);
}

void RemoteDevice::read_frames(net::Socket& socket, Reading& reading, std::uint64_t generation) {
    reading.frames.receive(socket);
    // Every whole frame is queued before the read lock goes: packets keep the order they were
    // read in, whichever thread reads the next one.
    while (auto payload = reading.frames.next()) {
        if (payload->empty() || m_generation != generation)
            continue;
        try {
            dispatch(toolkit::from_json(*payload));
        } catch (const std::exception& e) {
            frame::e(std::string("RemoteDeviceReadLoop: ") + e.what());
        }
    }
}

void RemoteDevice::fire_unknown_packets() {
    for (;;) {
        Json packet;
        {
            std::lock_guard lock(m_unknown_mutex);
            if (m_unknown.empty())
                return;
            packet = std::move(m_unknown.front());
            m_unknown.pop_front();
        }
        try {
            unknown_packet_event.call(packet);
        } catch (...) {
            frame::e("RemoteDeviceReadLoop: " + frame::describe_current_exception());
        }
    }
}

void RemoteDevice::dispatch(Json packet) {
    if (!packet.is_object())
        throw frame::KolvraneError("packet is not an object: " + toolkit::plain(packet));
    const auto type_it = packet.find("type");
    const std::string type =
        type_it != packet.end() && type_it->is_string() ? type_it->get<std::string>() : "";
    if (type == "single") {
        m_single_answers.put(std::move(packet));
    } else if (type == "rejection") {
        frame::d("Received rejection:", toolkit::plain(packet));
        m_single_answers.put(std::move(packet));
    } else if (type == "cyclic") {
        m_deliveries.put({true, std::move(packet)});
    } else if (type == "notification") {
        if (frame::KolvraneLogger::enabled(kDebug))
            frame::d("Received notification:", toolkit::plain(packet));
        m_deliveries.put({false, std::move(packet)});
    } else if (type == "unknown") {
        {
            std::lock_guard lock(m_unknown_mutex);
            m_unknown.push_back(std::move(packet));
        }
        wake_read_thread();
    } else {
        frame::e("RemoteDevice: packet of unknown type dropped:", toolkit::plain(packet));
    }
}

void RemoteDevice::notify_loop(std::uint64_t generation) {
    while (live(generation)) {
        auto delivery = m_deliveries.get(true, kNotifyPollSeconds);
        if (!delivery)
            continue;
        try {
            deliver(*delivery);
        } catch (...) {
            frame::w("Exception while notifying:\n" + frame::describe_current_exception());
        }
    }
}

void RemoteDevice::deliver(const Delivery& delivery) {
    if (delivery.cyclic && m_cyclic_disabled)
        return;
    set_changed();
    notify_observers(delivery.packet);
}

void RemoteDevice::cleanup(std::uint64_t generation) {
    // The socket closes once its last user (this loop, a writer failing) lets go. The notify
    // loop polls every 0.033 seconds and ends by itself; start() or the destructor joins it.
    std::lock_guard lock(m_socket_mutex);
    if (generation == m_generation) { // else a listener already opened the next connection
        m_socket.reset();
        m_reading.reset();
    }
}

std::vector<std::thread> RemoteDevice::take_threads() {
    std::lock_guard lock(m_thread_mutex);
    std::vector<std::thread> out = std::move(m_finished_threads);
    m_finished_threads.clear();
    for (std::thread* t : {&m_read_thread, &m_notify_thread})
        if (t->joinable())
            out.push_back(std::move(*t));
    return out;
}

void RemoteDevice::join_finished(std::vector<std::thread>& threads) {
    for (std::thread& t : threads) {
        if (!t.joinable())
            continue;
        if (t.get_id() == std::this_thread::get_id()) {
            std::lock_guard lock(m_thread_mutex);
            m_finished_threads.push_back(std::move(t));
        } else {
            t.join();
        }
    }
    threads.clear();
}

} // namespace dev
