/*
 * Fills a window that asks for a device and its connection type, and a tab entry that reports
 * clicks through one `clicked` list. The device names are filtered from the catalog and sorted
 * while the window is constructed, so an existing window keeps the list it was built with. The tab
 * entry has two ways to fire: its button, and a short press on the area around it, timed with a
 * replaceable clock.
 */
#include "launcher/kit/cannot_see.h"

#include "dev/device_catalog.h"
#include "frame/resources.h"

#include <QMouseEvent>

#include <algorithm>
#include <chrono>

namespace launcher::kit {

QStringList add_drivers_device_names() {
    const auto& shown = dev::show_devices();
    const auto& hidden = dev::secret_devices();
    QStringList names;
    for (const auto& [code, info] : dev::id_to_known_device()) {
        // A code must be listed as shown and must not be listed as secret; when it is in both
        // lists, secret wins.
        if (std::find(shown.begin(), shown.end(), code) == shown.end() ||
            std::find(hidden.begin(), hidden.end(), code) != hidden.end())
            continue;
        const QString name = QString::fromStdString(info->name);
        // Several codes can carry one name, and the combo box should offer it once: two codes with
        // equal names give one entry.
        if (!names.contains(name))
            names << name;
    }
    names.sort();
    return names;
}

CannotSeeDialog::CannotSeeDialog(QWidget* parent) : Dialog("Add Drivers", parent) {
    setObjectName("cannot_see_dialog");
    close_btn()->hide();
    setMinimumWidth(420);
    auto* body = new Widget(this);
    body->setObjectName("body");
    body->box()->setContentsMargins(40, 10, 40, 10);
    body->addStretch(1);
    auto* device_lbl = new QLabel("Device", body);
    device_lbl->setObjectName("connection_lbl");
    body->addWidget(device_lbl);
    body->addSpacing(20);
    m_device = new ComboBox(body);
    m_device->addItems(add_drivers_device_names());
    body->addWidget(m_device);
    body->addSpacing(20);
    body->addSpacing(20);
    auto* connection_lbl = new QLabel("Connection Type", body);
    connection_lbl->setObjectName("connection_lbl");
    body->addWidget(connection_lbl);
    body->addSpacing(20);
    m_connection = new ComboBox(body);
    m_connection->addItems({"USB", "Thunderbolt", "Both"});
    body->addWidget(m_connection);
    body->addSpacing(20);
    body->addSpacing(20);
    auto* msg = new QLabel(
        "Please disconnect and re-connect <br>the power cable of your device<br>and press NEXT.", body);
    msg->setObjectName("msg_lbl");
    msg->setAlignment(Qt::AlignCenter);
    body->addWidget(msg);
    body->addStretch(1);
    addWidget(body, 1);
    Widget* footer = add_footer();
    footer->addStretch(1);
    m_ok = new Button("Next", footer);
    m_ok->setObjectName("ok_btn");
    m_cancel = new Button("Cancel", footer);
    m_cancel->setObjectName("cancel_btn");
    footer->addWidget(m_ok);
    footer->addWidget(m_cancel);
    footer->addStretch(1);
    // Both buttons only hide the window, so the combo boxes keep their selection for reading
    // afterwards. Hiding goes through Dialog::setVisible, which also lifts the parent's fade.
    connect(m_ok, &QPushButton::clicked, this, &QWidget::hide);
    connect(m_cancel, &QPushButton::clicked, this, &QWidget::hide);
}

CannotSeeDeviceWidget::CannotSeeDeviceWidget(QWidget* parent) : Widget(parent, new HBoxLayout()) {
    setObjectName("cannot_see_widget");
    // A steady clock does not jump when the system time is changed. Its zero point is arbitrary,
    // so only differences between two readings mean anything.
    clock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    addSpacing(300);
    auto* column = new VBoxLayout();
    m_button = new Button(QString(), this);
    m_button->setObjectName("cannot_see_btn");
    auto* scheme = new QLabel(this);
    scheme->setObjectName("connection_scheme");
    scheme->setPixmap(picture(QString::fromStdString(frame::resource({"images", "connection_scheme.png"}))));
    auto* label = new QLabel("Make sure you have connected it to your computer", this);
    label->setObjectName("cannot_see_label");
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(m_button, 0, Qt::AlignHCenter);
    column->addWidget(scheme, 0, Qt::AlignHCenter);
    column->addWidget(label, 0, Qt::AlignHCenter);
    addLayout(column, 1);
    // The button consumes its own mouse events, so a click on it does not also reach the press
    // timing below, and no time limit applies to it.
    connect(m_button, &QPushButton::clicked, this, [this] { clicked.call(); });
}

void CannotSeeDeviceWidget::set_text(const QString& text) {
    m_button->setText(text);
}

void CannotSeeDeviceWidget::mousePressEvent(QMouseEvent* event) {
    m_pressed_at = clock();
    Widget::mousePressEvent(event);
}

void CannotSeeDeviceWidget::mouseReleaseEvent(QMouseEvent* event) {
    // A negative press time means that no press is pending. With the default limit of 0.5, a press
    // at 10.0 released at 10.4 is a click, and one released at 10.6 is not.
    const bool click = m_pressed_at >= 0 && clock() - m_pressed_at <= click_limit;
    // The press is forgotten before the callbacks run, so one press can yield one click at most.
    m_pressed_at = -1;
    Widget::mouseReleaseEvent(event);
    if (click)
        clicked.call();
}

} // namespace launcher::kit
