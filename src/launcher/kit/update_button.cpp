#include "launcher/kit/update_button.h"

#include "frame/log.h"
#include "frame/resources.h"
#include "launcher/kit/widgets.h"
#include "toolkit/ui_thread.h"

#include <QEvent>
#include <QFileInfo>
#include <QStyleFactory>

namespace launcher::kit {

namespace {

// Every button shows the same 24 frames. Each is read when first shown (most runs show two of
// them) and then kept for the whole process.
const QIcon& frame_icon(bool on, int number) {
    // Never destroyed: icons must not outlive the application object.
    static auto* icons = new std::vector<QIcon>(24);
    static bool warned = false;
    QIcon& icon = (*icons)[static_cast<size_t>((on ? 12 : 0) + number - 1)];
    if (icon.isNull()) {
        const QString path = QString::fromStdString(frame::resource(
            {"images", "update_btn", std::string(on ? "on" : "off") + "_" + std::to_string(number) + ".png"}));
        if (!QFileInfo::exists(path) && !warned) {
            warned = true;
            frame::w("Update button: frame missing", path.toStdString());
        }
        icon = QIcon(picture(path)); // the first frame is read by the start-up worker
    }
    return icon;
}

} // namespace

UpdateButton::UpdateButton(const QString& text, QWidget* parent, int frame_interval_ms)
    : QPushButton(text, parent) {
    static QStyle* fusion = QStyleFactory::create("Fusion");
    if (fusion)
        setStyle(fusion);
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false);
    m_timer.setInterval(frame_interval_ms);
    connect(&m_timer, &QTimer::timeout, this, &UpdateButton::tick);
    setEnabled(false);
    show_frame();
}

void UpdateButton::spin(bool on) {
    if (toolkit::ui_thread().reroute(this, [this, on] { spin(on); }))
        return;
    if (!on)
        m_timer.stop();
    else if (!m_timer.isActive())
        m_timer.start();
}

void UpdateButton::tick() {
    m_frame = m_frame % 12 + 1;
    if (m_frame == 1) // the resting frame is not part of the turn
        m_frame = 2;
    show_frame();
}

void UpdateButton::show_frame() {
    const bool on = isEnabled();
    m_frame_name = QString("%1_%2").arg(on ? "on" : "off").arg(m_frame);
    setIcon(frame_icon(on, m_frame));
}

void UpdateButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        show_frame();
}

} // namespace launcher::kit
