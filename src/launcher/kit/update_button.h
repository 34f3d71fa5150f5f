#pragma once
// The main window's update button: 24 frames of a spinning arrow, the "on" set while it is
// enabled and the "off" set while not.
#include <QIcon>
#include <QPushButton>
#include <QTimer>

#include <vector>

namespace launcher::kit {

class UpdateButton : public QPushButton {
    Q_OBJECT
public:
    explicit UpdateButton(const QString& text = {}, QWidget* parent = nullptr,
                          int frame_interval_ms = 1000 / 24);

    /// UI thread: starts (unless running) or stops the spinning.
    void spin(bool on);
    bool spinning() const { return m_timer.isActive(); }
    /// 1 to 12; frame 1 shows only before the first tick.
    int frame() const { return m_frame; }
    QTimer& timer() { return m_timer; }
    /// The icon shown now: "on_N" or "off_N".
    QString frame_name() const { return m_frame_name; }
    void tick();

protected:
    void changeEvent(QEvent* event) override;

private:
    void show_frame();

    int m_frame = 1;
    QString m_frame_name;
    QTimer m_timer;
};

} // namespace launcher::kit
