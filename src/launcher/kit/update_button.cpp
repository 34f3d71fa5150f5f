#include "launcher/kit/update_button.h"

#include "frame/log.h"
#include "frame/resources.h"
#include "toolkit/ui_thread.h"

#include <QEvent>
#include <QFileInfo>
#include <QStyleFactory>

namespace launcher::kit {

namespace {

// Every button shows the same 24 frames; they are read once per process.
const std::vector<QIcon>& frames() {
    // Never destroyed: icons must not outlive the application object.
    static const std::vector<QIcon>* icons = [] {
        auto* out = new std::vector<QIcon>();
        int missing = 0;
        for (const char* set : {"off", "on"}) {
            for (int n = 1; n <= 12; ++n) {
                const QString path = QString::fromStdString(frame::resource(
                    {"images", "update_btn", std::string(set) + "_" + std::to_string(n) + ".png"}));
                if (!QFileInfo::exists(path))
                    ++missing;
                out->emplace_back(path);
            }
        }
        if (missing)
            frame::w("Update button:", missing, "frames missing");
        return out;
    }();
    return *icons;
}

} // namespace

UpdateButton::UpdateButton(const QString& text, QWidget* parent, int frame_interval_ms)
    : QPushButton(text, parent) {
    static QStyle* fusion = QStyleFactory::create("Fusion");
    if (fusion)
        setStyle(fusion);
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false);
    m_icons = &frames();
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
    setIcon((*m_icons)[static_cast<size_t>((on ? 12 : 0) + m_frame - 1)]);
}

void UpdateButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        show_frame();
}

} // namespace launcher::kit
