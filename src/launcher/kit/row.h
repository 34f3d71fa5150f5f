#pragma once
// One entry of a main-window tab: the picture of a device or product on the left with its
// title over it, a pointer, and the panel with a left and a right box that rows fill.
#include "launcher/kit/widgets.h"

#include <QPropertyAnimation>

#include <memory>
#include <string>

namespace dev {
class RemoteDevice;
}

namespace launcher::kit {

/// Title and picture folder of a slug (device, effect or system software).
struct RowLook {
    QString title;
    QString folder;
};
RowLook row_look(const std::string& slug, bool mac);

class Row : public Widget {
    Q_OBJECT
    Q_PROPERTY(int displacement READ displacement WRITE set_displacement)
public:
    explicit Row(const std::string& slug, std::shared_ptr<dev::RemoteDevice> device = nullptr,
                 QWidget* parent = nullptr);

    const std::string& slug() const { return m_slug; }
    const std::shared_ptr<dev::RemoteDevice>& device() const { return m_device; }
    /// A newer object of the same device (it was announced again).
    void set_device(std::shared_ptr<dev::RemoteDevice> device) { m_device = std::move(device); }
    /// Picture file of the row (it may be missing: the row then shows its title only).
    QString picture_path() const { return m_picture; }

    int displacement() const { return m_displacement; }
    void set_displacement(int y);
    /// Bounces the picture unless it bounces already.
    void anim_start();
    QPropertyAnimation* animation() const { return m_animation; }

    Widget* image() const { return m_image; }
    TitleLabel* title() const { return m_title; }
    Widget* panel() const { return m_panel; }
    Widget* arrow() const { return m_arrow; }
    QVBoxLayout* left() const { return m_left; }
    QVBoxLayout* right() const { return m_right; }

private:
    std::string m_slug;
    std::shared_ptr<dev::RemoteDevice> m_device;
    QString m_picture;
    Widget* m_image;
    TitleLabel* m_title;
    Widget* m_panel;
    Widget* m_arrow;
    QVBoxLayout* m_left;
    QVBoxLayout* m_right;
    int m_displacement = 0;
    QPropertyAnimation* m_animation;
};

} // namespace launcher::kit
