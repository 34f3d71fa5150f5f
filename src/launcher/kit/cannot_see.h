#pragma once
// "Not seeing your device": the first entry of the devices tab, and the add-drivers dialog
// that it leads to.
#include "launcher/kit/dialog.h"
#include "toolkit/callback_list.h"

#include <functional>

namespace launcher::kit {

/// Names of the devices the add-drivers dialog offers, sorted.
QStringList add_drivers_device_names();

class CannotSeeDialog : public Dialog {
    Q_OBJECT
public:
    explicit CannotSeeDialog(QWidget* parent = nullptr);
    ComboBox* device_combo() const { return m_device; }
    ComboBox* connection_combo() const { return m_connection; }
    QPushButton* ok_btn() const { return m_ok; }
    QPushButton* cancel_btn() const { return m_cancel; }

private:
    ComboBox* m_device;
    ComboBox* m_connection;
    QPushButton* m_ok;
    QPushButton* m_cancel;
};

class CannotSeeDeviceWidget : public Widget {
    Q_OBJECT
public:
    explicit CannotSeeDeviceWidget(QWidget* parent = nullptr);
    void set_text(const QString& text);
    QPushButton* button() const { return m_button; }

    toolkit::CallbackList<void()> clicked;
    /// Seconds on a steady clock; tests move it.
    std::function<double()> clock;
    /// Longest press that still counts as a click.
    double click_limit = 0.5;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPushButton* m_button;
    double m_pressed_at = -1;
};

} // namespace launcher::kit
