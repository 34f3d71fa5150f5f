#include "launcher/kit/widgets.h"

#include "frame/log.h"
#include "frame/resources.h"
#include "launcher/kit/row.h"

#include <QApplication>
#include <QBuffer>
#include <QEasingCurve>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIconEngine>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QPointer>
#include <QScrollBar>
#include <QStyleOption>
#include <QTextCharFormat>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace launcher::kit {

BoxLayout::BoxLayout(Direction direction, QWidget* parent) : QBoxLayout(direction, parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
}

HBoxLayout::HBoxLayout(QWidget* parent, bool reverse)
    : BoxLayout(reverse ? RightToLeft : LeftToRight, parent) {}

VBoxLayout::VBoxLayout(QWidget* parent, bool reverse)
    : BoxLayout(reverse ? BottomToTop : TopToBottom, parent) {}

Button::Button(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false); // dialogs take no keys, so no button is the default one
}

void Button::set_pictures(const QString& file, const QString& hover) {
    m_picture = file;
    m_hover = hover;
    draw_picture_soon(file);
    update();
}

void Button::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    if (m_picture.isEmpty())
        return;
    QStyleOptionButton option;
    initStyleOption(&option);
    const bool hover = (option.state & QStyle::State_MouseOver) && !m_hover.isEmpty();
    QPainter painter(this);
    draw_picture(painter, style()->subElementRect(QStyle::SE_PushButtonContents, &option, this),
                 hover ? m_hover : m_picture);
}

const QString& icon_file(const char* name) {
    static std::map<std::string, QString> files;
    auto [it, added] = files.try_emplace(name);
    if (added)
        it->second = QString::fromStdString(frame::resource({"icons", name}));
    return it->second;
}

namespace {
void soon_check_pictures() {
    draw_picture_soon(icon_file("check_off.png"));
    draw_picture_soon(icon_file("check_on.png"));
}
} // namespace

CheckBox::CheckBox(QWidget* parent) : QCheckBox(parent) {
    soon_check_pictures();
}

CheckBox::CheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    soon_check_pictures();
}

void CheckBox::paintEvent(QPaintEvent* event) {
    QCheckBox::paintEvent(event);
    QStyleOptionButton option;
    initStyleOption(&option);
    // As the style sheet's states: disabled before checked and unchecked; a third state has none.
    const char* name = !(option.state & QStyle::State_Enabled) ? "check_disabled.png"
                       : (option.state & QStyle::State_On)     ? "check_on.png"
                       : (option.state & QStyle::State_Off)    ? "check_off.png"
                                                               : nullptr;
    if (!name)
        return;
    QPainter painter(this);
    draw_picture(painter, style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this),
                 icon_file(name));
}

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
    draw_picture_soon(icon_file("combo_arrow.png"));
}

void ComboBox::paintEvent(QPaintEvent* event) {
    QComboBox::paintEvent(event);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect drop_down =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, this);
    // The style sheet's down-arrow box (width and height of QComboBox::down-arrow).
    const QRect box = QStyle::alignedRect(layoutDirection(), Qt::AlignCenter, QSize(14, 14), drop_down);
    QPainter painter(this);
    draw_picture(painter, box, icon_file("combo_arrow.png"));
}

SecondaryButton::SecondaryButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false); // dialogs take no keys, so no button is the default one
}

SecondaryTextButton::SecondaryTextButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false); // dialogs take no keys, so no button is the default one
}

ButtonBGPropery::ButtonBGPropery(const QString& text, QWidget* parent)
    : QPushButton(text, parent), m_animation(new QPropertyAnimation(this, "bgcolor", this)) {
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false);
    m_animation->setDuration(3950);
    m_animation->setLoopCount(1);
    m_animation->setStartValue(QColor(0, 0, 0));
    m_animation->setKeyValueAt(0.5, QColor(85, 85, 85));
    m_animation->setEndValue(QColor(0, 0, 0));
    m_animation->setEasingCurve(QEasingCurve::OutQuart);
}

void ButtonBGPropery::set_bgcolor(const QColor& color) {
    m_color = color;
    QPalette p = palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        p.setColor(group, QPalette::Button, color);
    setPalette(p);
    setAutoFillBackground(true);
}

void ComboBox::mousePressEvent(QMouseEvent* event) {
    if (!m_enabled) {
        event->ignore();
        return;
    }
    QComboBox::mousePressEvent(event);
}

Widget::Widget(QWidget* parent, QBoxLayout* layout) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setAttribute(Qt::WA_StyledBackground);
    m_layout = layout ? layout : new VBoxLayout();
    setLayout(m_layout);
}

void Widget::addWidget(QWidget* w, int stretch, Qt::Alignment alignment) {
    m_layout->addWidget(w, stretch, alignment);
}

void Widget::insertWidget(int index, QWidget* w, int stretch, Qt::Alignment alignment) {
    m_layout->insertWidget(index, w, stretch, alignment);
}

void Widget::removeWidget(QWidget* w) {
    m_layout->removeWidget(w);
}

void Widget::addStretch(int stretch) {
    m_layout->addStretch(stretch);
}

void Widget::insertStretch(int index, int stretch) {
    m_layout->insertStretch(index, stretch);
}

void Widget::addSpacing(int size) {
    m_layout->addSpacing(size);
}

void Widget::addLayout(QLayout* layout, int stretch) {
    m_layout->addLayout(layout, stretch);
}

QLayoutItem* Widget::itemAt(int index) const {
    return m_layout->itemAt(index);
}

void Widget::paintEvent(QPaintEvent*) {
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

namespace {
// As a text document counts a line: a negative leading does not shorten it.
int line_height(const QTextLine& line) {
    return qCeil(line.ascent() + line.descent() + std::max(0.0, line.leading()));
}
} // namespace

std::optional<TitleRuns> title_runs(const QString& markup) {
    if (!markup.contains('<') || markup.contains('&'))
        return std::nullopt;
    TitleRuns runs;
    int bold = 0, sup = 0;
    int start = 0; // of the current run in runs.text
    const auto close_run = [&] {
        if (runs.text.size() > start && (bold || sup)) {
            QTextCharFormat format;
            if (bold)
                format.setFontWeight(QFont::Bold);
            if (sup)
                format.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
            runs.formats.push_back({start, static_cast<int>(runs.text.size()) - start, format});
        }
        start = runs.text.size();
    };
    for (int i = 0; i < markup.size();) {
        const QChar c = markup.at(i);
        if (c == '<') {
            const int end = markup.indexOf('>', i);
            if (end < 0)
                return std::nullopt;
            const QString tag = markup.mid(i + 1, end - i - 1).trimmed().toLower();
            close_run();
            if (tag == "b")
                ++bold;
            else if (tag == "/b" && bold)
                --bold;
            else if (tag == "sup")
                ++sup;
            else if (tag == "/sup" && sup)
                --sup;
            else
                return std::nullopt;
            i = end + 1;
            continue;
        }
        if (c == '>')
            return std::nullopt;
        // Blanks collapse to one and none leads, as in markup.
        if (c.isSpace()) {
            if (!runs.text.isEmpty() && !runs.text.endsWith(' '))
                runs.text += ' ';
        } else {
            runs.text += c;
        }
        ++i;
    }
    close_run();
    while (runs.text.endsWith(' '))
        runs.text.chop(1);
    for (auto& range : runs.formats)
        range.length = std::max(0, std::min(range.length, static_cast<int>(runs.text.size()) - range.start));
    return runs;
}

void TitleLabel::setText(const QString& text) {
    m_runs = title_runs(text);
    m_layout.reset();
    setTextFormat(m_runs ? Qt::PlainText : Qt::AutoText);
    // Read out without its tags, as a label with markup would be.
    setAccessibleName(m_runs ? m_runs->text : QString());
    QLabel::setText(text);
}

const QTextLayout& TitleLabel::layout() const {
    if (!m_layout) {
        m_layout = std::make_unique<QTextLayout>(m_runs->text, font());
        m_layout->setCacheEnabled(true);
        m_layout->setFormats(m_runs->formats);
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(QTextOption::NoWrap);
        m_layout->setTextOption(option);
        m_layout->beginLayout();
        QTextLine line = m_layout->createLine();
        if (line.isValid())
            line.setPosition({0, 0});
        m_layout->endLayout();
    }
    return *m_layout;
}

QSize TitleLabel::sizeHint() const {
    if (!m_runs)
        return QLabel::sizeHint();
    const QTextLine line = layout().lineAt(0);
    QSize text;
    if (line.isValid())
        text = QSize(qCeil(line.naturalTextWidth()), line_height(line));
    const QMargins margins = contentsMargins();
    int hextra = 2 * margin(), vextra = hextra;
    // A framed label without an indent of its own is indented on its aligned sides.
    int indent = this->indent();
    if (indent < 0 && frameWidth())
        indent = fontMetrics().horizontalAdvance(QLatin1Char('x')) - 2 * margin();
    if (indent > 0) {
        if (alignment() & (Qt::AlignLeft | Qt::AlignRight))
            hextra += indent;
        if (alignment() & (Qt::AlignTop | Qt::AlignBottom))
            vextra += indent;
    }
    return QSize(text.width() + hextra + margins.left() + margins.right(),
                 text.height() + vextra + margins.top() + margins.bottom())
        .expandedTo(minimumSize());
}

QSize TitleLabel::minimumSizeHint() const {
    return m_runs ? sizeHint() : QLabel::minimumSizeHint();
}

void TitleLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange)
        m_layout.reset();
    QLabel::changeEvent(event);
}

void TitleLabel::paintEvent(QPaintEvent* event) {
    if (!m_runs) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    const QTextLine line = layout().lineAt(0);
    if (!line.isValid())
        return;
    QRect cr = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const int align = QStyle::visualAlignment(layoutDirection(), alignment());
    int indent = this->indent();
    if (indent < 0 && frameWidth())
        indent = fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - margin();
    if (indent > 0) {
        if (align & Qt::AlignLeft)
            cr.setLeft(cr.left() + indent);
        if (align & Qt::AlignRight)
            cr.setRight(cr.right() - indent);
        if (align & Qt::AlignTop)
            cr.setTop(cr.top() + indent);
        if (align & Qt::AlignBottom)
            cr.setBottom(cr.bottom() - indent);
    }
    // Placed as a one-line text document would be within the label.
    const qreal height = line_height(line);
    qreal y = cr.y();
    if (align & Qt::AlignVCenter)
        y += std::max((cr.height() - height) / 2, 0.0);
    else if (align & Qt::AlignBottom)
        y += std::max(cr.height() - height, 0.0);
    qreal x = cr.x();
    const qreal room = cr.width() - line.naturalTextWidth();
    if (align & Qt::AlignHCenter)
        x += room / 2;
    else if (align & Qt::AlignRight)
        x += room;
    painter.setPen(isEnabled() ? palette().color(foregroundRole())
                               : palette().color(QPalette::Disabled, QPalette::Text));
    layout().draw(&painter, QPointF(x, std::floor(y)));
}

ProgressBar::ProgressBar(QWidget* parent) : Widget(parent) {
    setFixedHeight(22);
    box()->setContentsMargins(1, 1, 1, 1); // inside the frame the style sheet draws
    auto* layers = new QWidget(this);
    auto* stack = new QStackedLayout(layers);
    stack->setStackingMode(QStackedLayout::StackAll);
    stack->setContentsMargins(0, 0, 0, 0);

    auto* lower = new QWidget(layers);
    m_bar = new HBoxLayout(lower);
    m_chunk = new QWidget(lower);
    m_chunk->setObjectName("chunk");
    m_chunk->setAttribute(Qt::WA_StyledBackground);
    m_filler = new QWidget(lower);
    m_bar->addWidget(m_chunk, 0);
    m_bar->addWidget(m_filler, 100);

    stack->addWidget(lower);
    m_layers = stack;
    addWidget(layers);
    setValue(0);
}

void ProgressBar::setValue(int percent) {
    // Markers below 0 (a step of unknown length, a firmware part) show as an empty bar.
    const int shown = std::clamp(percent, 0, 100);
    m_value = percent;
    m_bar->setStretch(0, shown);
    m_bar->setStretch(1, 100 - shown);
    m_chunk->setVisible(shown > 0);
}

void ProgressBar::setText(const QString& text) {
    // The label is made for the first text: even an empty label is measured with its font, which
    // would then be loaded for the first sight of a window that shows no text in its bar.
    if (!m_label) {
        if (text.isEmpty())
            return;
        m_label = new QLabel(m_layers->parentWidget());
        m_label->setAlignment(Qt::AlignCenter);
        m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_layers->addWidget(m_label);
        m_layers->setCurrentWidget(m_label); // on top; both layers stay visible
    }
    m_label->setText(text);
}

QString ProgressBar::text() const {
    return m_label ? m_label->text() : QString();
}

namespace {

/// Holds back the styling of widgets inside pages that were never shown; it goes away once every
/// page it watches was shown or deleted. A widget asks to be styled at the next turn of the event
/// loop (a request, swallowed here), and its window styles it as the window first shows (an
/// event that marks it as styled whatever happens to it: it is styled again when its page is).
class FirstShowPolisher : public QObject {
public:
    static FirstShowPolisher* existing() { return one(); }
    static FirstShowPolisher& instance() {
        if (!one()) {
            one() = new FirstShowPolisher(qApp);
            qApp->installEventFilter(one());
        }
        return *one();
    }
    void watch(QWidget* page) {
        if (!page->isVisible())
            m_pages.emplace_back(page);
    }
    /// Styles what was held back inside `page` and stops watching it.
    void release(QWidget* page) {
        if (!watched(page))
            return;
        std::erase_if(m_pages, [page](const QPointer<QWidget>& p) { return !p || p == page; });
        std::vector<QPointer<QWidget>> held;
        std::erase_if(m_held, [&](const QPointer<QWidget>& w) {
            if (w && w != page && !page->isAncestorOf(w))
                return false;
            held.push_back(w);
            return true;
        });
        for (const QPointer<QWidget>& w : held) // parents first, as they were held
            if (w) {
                QEvent polish(QEvent::Polish);
                QCoreApplication::sendEvent(w, &polish);
            }
        if (m_pages.empty())
            deleteLater();
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        const QEvent::Type type = event->type();
        if ((type == QEvent::PolishRequest || type == QEvent::Polish) && object->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(object);
            for (QWidget* w = widget; w; w = w->isWindow() ? nullptr : w->parentWidget()) {
                if (!watched(w) || w->isVisible())
                    continue;
                if (type == QEvent::PolishRequest)
                    return true;
                // Styled by its window as the window first shows: held. Styled as the page itself
                // is being shown (a window of its own, or in a window already shown): let through.
                if (!w->isWindow() && !w->window()->isVisible()) {
                    m_held.emplace_back(widget);
                    return true;
                }
            }
        } else if (type == QEvent::Show && object->isWidgetType()) {
            if (auto* widget = static_cast<QWidget*>(object); watched(widget)) {
                release(widget); // shown without polish_now: styled as it shows
            } else {
                std::erase_if(m_pages, [](const QPointer<QWidget>& p) { return !p; }); // deleted unseen
                if (m_pages.empty())
                    deleteLater();
            }
        }
        return false;
    }

private:
    using QObject::QObject;
    static QPointer<FirstShowPolisher>& one() {
        static QPointer<FirstShowPolisher> polisher;
        return polisher;
    }
    bool watched(QWidget* w) const {
        return std::any_of(m_pages.begin(), m_pages.end(),
                           [w](const QPointer<QWidget>& p) { return p == w; });
    }
    std::vector<QPointer<QWidget>> m_pages;
    std::vector<QPointer<QWidget>> m_held; ///< marked as styled by their window, not styled yet
};

/// Reads its file when the icon is first drawn or measured.
class FileIconEngine : public QIconEngine {
public:
    explicit FileIconEngine(QString file) : m_file(std::move(file)) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        loaded().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return loaded().pixmap(size, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return loaded().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) const override {
        return loaded().availableSizes(mode, state);
    }
    QIconEngine* clone() const override { return new FileIconEngine(m_file); }
    void virtual_hook(int id, void* data) override {
        if (id == QIconEngine::IsNullHook) // until it is read, a file that is there counts
            *static_cast<bool*>(data) = m_read ? m_icon.isNull() : !QFileInfo::exists(m_file);
        else
            QIconEngine::virtual_hook(id, data);
    }

private:
    const QIcon& loaded() const {
        if (!m_read) {
            m_icon = QIcon(m_file);
            m_read = true;
        }
        return m_icon;
    }
    QString m_file;
    mutable QIcon m_icon;
    mutable bool m_read = false;
};

} // namespace

QIcon icon_read_when_drawn(const QString& file) {
    return QIcon(new FileIconEngine(file));
}

void polish_when_first_shown(QWidget* page) {
    if (qApp)
        FirstShowPolisher::instance().watch(page);
}

void polish_now(QWidget* page) {
    if (FirstShowPolisher* polisher = FirstShowPolisher::existing())
        polisher->release(page);
}

namespace {
struct StartLoader {
    std::mutex mutex;
    std::condition_variable done; ///< a worker finished a picture or its part
    bool pictures_pending = false;
    bool fonts_pending = false;
    struct Picture {
        bool reading = false; ///< the worker took it
        bool ready = false;
        QImage image;
    };
    std::map<QString, Picture> pictures; ///< given to the worker and not handed out yet
    std::deque<QString> soon;            ///< asked for by read_soon, not begun yet
    bool soon_running = false;
    bool active = false; ///< between load_in_background and finish_background_loading
    std::thread font_worker;
    std::thread picture_worker;
    std::thread soon_worker;
    QPointer<QObject> barrier;
    // A worker done but not joined would end the process at exit.
    ~StartLoader() {
        for (std::thread* worker : {&font_worker, &picture_worker, &soon_worker})
            if (worker->joinable())
                worker->join();
    }
};
StartLoader& start_loader() {
    static StartLoader loader;
    return loader;
}

QImage read_png(const QString& file) {
    if (!QFileInfo::exists(file))
        return {};
    QImageReader reader(file, "png");
    reader.setAutoDetectImageFormat(false);
    QImage image = reader.read();
    // The form a pixmap keeps, converted here (often on a worker) rather than when drawn.
    if (image.format() == QImage::Format_ARGB32)
        image.convertTo(QImage::Format_ARGB32_Premultiplied);
    return image;
}

/// Reads a picture given to the loader unless it has been begun already (the UI thread reads
/// one itself when it asks before a worker reached it).
void read_for_loader(StartLoader& loader, const QString& file) {
    {
        std::lock_guard lock(loader.mutex);
        auto it = loader.pictures.find(file);
        if (it == loader.pictures.end() || it->second.reading)
            return;
        it->second.reading = true;
    }
    QImage image = read_png(file);
    {
        std::lock_guard lock(loader.mutex);
        if (auto it = loader.pictures.find(file); it != loader.pictures.end()) {
            it->second.image = std::move(image);
            it->second.ready = true;
        }
    }
    loader.done.notify_all();
}

/// Holds back the first event that styles, lays out or paints until the fonts are in; the
/// widgets built meanwhile have only stored their texts.
class FontBarrier : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Polish:
        case QEvent::PolishRequest:
        case QEvent::Show:
        case QEvent::LayoutRequest:
        case QEvent::UpdateRequest:
        case QEvent::Paint:
        case QEvent::Expose:
            wait_for_fonts();
            break;
        default:
            break;
        }
        return false;
    }
};
} // namespace

void load_in_background(const QStringList& fonts, const QStringList& pictures,
                        std::function<void()> before_fonts, std::function<void()> before_pictures) {
    finish_background_loading();
    StartLoader& loader = start_loader();
    std::lock_guard lock(loader.mutex);
    loader.active = true;
    loader.fonts_pending = true;
    loader.pictures_pending = !pictures.isEmpty();
    // Two workers: the fonts wait for the system's font configuration, the longest part, and the
    // window needs its pictures before that.
    loader.font_worker = std::thread([fonts, before_fonts, &loader] {
        if (before_fonts)
            before_fonts();
        for (const QString& file : fonts)
            if (QFontDatabase::addApplicationFont(file) < 0)
                frame::w("Cannot load font", file.toStdString());
        // Each registration empties the font database; whichever thread asks for a font next
        // lists the system's fonts and reads every registered file again. Here, not in the UI.
        QFontDatabase database;
        {
            std::lock_guard lock(loader.mutex);
            loader.fonts_pending = false;
        }
        loader.done.notify_all();
    });
    for (const QString& file : pictures)
        loader.pictures[file] = {};
    loader.picture_worker = std::thread([pictures, before_pictures, &loader] {
        if (before_pictures)
            before_pictures();
        for (const QString& file : pictures)
            read_for_loader(loader, file);
        {
            std::lock_guard lock(loader.mutex);
            loader.pictures_pending = false;
        }
        loader.done.notify_all();
        // Data of no known kind: every image plug-in is loaded to be asked about it.
        QByteArray nothing("?");
        QBuffer buffer(&nothing);
        QImageReader(&buffer).canRead();
    });
    if (qApp && !loader.barrier) {
        loader.barrier = new FontBarrier(qApp);
        qApp->installEventFilter(loader.barrier);
    }
}

bool fonts_pending() {
    StartLoader& loader = start_loader();
    std::lock_guard lock(loader.mutex);
    return loader.fonts_pending;
}

void wait_for_fonts() {
    StartLoader& loader = start_loader();
    std::unique_lock lock(loader.mutex);
    loader.done.wait(lock, [&] { return !loader.fonts_pending; });
    if (loader.barrier) {
        qApp->removeEventFilter(loader.barrier);
        loader.barrier->deleteLater();
        loader.barrier = nullptr;
    }
}

void read_soon(const QString& file) {
    StartLoader& loader = start_loader();
    std::lock_guard lock(loader.mutex);
    // Only while someone will wait for the worker before the process ends: a worker still
    // reading when the toolkit's own statics go would crash the exit.
    if (!loader.active || loader.pictures.count(file))
        return;
    loader.pictures[file] = {};
    loader.soon.push_back(file);
    if (loader.soon_running)
        return;
    if (loader.soon_worker.joinable())
        loader.soon_worker.join(); // it has emptied its queue and is leaving or gone
    loader.soon_running = true;
    loader.soon_worker = std::thread([&loader] {
        for (;;) {
            QString file;
            {
                std::lock_guard lock(loader.mutex);
                if (loader.soon.empty()) {
                    loader.soon_running = false;
                    break;
                }
                file = loader.soon.front();
                loader.soon.pop_front();
            }
            read_for_loader(loader, file);
        }
        loader.done.notify_all();
    });
}

void wait_for_pictures() {
    StartLoader& loader = start_loader();
    std::unique_lock lock(loader.mutex);
    loader.done.wait(lock, [&] { return !loader.pictures_pending && !loader.soon_running; });
}

void finish_background_loading() {
    wait_for_fonts();
    StartLoader& loader = start_loader();
    {
        std::lock_guard lock(loader.mutex);
        loader.active = false; // no new soon-read from here
    }
    for (std::thread* worker : {&loader.font_worker, &loader.picture_worker, &loader.soon_worker})
        if (worker->joinable())
            worker->join();
    std::lock_guard lock(loader.mutex);
    loader.pictures.clear();
}

QPixmap picture(const QString& file) {
    StartLoader& loader = start_loader();
    QImage image;
    {
        std::unique_lock lock(loader.mutex);
        auto it = loader.pictures.find(file);
        if (it != loader.pictures.end() && !it->second.reading) {
            // Not started: read here rather than wait for a worker that may not even be running.
            it->second.reading = true;
            it->second.ready = true;
        }
        loader.done.wait(lock, [&] {
            auto at = loader.pictures.find(file);
            return at == loader.pictures.end() || at->second.ready;
        });
        if (it = loader.pictures.find(file); it != loader.pictures.end()) {
            image = std::move(it->second.image);
            loader.pictures.erase(it);
        }
    }
    return QPixmap::fromImage(image.isNull() ? read_png(file) : std::move(image));
}

namespace {
QString cache_key(const QString& file, const QSize& size = {}) {
    return QStringLiteral("kit-picture:%1x%2:").arg(size.width()).arg(size.height()) + file;
}
} // namespace

void draw_picture_soon(const QString& file) {
    QPixmap cached;
    if (!QPixmapCache::find(cache_key(file), &cached))
        read_soon(file);
}

void draw_picture(QPainter& painter, const QRect& box, const QString& file) {
    QPixmap full;
    if (!QPixmapCache::find(cache_key(file), &full)) {
        full = picture(file);
        if (full.isNull())
            return;
        QPixmapCache::insert(cache_key(file), full);
    }
    QSize size = full.size();
    if (size.width() > box.width() || size.height() > box.height())
        size.scale(box.size(), Qt::KeepAspectRatio);
    // Centred as the toolkit centres an icon (halves rounded down each).
    const QRect at(box.x() + box.width() / 2 - size.width() / 2,
                   box.y() + box.height() / 2 - size.height() / 2, size.width(), size.height());
    // On a dense screen the picture is drawn from as many of its pixels as the screen shows.
    QSize device = size * painter.device()->devicePixelRatioF();
    if (device.width() > full.width() || device.height() > full.height())
        device = full.size();
    QPixmap shown = full;
    if (device != full.size() && !QPixmapCache::find(cache_key(file, device), &shown)) {
        shown = full.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QPixmapCache::insert(cache_key(file, device), shown);
    }
    painter.drawPixmap(at, shown);
}

const QPixmap& launcher_icon() {
    static const QPixmap icon =
        picture(QString::fromStdString(frame::resource({"icons", "launcher_32.png"})));
    return icon;
}

ListWidget::ListWidget(QWidget* parent, bool bottom) : QScrollArea(parent), m_bottom(bottom) {
    setWidgetResizable(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    m_list = new QWidget();
    m_list->setObjectName("list");
    m_list->setAttribute(Qt::WA_StyledBackground);
    m_layout = new VBoxLayout(m_list);
    m_layout->addStretch(1);
    setWidget(m_list);
}

int ListWidget::entry_count() const {
    return m_layout->count() - 1;
}

void ListWidget::add_row(QWidget* widget, int i, Qt::Alignment alignment) {
    const int count = entry_count();
    const int at = (i < 0 || i > count) ? count : i;
    m_layout->insertWidget(first_index() + at, widget, 0, alignment);
    // Shown (and styled) here, within the work of whoever adds it, instead of by the layout's
    // queued call: rows added in a burst would otherwise all be styled in one turn of the event
    // loop, which a thousand rows hold up for tens of milliseconds. A row hidden on purpose stays so.
    if (m_list->isVisible() && !widget->testAttribute(Qt::WA_WState_ExplicitShowHide))
        widget->show();
}

void ListWidget::remove_row(QWidget* widget) {
    m_layout->removeWidget(widget);
}

std::vector<QWidget*> ListWidget::items() const {
    std::vector<QWidget*> out;
    for (int k = 0; k < m_layout->count(); ++k)
        if (QWidget* w = m_layout->itemAt(k)->widget())
            out.push_back(w);
    return out;
}

std::vector<Row*> ListWidget::rows() const {
    std::vector<Row*> out;
    for (QWidget* w : items())
        if (auto* row = qobject_cast<Row*>(w))
            out.push_back(row);
    return out;
}

void ListWidget::clear() {
    for (Row* row : rows()) {
        m_layout->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
}

void ListWidget::addStretch(int stretch) {
    m_layout->insertStretch(first_index() + entry_count(), stretch);
}

Box::Box(QWidget* parent) : Widget(parent, new HBoxLayout()) {
    box()->setContentsMargins(30, 20, 30, 20);
}

void LineEdit::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    // The style sheet's text colour also colours the hint of an empty field: it is dimmed again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        const QColor hint = QApplication::palette().color(QPalette::PlaceholderText);
        if (palette().color(QPalette::PlaceholderText) != hint) {
            QPalette dimmed = palette();
            dimmed.setColor(QPalette::PlaceholderText, hint);
            setPalette(dimmed);
        }
    }
}

} // namespace launcher::kit
