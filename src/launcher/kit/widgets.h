#pragma once
// The kit's building blocks: layouts without margins, buttons the style sheet tells apart by
// class, a drop-down with its own enabled flag, a styled plain widget, the two-layer progress
// bar and the list that holds a tab's rows.
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace launcher::kit {

class Row;

// Toolkit classes under the kit's names; the style sheet addresses them by these names.
class Label : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
};

/// Text with at most bold and superscript markup ("<b>", "<sup>") as one line of runs: the
/// text without tags (blanks collapsed as markup has them) and the runs' formats. None for
/// text without tags or with any other markup.
struct TitleRuns {
    QString text;
    QVector<QTextLayout::FormatRange> formats;
};
std::optional<TitleRuns> title_runs(const QString& markup);

/// A label for a title: one line whose markup is bold or superscript at most is laid out by the
/// text engine as runs; any other text is left to QLabel. A label with markup otherwise builds a
/// whole text document and lays it out twice, and every window shows a title at once.
class TitleLabel : public QLabel {
    Q_OBJECT
public:
    explicit TitleLabel(QWidget* parent = nullptr) : QLabel(parent) {}
    /// Stands for QLabel::setText (not virtual): set a title's text through this class.
    void setText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    const QTextLayout& layout() const;
    std::optional<TitleRuns> m_runs;
    mutable std::unique_ptr<QTextLayout> m_layout; ///< null while the text or font is new
};

class LineEdit : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

protected:
    void changeEvent(QEvent* event) override;
};
class PlainTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    using QPlainTextEdit::QPlainTextEdit;
};
/// A check box whose indicator pictures (on, off, disabled) it draws itself: a picture of the
/// style sheet is read again for every widget and state that shows it.
class CheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit CheckBox(QWidget* parent = nullptr);
    explicit CheckBox(const QString& text, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
class StackedWidget : public QStackedWidget {
    Q_OBJECT
public:
    using QStackedWidget::QStackedWidget;
};
using StackedLayout = QStackedLayout;
using FormLayout = QFormLayout;

/// A box layout with no margins and no spacing.
class BoxLayout : public QBoxLayout {
public:
    BoxLayout(Direction direction, QWidget* parent = nullptr);
};
class HBoxLayout : public BoxLayout {
public:
    explicit HBoxLayout(QWidget* parent = nullptr, bool reverse = false);
};
class VBoxLayout : public BoxLayout {
public:
    explicit VBoxLayout(QWidget* parent = nullptr, bool reverse = false);
};

class Button : public QPushButton {
    Q_OBJECT
public:
    explicit Button(const QString& text = {}, QWidget* parent = nullptr);
    /// Shows the picture in `file`, and the one in `hover` while the pointer is over the button.
    void set_pictures(const QString& file, const QString& hover = {});

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_picture, m_hover;
};
class SecondaryButton : public QPushButton {
    Q_OBJECT
public:
    explicit SecondaryButton(const QString& text = {}, QWidget* parent = nullptr);
};
class SecondaryTextButton : public QPushButton {
    Q_OBJECT
public:
    explicit SecondaryTextButton(const QString& text = {}, QWidget* parent = nullptr);
};

/// A push button whose background colour can glow: black, grey at the half, black again.
class ButtonBGPropery : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QColor bgcolor READ bgcolor WRITE set_bgcolor)
public:
    explicit ButtonBGPropery(const QString& text = {}, QWidget* parent = nullptr);
    QColor bgcolor() const { return m_color; }
    void set_bgcolor(const QColor& color);
    QPropertyAnimation* animation() const { return m_animation; }

private:
    QColor m_color;
    QPropertyAnimation* m_animation;
};

/// A drop-down whose enabled flag is its own: "disabled" it looks and scrolls as before but
/// ignores mouse presses. It draws its arrow picture itself, as the check box its indicator.
class ComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ComboBox(QWidget* parent = nullptr);
    void setEnabled(bool enabled) { m_enabled = enabled; }
    void setDisabled(bool disabled) { m_enabled = !disabled; }
    bool is_enabled() const { return m_enabled; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_enabled = true;
};

/// A plain widget with a translucent background that paints its style-sheet background and
/// forwards the layout calls to its own box.
class Widget : public QWidget {
    Q_OBJECT
public:
    explicit Widget(QWidget* parent = nullptr, QBoxLayout* layout = nullptr);
    QBoxLayout* box() const { return m_layout; }
    void addWidget(QWidget* w, int stretch = 0, Qt::Alignment alignment = {});
    void insertWidget(int index, QWidget* w, int stretch = 0, Qt::Alignment alignment = {});
    void removeWidget(QWidget* w);
    void addStretch(int stretch = 0);
    void insertStretch(int index, int stretch = 0);
    void addSpacing(int size);
    void addLayout(QLayout* layout, int stretch = 0);
    QLayoutItem* itemAt(int index) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QBoxLayout* m_layout;
};

/// Two layers over each other: the "chunk" with its filler below, a label above.
class ProgressBar : public Widget {
    Q_OBJECT
public:
    explicit ProgressBar(QWidget* parent = nullptr);
    void setValue(int percent);
    void setText(const QString& text);
    int value() const { return m_value; }
    QString text() const;
    QWidget* chunk() const { return m_chunk; }

private:
    QBoxLayout* m_bar;
    QWidget* m_chunk;
    QWidget* m_filler;
    QStackedLayout* m_layers; ///< the bar under the label, both shown
    QLabel* m_label = nullptr;
    int m_value = 0;
};

/// A scrolling list of entries (rows) with a stretch after them, or before them when
/// `bottom`, so that entries gather at the bottom.
class ListWidget : public QScrollArea {
    Q_OBJECT
public:
    explicit ListWidget(QWidget* parent = nullptr, bool bottom = false);
    void add_row(QWidget* widget, int i = -1, Qt::Alignment alignment = {});
    void remove_row(QWidget* widget);
    std::vector<QWidget*> items() const;
    std::vector<Row*> rows() const;
    /// Takes every Row out, hides it and deletes it later; other entries stay.
    void clear();
    void addStretch(int stretch = 0);
    QWidget* list() const { return m_list; }

private:
    int first_index() const { return m_bottom ? 1 : 0; }
    int entry_count() const;

    QWidget* m_list;
    QBoxLayout* m_layout;
    bool m_bottom;
};

/// The icon in `file`, read only when it is first drawn or asked for: a window's icon may never
/// be, and a large picture costs more to read than building a window.
QIcon icon_read_when_drawn(const QString& file);

/// Leaves `page` (a tab not chosen yet) and everything inside it unstyled until it is first
/// shown: what is built in it later, and what it holds already when its window is shown (a
/// window styles all it holds, hidden or not, as it first shows). With a style sheet, styling
/// is most of what building a window costs; showing the page styles it anyway, so nothing looks
/// different.
void polish_when_first_shown(QWidget* page);
/// Styles a page given to `polish_when_first_shown` now, as it is about to be shown: its parts
/// are then measured styled when it is laid out for showing. Nothing for any other widget.
void polish_now(QWidget* page);

/// A window's part that is built when first used, so that one seldom opened costs nothing at
/// start; it is used as a pointer to the part.
template <class T> class BuiltOnUse {
public:
    explicit BuiltOnUse(std::function<T*()> build) : m_build(std::move(build)) {}
    T* get() {
        if (!m_built) {
            m_built = true;
            m_part = m_build();
            for (auto& then : std::exchange(m_then, {}))
                then(m_part);
        }
        return m_part;
    }
    T* operator->() { return get(); }
    operator T*() { return get(); }
    bool built() const { return m_built; }
    /// Runs `then` with the part once it is built (at once if it is).
    void when_built(std::function<void(T*)> then) {
        if (m_built)
            then(m_part);
        else
            m_then.push_back(std::move(then));
    }

private:
    std::function<T*()> m_build;
    std::vector<std::function<void(T*)>> m_then;
    QPointer<T> m_part;
    bool m_built = false;
};

/// Start-up work for two worker threads while this, the UI thread, builds the first window: one
/// registers the bundled `fonts` (with the system's font configuration, a large part of a start);
/// the other reads the `pictures` that window shows, then loads the image plug-ins that the style
/// sheet's first picture would otherwise load. Text must not be measured before the fonts are
/// in (it would settle on a fallback typeface for good): the first event that styles, lays out
/// or paints waits for them, as does `wait_for_fonts`.
/// `before_fonts` and `before_pictures` run on their worker before its first file (tests hold
/// them there).
void load_in_background(const QStringList& fonts, const QStringList& pictures,
                        std::function<void()> before_fonts = {}, std::function<void()> before_pictures = {});
/// True while the fonts given to `load_in_background` are being registered.
bool fonts_pending();
/// Returns once the fonts given to `load_in_background` are registered (at once if none).
void wait_for_fonts();
/// Returns once the pictures given to `load_in_background` or `read_soon` are read (at once if
/// none).
void wait_for_pictures();
/// Waits for both start-up workers; the application calls it before it goes.
void finish_background_loading();
/// The PNG picture in `file`: the start-up worker's when it was given it and has begun reading it
/// (then waiting for it), else read here, by name and as PNG (a file read without a format asks
/// every image plug-in about it first). Null when the file cannot be read.
QPixmap picture(const QString& file);
/// Starts reading the PNG picture in `file` on a worker, for a `picture(file)` that follows;
/// nothing outside `load_in_background` .. `finish_background_loading` (the picture is then read
/// when asked for).
void read_soon(const QString& file);
/// Draws the PNG picture in `file` as a style sheet draws its `image`: at its own size or scaled
/// down to fit `box`, centred in it. Pictures are kept in the pixmap cache.
void draw_picture(QPainter& painter, const QRect& box, const QString& file);
/// Starts reading `file` for a `draw_picture` that follows, unless it is in the cache already.
void draw_picture_soon(const QString& file);
/// The file of the picture `name` (e.g. "close.png") among the resources' icons.
const QString& icon_file(const char* name);
/// The Launcher's 32-pixel icon of the window headers, read once.
const QPixmap& launcher_icon();

/// A framed box with a horizontal layout; the settings console shows one per server.
class Box : public Widget {
    Q_OBJECT
public:
    explicit Box(QWidget* parent = nullptr);
};

} // namespace launcher::kit
