// Renders the Launcher's windows offscreen, with the shipped style sheet and fonts, into PNG
// files for review:
//     kolvrane-screenshots <output folder>
// Rows are filled the way the main window fills them; nothing here talks to any network.
#include "frame/log.h"
#include "frame/settings.h"
#include "launcher/admin_console.h"
#include "launcher/application.h"
#include "launcher/elevator.h"
#include "launcher/flash_settings_window.h"
#include "launcher/flash_window.h"
#include "launcher/kit/cannot_see.h"
#include "launcher/kit/console_bases.h"
#include "launcher/kit/console_dialog.h"
#include "launcher/kit/flags_dialog.h"
#include "launcher/kit/login_dialog.h"
#include "launcher/kit/main_dialog.h"
#include "launcher/kit/message_dialogs.h"
#include "launcher/kit/row.h"
#include "launcher/logs_panel.h"
#include "main_window_shots.h"
#include "sw_bundle/install_history.h"

#include <QDir>
#include <QPainter>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>
#include <fstream>

using namespace launcher::kit;

namespace {

// Output folder without a trailing slash; main sets it before the first call of save, which builds
// every path from it.
QString g_out;

// Handles the events already posted, several rounds over, because polishing and layout can post
// further events while they are handled. It does not wait for timers that are not yet due.
void settle() {
    for (int k = 0; k < 6; ++k)
        QApplication::processEvents();
}

/// `top` with `over` painted at its place on top of it.
void save(QWidget* top, QWidget* over, const QString& name) {
    // Layout and style changes made just before the call are still pending events; without this
    // the picture could show the widget half laid out.
    settle();
    QPixmap shot = top->grab();
    if (over) {
        QPainter p(&shot);
        // Grabbing a widget leaves out other top-level windows, so the dialog is grabbed on its
        // own and painted in. Both positions are screen coordinates: a window at (100, 50) and a
        // dialog at (300, 200) put the dialog at (200, 150) in the picture. What reaches beyond
        // the window's edges is cut off.
        p.drawPixmap(over->pos() - top->pos(), over->grab());
    }
    const QString path = g_out + "/" + name + ".png";
    // A picture that cannot be written is reported on stderr and the run goes on with the next
    // one; stdout lists just the paths written.
    if (!shot.save(path))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    else
        std::printf("%s\n", qPrintable(path));
}

// The object name is what a Qt style sheet can select the label by. The parent owns the label, so
// callers only have to place it in a layout.
QLabel* caption(const QString& text, QWidget* parent, const char* name = "caption") {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    return label;
}

/// The right box of a bundle row: versions, then the actions.
void bundle_side(Row* row, const QStringList& versions, const QString& action, bool checked) {
    // Last step of both device_row and software_row. The widgets get the row's panel as parent,
    // and the layouts only arrange them.
    auto* right = row->right();
    right->addWidget(caption("Bundle Version", row->panel()));
    right->addSpacing(6);
    auto* combo = new ComboBox(row->panel());
    combo->setObjectName("updates_combo");
    // Shown in the order given; the callers list the newest version first.
    combo->addItems(versions);
    combo->setMinimumWidth(190);
    right->addWidget(combo);
    right->addSpacing(10);
    auto* line = new HBoxLayout();
    line->setSpacing(8);
    auto* check = new CheckBox("Update", row->panel());
    check->setObjectName("update_check");
    check->setChecked(checked);
    line->addWidget(check);
    // Takes up the spare width, so the check box stays at the left and the action button at the
    // right end of the line.
    line->addStretch(1);
    auto* info = new SecondaryTextButton(action, row->panel());
    line->addWidget(info);
    right->addLayout(line);
    right->addStretch(1);
}

// Builds a device's row from fixed texts: name, launch button and autorun box on the left,
// versions on the right through bundle_side. `versions` must hold at least one entry, because its
// first one is read to decide the "Update" box.
Row* device_row(const std::string& slug, const QString& name, const QString& info, bool autorun,
                const QStringList& versions) {
    auto* row = new Row(slug);
    row->image()->setEnabled(true);
    auto* left = row->left();
    left->addWidget(caption("Device", row->panel()));
    left->addSpacing(6);
    auto* edit = new LineEdit(name, row->panel());
    edit->setObjectName("name_edit");
    left->addWidget(edit);
    left->addStretch(1);
    auto* launch = new SecondaryButton("Start Control Panel", row->panel());
    launch->setObjectName("launch_btn");
    auto* line = new HBoxLayout();
    line->addWidget(launch);
    line->addStretch(1);
    left->addLayout(line);
    left->addSpacing(10);
    auto* autorun_check = new CheckBox("Autorun Control Panel", row->panel());
    autorun_check->setObjectName("autorun_check");
    autorun_check->setChecked(autorun);
    left->addWidget(autorun_check);
    auto* label = new QLabel(info, row->panel());
    label->setObjectName("device_info_lbl");
    // The text is carried by the row but not displayed: the label is in no layout and hidden at
    // once.
    label->hide();
    // "Update" is ticked when the first version is marked new: "2.4.0  (new)" ticks it, "3.1.0
    // (current)" does not.
    bundle_side(row, versions, "Device Info", versions.first().contains("new"));
    return row;
}

// Counterpart of device_row for plugins, drivers and the server. Here the caller states whether
// "Update" is ticked; it is not derived from the version texts, so the two have to be kept
// consistent in the calls.
Row* software_row(const std::string& slug, const QString& text, const QStringList& versions, bool checked,
                  const QString& action = "Uninstall") {
    auto* row = new Row(slug);
    row->image()->setEnabled(true);
    auto* about = new QLabel(text, row->panel());
    about->setObjectName("row_text");
    // Lets a long description break into lines instead of forcing the row wider.
    about->setWordWrap(true);
    row->left()->addWidget(about);
    row->left()->addStretch(1);
    bundle_side(row, versions, action, checked);
    return row;
}

// Builds the window that main photographs tab by tab and that serves as parent for its dialogs. It
// is returned already shown, and filled with fixed rows, progress and news, so its contents do not
// depend on connected devices.
MainDialog* main_window() {
    MainDialog::Timing timing = MainDialog::default_timing();
    // The news source is replaced before the window is constructed, since the constructor receives
    // the timing; the text then comes from this function and not from an online service.
    timing.fetch_news = [] {
        return std::optional<std::string>(
            "New firmware for the Kestra series is out. <a href='https://127.0.0.1/news'>Read more</a>");
    };
    auto* window = new MainDialog("Kolvrane Launcher", timing);
    window->resize(1000, 680);
    window->devices_tab->add_row(
        device_row("kestra16", "Studio A", "", true, {"2.4.0  (new)", "2.3.1  (current)", "2.2.0  (old)"}));
    window->devices_tab->add_row(device_row("vinta32", "Live rack", "", false, {"3.1.0  (current)"}));
    window->devices_tab->add_row(device_row("solvik8", "2501234567890", "", false, {"1.2.0  (current)"}));
    // Counts the plugins so that exactly one, the second (k == 1, "sw_brennaq"), appears with a
    // new version and a ticked box; the others show "1.4.2  (current)" unticked.
    int k = 0;
    for (const auto& [slug, text] : std::vector<std::pair<std::string, QString>>{
             {"sw_kolvranebridge", "Connects the control panel with your audio workstation."},
             {"sw_brennaq", "Channel strip, compressor and gate modelled on the hardware."},
             {"sw_vellum", "Tape saturation, wow and flutter."},
             {"sw_harrowverb", "Plate, hall and room reverbs."},
             {"sw_tamsaeq", "Equalisers for tracking and mixing."}}) {
        window->effects_tab->add_row(
            software_row(slug, text, {k == 1 ? "2.0.0  (new)" : "1.4.2  (current)"}, k == 1));
        ++k;
    }
    window->system_tab->add_row(software_row("managerserver", "Keeps your devices connected.",
                                             {"1.6.50  (current)"}, false, "Restart"));
    window->system_tab->add_row(software_row("driver_tb", "Thunderbolt connection of your devices.",
                                             {"5.2.0  (new)", "5.1.0  (current)"}, true));
    window->system_tab->add_row(
        software_row("driver_usb", "USB connection of your devices.", {"4.47.0  (current)"}, false));
    // Only the e-mail callback is set here; the event lists stay as constructed, unlike those of
    // the client main builds for the login page.
    LoginClient nobody;
    nobody.email = [] { return std::string(); };
    window->add_user_button(nobody);
    window->show_server_status(true);
    window->update_btn->setEnabled(true);
    window->set_progress(64);
    window->set_progress_label("Downloading Kestra 16 2.4.0");
    window->show_info("Version 2.4.0 is available for Kestra 16");
    window->show();
    return window;
}

/// The settings console's pages; the network page with entries as status texts fill them.
void settings_console(MainDialog* window) {
    // The temporary folder serves only when the variable is not set at all. The settings store and
    // the install history both go there under names of their own, apart from the launcher's usual
    // files.
    const std::string data = qEnvironmentVariable("KOLVRANE_DATA_DIR", QDir::tempPath()).toStdString();
    auto store = frame::get_storage(data + "/screenshots-persistence.JSON");
    store->set("drag", true);
    store->set("install_effects_mode", 2);
    launcher::AdminConsole::Options options;
    options.history_path = data + "/screenshots-install_history.json";
    sw_bundle::InstallHistory history(options.history_path);
    // Filled by position, so the order of values has to follow the members of InstallRecord. The
    // rows cover the outcomes success, skipped, failed and untrusted, and two of the seven carry
    // the serial number that the filter below selects.
    const sw_bundle::InstallRecord records[] = {
        {"2026-03-02T09:12:05Z", "managerserver", "managerserver", "", "1.0.78", "", "success", "", 14.2},
        {"2026-03-02T09:14:40Z", "driver_usb", "kestra16_drv", "4.85.0", "4.86.2", "2100000000001", "success",
         "", 41.7},
        {"2026-03-02T09:15:21Z", "panel", "kestra16_cp", "2.3.1", "2.4.0", "2100000000001", "success", "",
         8.4},
        {"2026-03-02T09:15:30Z", "firmware", "kestra16_fw", "1.12", "1.14", "2100000000001", "skipped",
         "Install mode \"Never\"", 0},
        {"2026-03-05T18:03:11Z", "panel", "pellin16_cp", "1.9.0", "2.0.0", "4100000000017", "failed",
         "FAIL: SHA-512 of the download differs from the record", 3.1},
        {"2026-03-05T18:04:52Z", "firmware", "pellin16_fw", "0.98", "1.02", "4100000000017", "success", "",
         96.0},
        {"2026-03-06T08:30:00Z", "effects", "kfx_bundle", "", "3.1.0", "", "untrusted",
         "Not offered by the online service", 0},
    };
    for (const auto& record : records)
        history.append(record);
    // Built only after the store and the history file are filled, so that their contents are in
    // place whenever the console first reads them.
    auto* console = new launcher::AdminConsole(store, window, options);
    // Clicked as a user would, before the console is shown, so the first picture has the state
    // that follows the click.
    console->advanced()->advanced_btn()->click();
    console->show();
    save(window, console, "admin_options");
    console->set_tab("network");
    const struct {
        const char* ip;
        bool local;
        const char* status;
    } servers[] = {
        {"192.168.1.20", true,
         "Server ver. 1.0.80 running on 192.168.1.20 port 2021\n\nAccepts remote connections to devices.\n\n"
         "Plugged devices:\nKestra 16 with SN:2100000000001\nPellin 16 with SN:4100000000017\n\n"
         "Connected clients:\n192.168.1.20\n\nStatus: running\n"},
        {"192.168.1.31", false,
         "Server ver. 1.0.78 running on 192.168.1.31 port 2020\n\nRejects remote connections to devices\n\n"
         "Plugged devices:\nNone\nConnected clients:\nNone\n\nStatus: running\n"},
    };
    for (const auto& server : servers) {
        // Only the address is filled in; the text of the entry comes from the planted status and
        // not from a reply of a server.
        net::ServiceInfo info;
        info.ip = server.ip;
        auto* entry = new launcher::NetworkEntry(info, server.local, 0, console->network_tab());
        entry->label->setText(launcher::AdminConsole::status_html(server.status, server.local));
        console->network_tab()->add_row(entry, server.local ? 0 : -1);
    }
    save(window, console, "admin_network");
    console->set_tab("history");
    save(window, console, "admin_history");
    // Of the seven records, the failed panel and the successful firmware of "pellin16" carry this
    // serial number, so the filtered picture has something to show beside the full one.
    console->history()->device_filter()->setCurrentText("4100000000017");
    save(window, console, "admin_history_filtered");
    console->close();
}

/// The log viewer on a planted log folder, with a search marking its matches.
void log_viewer(MainDialog* window) {
    const QString folder =
        QDir(qEnvironmentVariable("KOLVRANE_DATA_DIR", QDir::tempPath())).filePath("shot-logs");
    // Needed first because an output stream does not create missing folders.
    QDir().mkpath(folder);
    {
        // Opening truncates the file, so each run starts from the same text. The enclosing block
        // closes the stream, and so flushes it, before the panel below is given the folder. Binary
        // mode keeps the line ends as "\n" on every platform.
        std::ofstream out(QDir(folder).filePath("kolvranelauncher.txt").toStdString(), std::ios::binary);
        out << "[I 15.12.2026 10:41:02.114] ---------------------------------\n"
               "[I 15.12.2026 10:41:02.115] Kolvrane Launcher 3.2.0 started\n"
               "[D 15.12.2026 10:41:02.390] Using ca_cert_pem_file: resources/cacert.pem\n"
               "[I 15.12.2026 10:41:02.512] Device found: Pellin 16 SN 4100000000017 (app)\n"
               "[I 15.12.2026 10:41:02.530] REQUEST 1 to https://dfm.kolvrane.example/software/updates/ "
               "{\"os_type\":\"win64\",\"device_sn\":\"4100000000017\"}\n"
               "[I 15.12.2026 10:41:03.004] RESPONSE 1: 3 software bundles\n"
               "[I 15.12.2026 10:41:07.861] Device found: Kestra 16 SN 2100000000001 (app)\n"
               "[W 15.12.2026 10:41:08.002] Firmware 2.4.0 offered for Kestra 16 (installed 2.3.1)\n"
               "[I 15.12.2026 10:41:15.270] Pellin 16: control panel 1.8.2 started\n";
        // The temporary stream is closed at the end of the statement, so this file is complete as
        // well.
        std::ofstream(QDir(folder).filePath("managerserver.txt").toStdString()) << "[I] started\n";
    }
    auto* logs = new launcher::LogsPanel(window, folder.toStdString(), launcher::LogsPanel::HideMap{});
    logs->show();
    // As a regular expression this matches the "Device found" lines of both "Pellin 16" and
    // "Kestra 16", so the picture has two matches to mark.
    logs->search_box()->setText("Device found: [A-Za-z]+ 16");
    logs->refresh();
    save(window, logs, "log_viewer_search");
    // Its "Save" dialog, taken while it is open and then cancelled.
    QTimer::singleShot(300, [] {
        // The dialog is created inside ask_save_path and no pointer to it is at hand, so it is
        // looked up by object name among the top-level windows. A renamed dialog would not be
        // found and so would not be closed here.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "save_logs_dialog" && w->isVisible()) {
                save(w, nullptr, "log_viewer_save");
                // Cancels the dialog so that ask_save_path can return. The cast relies on the
                // object name being used for a QDialog only.
                static_cast<QDialog*>(w)->reject();
            }
    });
    // The timer has to be armed before this call: it fires in the event loop that runs while the
    // dialog is open. Armed afterwards, it would come too late to take the picture or close the
    // dialog.
    logs->ask_save_path();
    logs->close();
}

} // namespace

int main(int argc, char** argv) {
    // Has to come before the application object, whose constructor picks the platform plugin. It
    // replaces any value from the environment, so no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    launcher::Application app(argc, argv);
    // A style built into Qt Widgets, in place of the host's native one, which makes the widgets'
    // look depend less on the system the tool runs on. If it cannot be created, the default style
    // stays.
    if (QStyle* style = QStyleFactory::create("Windows"))
        QApplication::setStyle(style);
    g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString("screenshots");
    QDir().mkpath(g_out);

    // One window serves all the pictures up to its hide() below. Steps that change its tab or
    // server status therefore affect the later ones, which is why both are put back after the
    // system picture.
    MainDialog* window = main_window();
    save(window, nullptr, "main_devices");
    window->set_tab("effects");
    save(window, nullptr, "main_plugins");
    window->set_tab("system");
    window->show_server_status(false);
    save(window, nullptr, "main_system");
    window->set_tab("devices");
    window->show_server_status(true);

    window->show_msg_i(
        "Kestra 16 was updated to version 2.4.0.<br>Restart the device to use the new firmware.");
    // The message call hands back no dialog, so the newest entry of the window's list is taken;
    // this has to happen before another dialog is opened.
    Dialog* message = window->dlgs().back();
    save(window, message, "message_dialog");
    message->close();

    window->show_msg_e("The download of Vellum Tape Suite 1.4.2 failed:<br>the file is corrupt.");
    // Fetched anew, because the pointer still refers to the message closed above.
    message = window->dlgs().back();
    save(window, message, "error_dialog");
    message->close();

    MessageDialog* question =
        launcher::Elevator::make_question({"Install drivers", "Start the Server"}, window);
    // Shown with show(), which returns at once; a modal exec() would wait for an answer nobody
    // gives.
    question->show();
    // Set after show(), when the style has been applied and the size hint accounts for it. A hint
    // of 400 pixels gives a fixed width of 430.
    question->setFixedWidth(question->sizeHint().width() + 30);
    save(window, question, "elevation_question");
    question->close();

    auto* console = new UpdateConsole(window);
    // The calls follow the course of an update: one download runs to 100, its verification and
    // installation are noted, then a second progress starts and stops at 42. The picture so
    // catches the console in the middle of its work.
    console->update_started("<b>Update started</b>");
    console->start_progress();
    console->set_progress(100);
    console->set_progress_label("Downloading Thunderbolt Driver 5.2.0");
    console->show_info("Verified Thunderbolt Driver 5.2.0");
    console->show_info("Installing Thunderbolt Driver 5.2.0 ...");
    console->start_progress();
    console->set_progress(42);
    console->set_progress_label("Downloading Kestra 16 firmware 2.4.0");
    save(window, console, "update_console");
    console->close();

    // The client keeps pointers to these lists, so they must outlive the login dialog's use of
    // them; as locals of main they last until the end of the run.
    toolkit::CallbackList<void()> login_event, logout_event;
    toolkit::CallbackList<void(const std::string&)> failed_event;
    LoginClient client;
    client.ev_login = &login_event;
    client.ev_logout = &logout_event;
    client.ev_failed = &failed_event;
    client.email = [] { return std::string("ana.berg@studio.example"); };
    auto* login = new LoginDialog(client, "Please Login", window);
    login->show();
    login->email_edit()->setText("ana.berg@studio.example");
    login->password_edit()->setText("password");
    save(window, login, "login_page");
    // Called directly in place of a real login attempt, so the failure text appears without
    // contacting a service. on_login below does the same for the successful case.
    login->on_failed("Wrong e-mail address or password.");
    save(window, login, "login_failure");
    login->on_login();
    // Shown again so that the picture does not depend on whether on_login left the dialog visible.
    login->show();
    save(window, login, "login_logged_in");
    login->hide();

    // Each flag maps to a value and a description: a boolean for a plain switch, a string for a
    // flag that takes a value, as "--server" does.
    FlagsDialog::Options options{
        {"--localonly", {true, "Show only devices attached to this computer"}},
        {"--nocv", {true, "Do not check the online service's certificate"}},
        {"--development", {true, "Developer mode: skip the self-update"}},
        {"--staging", {true, "Use the staging servers"}},
        {"--server", {"", "Address of the online service (takes a value)"}},
    };
    // The given command line contains "--localonly" and "--server" with an address, so the dialog
    // starts with a switch and a value flag in use while the other three are absent.
    auto* flags =
        new FlagsDialog("Launcher flags", options, "--localonly --server https://127.0.0.1:8443", window);
    flags->show();
    save(window, flags, "flags_dialog");
    flags->close();

    window->cannot_see_dlg->show();
    save(window, window->cannot_see_dlg, "add_drivers_dialog");
    // Hidden and not closed: this dialog is a member the window already holds, not one created for
    // the picture.
    window->cannot_see_dlg->hide();

    // The bare kit dialog with three sample check boxes; the launcher's own settings console,
    // built on a store and a history, is photographed by settings_console.
    auto* admin = new AdminDialog("Settings", window);
    for (const char* text : {"Install drivers automatically", "Send logs to support", "Autorun at login"}) {
        auto* check = new CheckBox(text, admin->options_tab());
        admin->options_tab()->addWidget(check);
    }
    admin->show();
    save(window, admin, "admin_dialog");
    admin->close();
    // Both take the window as parent and save their pictures painted over it, so they have to run
    // before it is hidden.
    settings_console(window);
    log_viewer(window);
    window->hide();

    // The real main window against the demo data; before the production window, which works
    // offline.
    main_window_shots(g_out, KOLVRANE_DEMO_FOLDER);

    // The production window with a unit under way, and its station settings with a red mark.
    settingskit::settings().set("NONETWORK", true);
    auto* flash_window = new launcher::FlashWindow();
    flash_window->show();
    // The widgets are found by object name, which has to match the names the flash window gives
    // them; findChild returns null for an unknown name, and the result is used unchecked.
    auto* devices = flash_window->findChild<QComboBox*>("device_combo");
    devices->setCurrentIndex(devices->findText("quilla4"));
    // Lets the events posted by the change of device run before the fields are filled, so that
    // they do not act on the text entered next.
    settle();
    flash_window->findChild<QLineEdit*>("serial_edit")->setText("4405126000042");
    flash_window->findChild<QLineEdit*>("hardware_edit")->setText("1.2");
    // The text has one finished step and one whose call is still open, which gives the look of a
    // unit under way without a programmer attached.
    flash_window->panel()->set_progress(-1, "JLink('atmel.jlink', '801025780'): SUCCESS\n"
                                            "LatticeFPGA('fpga.xcf',)");
    save(flash_window, nullptr, "flash_window");
    auto* station = new launcher::FlashSettingsWindow("quilla4", flash::flashsoft_versions_folder("quilla4"));
    station->show();
    // The text breaks off after the comma without a closing brace, so it is not valid JSON. save()
    // is then called on it before the picture, which is what brings up the red mark.
    station->field(flash::kProgrammerIdsKey)->setText("{\"ATMEL\": 801025780,");
    station->save();
    save(station, nullptr, "flash_settings_window");
    station->close();
    flash_window->close();
    // The application's main event loop is never started here: events are handled in settle and
    // while the "Save" dialog is open, so the program ends after the last picture.
    return 0;
}
