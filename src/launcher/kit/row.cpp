/*
 * Turns a slug into a visible row: row_look picks the title and picture folder, and the
 * constructor sets the picture, with the title on it, beside a panel that callers fill. The
 * picture is requested from a worker at construction and collected at the first paint through
 * QPixmapCache, keyed by path. An animation drives set_displacement to bounce the picture.
 */
#include "launcher/kit/row.h"

#include "dev/device_catalog.h"
#include "dev/remote_device.h"
#include "frame/log.h"
#include "frame/resources.h"
#include "platform/os.h"

#include <QEasingCurve>
#include <QFileInfo>
#include <QPainter>
#include <QPixmapCache>
#include <QPropertyAnimation>

#include <utility>

namespace launcher::kit {

namespace {

/// The row's picture, drawn over what the style sheet draws. Read on a worker from the moment
/// the row is made (a row is styled and laid out before its first paint), once for all rows
/// of the same picture.
class RowPicture : public Widget {
public:
    RowPicture(QString file, QWidget* parent) : Widget(parent), m_file(std::move(file)) {
        if (QPixmap cached; !QPixmapCache::find(m_file, &cached))
            read_soon(m_file);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        Widget::paintEvent(event);
        // Looks for the picture at the first paint only. A cache hit fills m_pixmap; otherwise
        // picture() takes the worker's image or reads the file itself. A missing file leaves a
        // null pixmap, which this widget does not try again.
        if (!std::exchange(m_read, true) && !QPixmapCache::find(m_file, &m_pixmap)) {
            m_pixmap = picture(m_file);
            QPixmapCache::insert(m_file, m_pixmap);
        }
        if (!m_pixmap.isNull())
            QPainter(this).drawPixmap(rect(), m_pixmap);
    }

private:
    QString m_file;
    QPixmap m_pixmap;
    bool m_read = false;
};

} // namespace

// The first match wins, in the order devices, effects, fixed slugs. If neither catalog lists
// driver_tb, it gives "Thunderbolt Driver" from images when mac is false.
RowLook row_look(const std::string& slug, bool mac) {
    for (const auto& [device_slug, name] : dev::devices())
        if (device_slug == slug)
            return {QString::fromStdString(name), "device_images"};
    for (const auto& effect : dev::effects())
        if (effect.bundle_slug == slug)
            return {QString::fromStdString(effect.display_name), "effects_images"};
    if (slug == "managerserver")
        return {"Manager Server", "images"};
    if (slug == "driver_tb")
        return {mac ? "Kolvrane Unified Driver" : "Thunderbolt Driver", "images"};
    if (slug == "driver_usb")
        return {"USB Drivers", "images"};
    return {QString::fromStdString(slug), "device_images"};
}

Row::Row(const std::string& slug, std::shared_ptr<dev::RemoteDevice> device, QWidget* parent)
    : Widget(parent, new HBoxLayout()), m_slug(slug), m_device(std::move(device)) {
    setObjectName("row_" + QString::fromStdString(slug));
    box()->setContentsMargins(5, 5, 5, 5);
    const RowLook look = row_look(slug, platform::current_os() == platform::Os::MacOS);
    QString title = look.title;
    // The title is markup for TitleLabel, which shows the three blanks as one.
    if (m_device && m_device->is_local())
        title += "   (<b>Local</b>)";

    m_picture = QString::fromStdString(frame::resource({look.folder.toStdString(), slug + ".png"}));
    if (!QFileInfo::exists(m_picture))
        frame::w("No picture for", slug, m_picture.toStdString());
    m_image = new RowPicture(m_picture, this);
    m_image->setObjectName("image");
    // Disabling the image also disables the title, which is made as its child below.
    m_image->setEnabled(false);
    m_title = new TitleLabel(m_image);
    m_title->setText(title);
    m_title->setObjectName("title");
    m_title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_image->addWidget(m_title, 0, Qt::AlignTop | Qt::AlignHCenter);
    m_image->addStretch(1);

    m_panel = new Widget(this, new HBoxLayout());
    m_panel->setObjectName("panel");
    m_arrow = new Widget(m_panel);
    m_arrow->setObjectName("arrow");
    m_left = new QVBoxLayout();
    m_left->setContentsMargins(15, 15, 15, 15);
    m_right = new QVBoxLayout();
    m_right->setContentsMargins(15, 15, 25, 15);
    m_panel->addWidget(m_arrow);
    m_panel->addLayout(m_left, 1);
    m_panel->addLayout(m_right);

    addWidget(m_image);
    addWidget(m_panel, 1);

    // The setter is found through the Q_PROPERTY name, so the two must agree. Each loop runs from
    // 0 to 30 at 300 ms and back to 0 at 600 ms; five loops last 3 seconds.
    m_animation = new QPropertyAnimation(this, "displacement", this);
    m_animation->setDuration(600);
    m_animation->setLoopCount(5);
    m_animation->setStartValue(0);
    m_animation->setKeyValueAt(0.5, 30);
    m_animation->setEndValue(0);
    m_animation->setEasingCurve(QEasingCurve::OutInQuad);
}

// The title is a child of the image, so it moves down by as much as the image moves up and stays
// still in the row: for y = 30 the image is at -30 and the title at 35 within it, which is 5 in
// the row.
void Row::set_displacement(int y) {
    m_displacement = y;
    m_image->move(5, -y);
    m_title->move(m_title->x(), 5 + y);
}

void Row::anim_start() {
    if (m_animation->state() != QAbstractAnimation::Running)
        m_animation->start();
}

} // namespace launcher::kit
