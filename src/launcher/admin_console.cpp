#include "launcher/admin_console.h"

#include "frame/log.h"
#include "launcher/device_row.h"
#include "launcher/logs_panel.h"
#include "net/address_book.h"
#include "platform/os.h"
#include "toolkit/ui_thread.h"

#include <QRegularExpression>

#include <thread>

namespace launcher {

namespace {

// `key` serves three times: as the key in the storage, as the object name of the drop-down and as
// its key in `m_combos`.
struct ModeRow {
    const char* key;
    QString label;
};

std::vector<ModeRow> mode_rows() {
    const QString tb =
        platform::current_os() == platform::Os::MacOS ? "Unified Driver" : "Thunderbolt Driver";
    return {{"install_firmware_mode", "Update firmware"},
            {"install_driver_usb_mode", "Update USB Driver"},
            {"install_panel_mode", "Update Control Panel"},
            {"install_effects_mode", "Update Effects"},
            {"install_driver_tb_mode", QString("Update %1").arg(tb)}};
}

// A stopped client may still be connecting (up to its connect time-out): it is let go on a
// thread of its own so that the window never waits for it.
void let_go(std::unique_ptr<net::AdminClient> client) {
    if (!client)
        return;
    // Stopping is asked for on the calling thread; the detached thread then owns the client and
    // only destroys it, which is the part that may take long.
    client->stop();
    std::thread([c = std::move(client)]() mutable { c.reset(); }).detach();
}

} // namespace

// ---------------------------------------------------------------- advanced settings

AdvancedSettings::AdvancedSettings(frame::Storage storage, QWidget* parent)
    : kit::Widget(parent, new kit::VBoxLayout()), m_storage(std::move(storage)) {
    m_button = new kit::SecondaryButton("Advanced", this);
    m_button->setObjectName("advanced_btn");
    addWidget(m_button, 0, Qt::AlignLeft);
    m_options = new kit::Widget(this, new kit::VBoxLayout());
    m_options->setObjectName("advanced");
    m_options->box()->setSpacing(6);
    m_options->box()->setContentsMargins(0, 10, 0, 0);
    for (const auto& row : mode_rows()) {
        auto* line = new kit::Widget(m_options, new kit::HBoxLayout());
        auto* label = new kit::Label(row.label, line);
        auto* combo = new kit::ComboBox(line);
        combo->setObjectName(row.key);
        combo->addItems({"Never", "If newer", "Always"});
        // The index in the drop-down is the stored value, so the order of the three texts must not
        // change. A stored 2 selects "Always"; a 7, or the string "2", falls back to
        // `kDefaultMode`, which is 1.
        const auto stored = m_storage->get(row.key, kDefaultMode);
        const int mode = stored.is_number_integer() ? stored.get<int>() : kDefaultMode;
        combo->setCurrentIndex(mode >= 0 && mode <= 2 ? mode : kDefaultMode);
        line->addWidget(label);
        line->addSpacing(16); // the longest name keeps a gap before its drop-down
        line->addStretch(1);
        line->addWidget(combo);
        m_options->addWidget(line);
        m_combos[row.key] = combo;
        const std::string key = row.key;
        // `activated` comes from a choice of the user, not from `setCurrentIndex`, so filling in
        // the stored mode writes nothing back.
        connect(combo, QOverload<int>::of(&QComboBox::activated), this, [this, key](int index) {
            m_storage->set(key, index);
            m_storage->sync();
        });
    }
    m_options->hide();
    addWidget(m_options);
    connect(m_button, &QPushButton::clicked, this,
            [this] { m_options->setVisible(!m_options->isVisible()); });
}

// Null for a key that has no row.
kit::ComboBox* AdvancedSettings::combo(const std::string& key) const {
    auto it = m_combos.find(key);
    return it == m_combos.end() ? nullptr : it->second;
}

// Read from the table, not from the widgets, so it matches what the constructor built from the
// same table.
QStringList AdvancedSettings::row_labels() const {
    QStringList labels;
    for (const auto& row : mode_rows())
        labels << row.label;
    return labels;
}

// ---------------------------------------------------------------- network entry

NetworkEntry::NetworkEntry(net::ServiceInfo service_, bool local_, std::uint64_t id_, QWidget* parent)
    : kit::Box(parent), service(std::move(service_)), local(local_), id(id_) {
    // The address stands here until the first usable notification replaces it. The format is rich
    // text because `status_html` returns markup.
    label = new kit::Label(QString::fromStdString(service.ip), this);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    addWidget(label, 1);
}

// ---------------------------------------------------------------- console

AdminConsole::AdminConsole(frame::Storage storage, QWidget* parent, Options options)
    : kit::AdminDialog("Settings", parent), m_storage(std::move(storage)), m_options(std::move(options)) {
    if (!m_options.browser)
        m_options.browser = &net::BeaconBrowser::instance();
    if (!m_options.is_local)
        m_options.is_local = [](const net::ServiceInfo& s) { return net::is_local_address(s.ip); };

    auto* buttons = new kit::Widget(options_tab(), new kit::VBoxLayout());
    buttons->setObjectName("buttons_box");
    buttons->box()->setSpacing(10);
    m_animations_cb = new kit::CheckBox("Disable animations (supported by panel)", buttons);
    m_draggable_area_cb =
        new kit::CheckBox("Only the top of the panels can be dragged (supported by panel)", buttons);
    m_view_logs = new kit::Button("View logs", buttons);
    m_advanced = new AdvancedSettings(m_storage, buttons);
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_animations_cb, m_draggable_area_cb, m_view_logs, m_advanced})
        buttons->addWidget(w, 0, Qt::AlignLeft);
    options_tab()->insertWidget(0, buttons);

    const std::pair<kit::CheckBox*, const char*> boxes[] = {{m_animations_cb, "animation"},
                                                            {m_draggable_area_cb, "drag"}};
    for (const auto& [box, key] : boxes) {
        box->setChecked(m_storage->get(key, false) == true);
        connect(box, &QCheckBox::toggled, this, [this, key = std::string(key)](bool on) {
            m_storage->set(key, on);
            m_storage->sync();
        });
    }
    connect(m_view_logs, &QPushButton::clicked, this, &AdminConsole::show_logs);

    // OK and the close button end the listing like "Options"; "Network" starts it.
    connect(ok_btn(), &QPushButton::clicked, this, [this] {
        stop();
        accept();
    });
    connect(close_btn(), &QPushButton::clicked, this, &AdminConsole::stop);
    connect(this, &QDialog::finished, this, &AdminConsole::stop);
    connect(options_btn(), &QPushButton::clicked, this, &AdminConsole::stop);
    connect(network_btn(), &QPushButton::clicked, this, &AdminConsole::start);
    // The history page stops the listing like "Options" and reads the history whenever shown.
    connect(history_btn(), &QPushButton::clicked, this, &AdminConsole::stop);
    m_history = new HistoryPage(history_tab(), m_options.history_path);
    m_history->set_device_names(
        [storage = m_storage](const std::string& serial) { return device_display_name(storage, serial); });
    history_tab()->addWidget(m_history, 1);
    connect(pages(), &QStackedWidget::currentChanged, this, [this] {
        if (pages()->currentWidget() == history_tab())
            m_history->refresh();
    });
    resize(610, 470);
}

// A dialog shown again with the history page still current gets no `currentChanged`, so the
// history is read here as well.
void AdminConsole::showEvent(QShowEvent* event) {
    kit::AdminDialog::showEvent(event);
    if (pages()->currentWidget() == history_tab())
        m_history->refresh();
}

// The browser holds a plain pointer to this object, so it must be unregistered while the object is
// whole. Stopping here also hands the clients to their own threads before the base class deletes
// the entry widgets.
AdminConsole::~AdminConsole() {
    stop();
}

// The panel is a child of the console and is reused while it exists. If it has been destroyed, the
// QPointer is null and a new one is made with the same browser and history path.
LogsPanel* AdminConsole::show_logs() {
    if (!m_logs) {
        m_logs = new LogsPanel(this);
        m_logs->set_browser(m_options.browser);
        m_logs->set_history_path(m_options.history_path);
    }
    m_logs->show();
    m_logs->raise();
    return m_logs;
}

void AdminConsole::start() {
    if (m_started)
        return;
    // Set before registering, because `add_service` drops whatever arrives while the flag is down,
    // including a service reported during the registration itself.
    m_started = true;
    m_options.browser->register_service_handler(net::ADMIN_SERVICE_TYPE, this);
}

void AdminConsole::stop() {
    if (m_started) {
        // Lowered first, so that additions still queued for the UI thread are dropped when they
        // run.
        m_started = false;
        m_options.browser->unregister_service_handler(this);
    }
    // The entries go at once: a late disconnection must not take the entry of a server that a
    // new listing has found again.
    while (!m_entries.empty())
        take_out(m_entries.begin()->second);
}

// On a foreign thread `reroute` takes a copy of the call for the UI thread and returns true; the
// code below then runs there.
void AdminConsole::add_service(const net::ServiceInfo& info) {
    if (toolkit::ui_thread().reroute(this, [this, info] { add_service(info); }))
        return;
    if (!m_started)
        return; // queued before the listing ended
    // A service that is already listed keeps its entry and its client.
    for (const auto& [id, entry] : m_entries)
        if (entry->service == info)
            return;
    // Ids count up and are not reused. If a server had id 3, went away and returned as 4, a late
    // disconnection for 3 cannot remove entry 4.
    const std::uint64_t id = m_next_id++;
    auto* entry = new NetworkEntry(info, m_options.is_local(info), id, network_tab());
    entry->client = std::make_unique<net::AdminClient>(info, m_options.client_options);
    // The console may be destroyed before a posted task runs, so the tasks check this pointer on
    // the UI thread before using it.
    QPointer<AdminConsole> self(this);
    // Client threads only post; the entry is looked up by its id on the UI thread, so a late
    // event of a client that is gone finds nothing.
    entry->client->on_disconnect_event.connect([self, id](const net::ServiceInfo&) {
        toolkit::ui_thread().enqueue_task([self, id] {
            if (self)
                self->on_disconnected(id);
        });
    });
    entry->client->on_notification.connect(
        [self, id](net::AdminClient*, const nlohmann::ordered_json& message) {
            // The message is copied into the task, which runs after the client's callback has
            // returned.
            toolkit::ui_thread().enqueue_task([self, id, message] {
                if (self)
                    self->on_notification(id, message);
            });
        });
    // A local server goes to row 0, so the page order can differ from the id order of `m_entries`.
    network_tab()->add_row(entry, entry->local ? 0 : -1);
    m_entries[id] = entry;
    // Started last, when the handlers are connected and the entry can be found by its id, so that
    // no early event is lost.
    entry->client->start();
}

void AdminConsole::remove_service(const net::ServiceInfo& info) {
    if (toolkit::ui_thread().reroute(this, [this, info] { remove_service(info); }))
        return;
    // Collected first, because `take_out` erases from `m_entries` and would invalidate the
    // iterator of this loop.
    std::vector<NetworkEntry*> gone;
    for (const auto& [id, entry] : m_entries)
        if (entry->service == info)
            gone.push_back(entry);
    for (auto* entry : gone)
        take_out(entry);
}

// The entry may already be gone, for instance when the service was removed while this call was
// queued.
void AdminConsole::on_disconnected(std::uint64_t id) {
    auto it = m_entries.find(id);
    if (it != m_entries.end())
        take_out(it->second);
}

// The pointer comes by value, so a caller may pass the one held in the map node that is erased
// here. That erasure is also what lets the loop in `stop` end. The widget itself lives until the
// event loop deletes it, and is hidden until then.
void AdminConsole::take_out(NetworkEntry* entry) {
    m_entries.erase(entry->id);
    network_tab()->remove_row(entry);
    let_go(std::move(entry->client));
    entry->hide();
    entry->deleteLater();
}

void AdminConsole::on_notification(std::uint64_t id, const nlohmann::ordered_json& message) {
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        return;
    // `find` gives `end()` for a message that is not an object too, so such a message is ignored
    // like one without contents.
    const auto contents = message.find("contents");
    if (contents == message.end() || !contents->is_string())
        return; // nothing that can be shown
    it->second->label->setText(
        status_html(QString::fromStdString(contents->get<std::string>()), it->second->local));
}

QString AdminConsole::status_html(const QString& contents, bool local) {
    // The text comes from the network: it is shown as text, never as markup.
    QString body = contents.toHtmlEscaped();
    // Runs go before single breaks; the other way round no run would be left to shorten.
    // "A\n\n\nB\nC" becomes "A<br><br>B<br>C".
    body.replace(QRegularExpression("(?:\\r?\\n){2,}"), "<br><br>");
    body.replace(QRegularExpression("\\r?\\n"), "<br>");
    return (local ? QString("<b>This computer</b>") : QString()) + QString("<p>%1</p>").arg(body);
}

// Read from the page and not from `m_entries`, to give the order on screen; widgets of other types
// are skipped.
std::vector<NetworkEntry*> AdminConsole::entries() const {
    std::vector<NetworkEntry*> out;
    for (QWidget* w : network_tab()->items())
        if (auto* entry = qobject_cast<NetworkEntry*>(w))
            out.push_back(entry);
    return out;
}

AdminConsole* open_admin_console(QWidget* parent) {
    // Becomes null by itself when that console is destroyed, so the next call makes a new one.
    static QPointer<AdminConsole> without_parent;
    // Direct children only, so a console that belongs to a window nested deeper is not taken for
    // this parent's.
    AdminConsole* console = parent ? parent->findChild<AdminConsole*>(QString(), Qt::FindDirectChildrenOnly)
                                   : without_parent.data();
    if (!console) {
        console = new AdminConsole(frame::get_slug_storage(), parent);
        if (!parent)
            without_parent = console;
    }
    console->show();
    return console;
}

} // namespace launcher
