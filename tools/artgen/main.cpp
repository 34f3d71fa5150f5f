// Draws every picture the Launcher shows, in one consistent style, from the device catalogue
// and the table of known effects:
//     kolvrane-artgen <resources folder>
// Device fronts vary with the slug (channel count from the name, rack or desktop case, an
// accent colour picked from the slug), so each device is recognisable without a photograph.
#include "dev/device_catalog.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRegularExpression>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// The colours below are shared by nearly all the drawing functions, so changing one restyles many
// pictures at once. Shades that only one shape needs are written out where they are used.
const QColor kAccent(0x4a, 0xa3, 0xdf);
const QColor kGreen(0x4c, 0xc2, 0x7f);
const QColor kRed(0xe0, 0x5a, 0x4f);
const QColor kText(0xe8, 0xe9, 0xeb);
const QColor kMuted(0x8e, 0x95, 0x9f);
const QColor kBody(0x2c, 0x30, 0x36);
const QColor kBodyDark(0x1d, 0x20, 0x24);
const QColor kEdge(0x4a, 0x50, 0x59);

// Set once by main before the first call to save, which puts it in front of every relative path.
// It is empty until then.
QString g_root;
// Counts successful saves rather than distinct files, so a path written twice counts twice.
int g_written = 0;

// Writes one picture below g_root, creating its parent folders first and replacing a file already
// there. The first failure ends the whole program with exit code 1, so callers need no error
// handling and main reaches its summary only when every picture was written.
void save(const QImage& image, const QString& relative) {
    const QString path = g_root + "/" + relative;
    // The result of mkpath is not looked at here: if the folder could not be made, the image.save
    // call below fails and reports the path.
    QDir().mkpath(QFileInfo(path).path());
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    ++g_written;
}

// Every picture starts here. A new QImage holds uninitialised pixels, so the fill is needed, or
// random data would show wherever nothing is painted.
QImage canvas(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Render hints belong to one painter and not to the image, so each function that opens a QPainter
// has to call this again before drawing.
void antialias(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
}

// An FNV-1a style hash over the UTF-16 units of the slug. Unsigned arithmetic wraps on overflow by
// definition, so the same slug gives the same number on each run and its picture stays the same.
// Changing this function changes the accent, meter, knobs and LEDs of the device pictures and the
// accent of the effect pictures. An empty slug returns the starting value.
unsigned slug_hash(const QString& slug) {
    unsigned h = 2166136261u;
    for (QChar c : slug) {
        h ^= c.unicode();
        h *= 16777619u;
    }
    return h;
}

/// A muted accent per slug: the hue varies, saturation and value stay calm.
QColor slug_accent(const QString& slug) {
    // The remainder keeps the hue within 0 to 359, the range fromHsv accepts; a hash of 725, for
    // example, gives hue 5. Saturation and value are on a scale of 0 to 255.
    return QColor::fromHsv(static_cast<int>(slug_hash(slug) % 360), 120, 215);
}

// Takes the first run of digits in the name as the channel count: "X 18 20" gives 18, and a name
// without digits gives 4. A number too large for an int makes toInt return 0, which the limits on
// the knob count in device_picture then raise to their minimum.
int channels_of(const QString& name) {
    const auto m = QRegularExpression("(\\d+)").match(name);
    return m.hasMatch() ? m.captured(1).toInt() : 4;
}

// Draws a knob centred on c, with turn running from 0 (fully left) to 1 (fully right). The
// gradient's centre is moved up and to the left by a third of the radius, so the light seems to
// come from there.
void knob(QPainter& p, QPointF c, double r, double turn) {
    QRadialGradient g(c - QPointF(r / 3, r / 3), r * 1.4);
    g.setColorAt(0, QColor(0x6a, 0x70, 0x79));
    g.setColorAt(1, QColor(0x22, 0x25, 0x29));
    p.setPen(QPen(QColor(0x10, 0x11, 0x13), 1));
    p.setBrush(g);
    p.drawEllipse(c, r, r);
    // Maps turn to an angle over a 270 degree sweep: 0 gives 225 degrees (lower left), 0.5 gives
    // 90 (straight up) and 1 gives -45 (lower right). The sine is negated below because y grows
    // downwards on the canvas.
    const double a = (225 - 270 * turn) * M_PI / 180;
    p.setPen(QPen(kText, std::max(1.0, r / 5), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c + QPointF(std::cos(a) * r * 0.3, -std::sin(a) * r * 0.3),
               c + QPointF(std::cos(a) * r * 0.8, -std::sin(a) * r * 0.8));
}

// Draws a round lamp. When lit, it first paints a translucent halo three times the radius, so
// callers need free space around it; when unlit, there is no halo and the colour's brightness is
// divided by 2.2.
void led(QPainter& p, QPointF c, double r, const QColor& colour, bool on) {
    p.setPen(Qt::NoPen);
    if (on) {
        QRadialGradient glow(c, r * 3);
        glow.setColorAt(0, QColor(colour.red(), colour.green(), colour.blue(), 110));
        glow.setColorAt(1, Qt::transparent);
        p.setBrush(glow);
        p.drawEllipse(c, r * 3, r * 3);
    }
    p.setBrush(on ? colour : colour.darker(220));
    p.drawEllipse(c, r, r);
}

void jack(QPainter& p, QPointF c, double r) {
    p.setPen(QPen(QColor(0x80, 0x86, 0x8f), 1.2));
    p.setBrush(QColor(0x3a, 0x3e, 0x44));
    p.drawEllipse(c, r, r);
    p.setBrush(QColor(0x0c, 0x0d, 0x0e));
    p.setPen(Qt::NoPen);
    p.drawEllipse(c, r * 0.45, r * 0.45);
}

// Builds a soft shadow from six nested translucent shapes, each one pixel larger per side than the
// next and all moved down by 4. Their opacity adds up towards the middle, where all six overlap to
// about 29 percent, and fades at the rim where only the largest reaches. It must be called before
// the body is painted, and it leaves its own pen and brush set on the painter.
void shadow(QPainter& p, const QRectF& body, double radius) {
    for (int k = 6; k > 0; --k) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 14));
        p.drawRoundedRect(body.adjusted(-k, -k + 4, k, k + 4), radius + k, radius + k);
    }
}

/// The device's front panel inside a 280 x 160 picture; the row's title sits above it.
QImage device_picture(const QString& slug, const QString& name) {
    // Everything that varies comes from the name and the slug: the name decides the case and the
    // number of knobs, the hash sets the meter levels, knob positions and LEDs. Nothing random is
    // used, so a rerun gives the same picture.
    QImage image = canvas(280, 160);
    QPainter p(&image);
    antialias(p);
    const unsigned h = slug_hash(slug);
    const QColor accent = slug_accent(slug);
    const int channels = channels_of(name);
    // Either a count of 16 or more or one of these words selects the wide, flat case. The words
    // are matched with their capitals, so "rack" in lower case would not count.
    const bool rack =
        channels >= 16 || name.contains("Rack") || name.contains("Live") || name.contains("Clock");
    const QRectF body = rack ? QRectF(14, 62, 252, 66) : QRectF(46, 50, 188, 88);
    shadow(p, body, 8);
    QLinearGradient g(body.topLeft(), body.bottomLeft());
    g.setColorAt(0, kBody.lighter(115));
    g.setColorAt(1, kBodyDark);
    p.setPen(QPen(kEdge, 1.2));
    p.setBrush(g);
    p.drawRoundedRect(body, 8, 8);
    // Accent strip and a display.
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawRoundedRect(QRectF(body.left() + 10, body.top() + 7, body.width() * 0.28, 3), 1.5, 1.5);
    // The display is placed from the right edge of the body, and the row of knobs later ends 12
    // pixels before its left edge, so widening the display narrows the knobs' area.
    const QRectF display(body.right() - 10 - body.width() * 0.26, body.top() + 12, body.width() * 0.26,
                         rack ? 20 : 26);
    p.setBrush(QColor(0x0e, 0x15, 0x1b));
    p.setPen(QPen(QColor(0x40, 0x46, 0x4e), 1));
    p.drawRoundedRect(display, 3, 3);
    p.setPen(QPen(accent.lighter(130), 1.4));
    QPainterPath meter;
    for (int k = 0; k < 8; ++k) {
        // Spreads eight bars evenly between 5 pixel margins; dividing by 7, the number of gaps,
        // puts the last bar exactly on the right margin.
        const double x = display.left() + 5 + k * (display.width() - 10) / 7.0;
        // Each bar reads its own three bits of the hash, the last one bits 21 to 23. A value of 0
        // gives level 0.3 and 7 gives 0.9, so no bar vanishes or fills the display.
        const double level = 0.3 + 0.6 * (((h >> (k * 3)) & 7) / 7.0);
        p.drawLine(QPointF(x, display.bottom() - 4),
                   QPointF(x, display.bottom() - 4 - level * (display.height() - 9)));
    }
    // Channel strip: knobs with LEDs above, their number following the channel count.
    const int knobs = rack ? std::clamp(channels / 2, 4, 10) : std::clamp(channels / 2, 2, 4);
    const double area_left = body.left() + 14;
    const double area_right = display.left() - 12;
    // The knobs share the space left of the display equally. A rack case has between 4 and 10 of
    // them and a desktop case between 2 and 4, so the divisor is never zero; 18 channels in a rack
    // give 9 knobs.
    const double step = (area_right - area_left) / knobs;
    // The radius shrinks with the spacing so that neighbours do not touch, up to a limit per case.
    // In a rack, 4 knobs have a step of about 37.6 and are held at 9, while 10 knobs have a step
    // of about 15 and get about 5.4.
    const double r = std::min(step * 0.36, rack ? 9.0 : 12.0);
    for (int k = 0; k < knobs; ++k) {
        // Adding 0.5 centres each knob in its own share of the row, leaving half a step free at
        // both ends.
        const QPointF c(area_left + step * (k + 0.5), body.top() + (rack ? 38 : 44));
        // The remainder by 9 divided by 8 gives nine positions from 0 to 1 inclusive, the range
        // knob expects. Shifting by k gives each knob a different part of the hash.
        knob(p, c, r, ((h >> k) % 9) / 8.0);
        // Every third LED is amber and the others are green; one bit of the hash, starting at bit
        // 4, decides whether each is lit.
        led(p, c - QPointF(0, r + 7), 2, k % 3 == 2 ? QColor(0xe3, 0xa3, 0x3b) : kGreen,
            ((h >> (k + 4)) & 1) != 0);
    }
    // Inputs on a desktop case, a big volume knob.
    if (!rack) {
        jack(p, QPointF(body.left() + 24, body.bottom() - 16), 8);
        jack(p, QPointF(body.left() + 48, body.bottom() - 16), 8);
        // Centred below the display, with its position taken from a different part of the hash
        // than the first knobs in the row.
        knob(p, QPointF(display.center().x(), body.bottom() - 24), 15, ((h >> 7) % 9) / 8.0);
    } else {
        // Puts a small dark dot near each of the four corners of the rack panel, one pair per
        // side.
        for (const double x : {body.left() + 6.0, body.right() - 6.0}) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0x12, 0x13, 0x15));
            p.drawEllipse(QPointF(x, body.top() + 12), 2.4, 2.4);
            p.drawEllipse(QPointF(x, body.bottom() - 12), 2.4, 2.4);
        }
        p.setPen(QPen(QColor(0x80, 0x86, 0x8f), 1));
        p.setBrush(QColor(0x15, 0x16, 0x18));
        p.drawRoundedRect(QRectF(display.left(), display.bottom() + 10, display.width() * 0.55, 8), 2, 2);
        knob(p, QPointF(display.right() - 10, display.bottom() + 17), 9, ((h >> 9) % 9) / 8.0);
    }
    // Power LED.
    led(p, QPointF(body.right() - 12, body.bottom() - 8), 2.2, kAccent, true);
    return image;
}

/// A plug-in window; returns its content area.
QRectF window_frame(QPainter& p, const QColor& accent) {
    // The body has a fixed size, so the returned content area is always 176 x 68 with its corner
    // at (52, 72). The shapes in effect_picture use fixed offsets chosen for that size, so check
    // them when changing these numbers.
    const QRectF body(40, 46, 200, 104);
    shadow(p, body, 8);
    p.setPen(QPen(kEdge, 1.2));
    p.setBrush(QColor(0x22, 0x25, 0x2a));
    p.drawRoundedRect(body, 8, 8);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x30, 0x34, 0x3a));
    // The title bar needs round corners only at the top, so a plain rectangle over its lower half
    // squares off the bottom ones. The two shapes overlap, and a QPainterPath fills by the
    // odd-even rule by default, which would leave the overlap empty; simplified merges them into
    // one outline.
    QPainterPath bar;
    bar.addRoundedRect(QRectF(body.left(), body.top(), body.width(), 18), 8, 8);
    bar.addRect(QRectF(body.left(), body.top() + 9, body.width(), 9));
    p.drawPath(bar.simplified());
    for (int k = 0; k < 3; ++k) {
        p.setBrush(k == 0 ? accent : kMuted.darker(150));
        p.drawEllipse(QPointF(body.left() + 12 + k * 11, body.top() + 9), 3, 3);
    }
    return QRectF(body.left() + 12, body.top() + 26, body.width() - 24, body.height() - 36);
}

/// An effect plug-in's window, its content drawn by the effect's kind.
QImage effect_picture(int index, const QString& slug) {
    const QColor accent = slug_accent(slug);
    QImage image = canvas(280, 160);
    QPainter p(&image);
    antialias(p);
    const QRectF in = window_frame(p, accent);
    // The motif follows the effect's position in the table and repeats after five, so the effect
    // at index 5 gets the bridge again. Inserting or reordering effects therefore changes the
    // motifs of those after them, while the accent stays tied to the slug.
    switch (index % 5) {
    case 0: { // a bridge: two endpoints joined by a link
        p.setPen(QPen(accent, 3, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // The corner radius of 14 is half the height of 28, which turns both rectangles into
        // pills. The link starts and ends 10 pixels inside them, so it reads as joined.
        const QRectF l(in.left() + 20, in.center().y() - 14, 50, 28);
        const QRectF r(in.right() - 70, in.center().y() - 14, 50, 28);
        p.drawRoundedRect(l, 14, 14);
        p.drawRoundedRect(r, 14, 14);
        p.drawLine(QPointF(l.right() - 10, l.center().y()), QPointF(r.left() + 10, r.center().y()));
        break;
    }
    case 1: // a row of knobs
        for (int k = 0; k < 4; ++k)
            knob(p, QPointF(in.left() + 22 + k * (in.width() - 44) / 3, in.center().y()), 13, (k + 2) / 7.0);
        break;
    case 2: { // tape reels
        for (int k = 0; k < 2; ++k) {
            // The reels sit 42 pixels either side of the middle and 2 above it. With a radius of
            // 26 their lowest points are 24 below the middle, exactly where the tape line is drawn
            // afterwards.
            const QPointF c(in.center().x() + (k ? 42 : -42), in.center().y() - 2);
            p.setPen(QPen(kMuted, 2));
            p.setBrush(QColor(0x18, 0x1a, 0x1d));
            p.drawEllipse(c, 26, 26);
            p.setBrush(accent);
            p.setPen(Qt::NoPen);
            p.drawEllipse(c, 6, 6);
            p.setPen(QPen(kMuted.darker(130), 3));
            for (int s = 0; s < 3; ++s) {
                // Three spokes a third of a turn apart, running from 9 to 20 pixels: clear of the
                // hub's radius of 6 and inside the rim at 26.
                const double a = s * 2 * M_PI / 3;
                p.drawLine(c + QPointF(std::cos(a) * 9, std::sin(a) * 9),
                           c + QPointF(std::cos(a) * 20, std::sin(a) * 20));
            }
        }
        p.setPen(QPen(accent.darker(120), 2));
        p.drawLine(QPointF(in.center().x() - 42, in.center().y() + 24),
                   QPointF(in.center().x() + 42, in.center().y() + 24));
        break;
    }
    case 3: { // a reverb's decay
        QPainterPath decay;
        // The path starts and ends on the baseline so that the fill covers the area below the
        // curve.
        decay.moveTo(in.left() + 6, in.bottom() - 4);
        for (int x = 0; x <= 100; ++x) {
            const double t = x / 100.0;
            // An exponential fall with a cosine ripple on top. At t = 0 both factors are 1, so the
            // curve starts at full height; at t = 1 the exponential has dropped to about 0.018.
            const double y = std::exp(-4 * t) * (0.75 + 0.25 * std::cos(t * 60));
            decay.lineTo(in.left() + 6 + t * (in.width() - 12), in.bottom() - 4 - y * (in.height() - 10));
        }
        decay.lineTo(in.right() - 6, in.bottom() - 4);
        QColor fill = accent;
        fill.setAlpha(70);
        p.setPen(QPen(accent, 2));
        p.setBrush(fill);
        p.drawPath(decay);
        break;
    }
    default: { // an equaliser curve over a grid
        p.setPen(QPen(QColor(0x3a, 0x3f, 0x46), 1));
        for (int k = 1; k < 4; ++k)
            p.drawLine(QPointF(in.left(), in.top() + k * in.height() / 4),
                       QPointF(in.right(), in.top() + k * in.height() / 4));
        QPainterPath curve;
        for (int x = 0; x <= 100; ++x) {
            const double t = x / 100.0;
            // Two bell curves are added to a middle line at 0.5. Because y grows downwards,
            // subtracting makes a boost and adding makes a cut: the curve rises to about 0.22 at t
            // = 0.25 and dips to about 0.72 at t = 0.7.
            const double y = 0.5 - 0.28 * std::exp(-std::pow((t - 0.25) / 0.09, 2)) +
                             0.22 * std::exp(-std::pow((t - 0.7) / 0.12, 2));
            const QPointF pt(in.left() + t * in.width(), in.top() + y * in.height());
            // The first point must be a moveTo, or the path would begin with a line from the
            // canvas origin.
            x == 0 ? curve.moveTo(pt) : curve.lineTo(pt);
        }
        p.setPen(QPen(accent, 2.4));
        p.setBrush(Qt::NoBrush);
        p.drawPath(curve);
        break;
    }
    }
    p.end();
    return image;
}

QImage system_picture(const QString& slug) {
    QImage image = canvas(280, 160);
    QPainter p(&image);
    antialias(p);
    // The slug picks the drawing: this one gives a stack of units, "driver_tb" a chip with a bolt,
    // and any other value falls through to the chip with the branched symbol, without an error.
    if (slug == "managerserver") {
        const QRectF body(80, 46, 120, 100);
        shadow(p, body, 8);
        for (int k = 0; k < 3; ++k) {
            // Units 30 high at a spacing of 34 leave gaps of 4 and fill 98 of the body's 100
            // pixels. The body itself is never painted; it only places the units and the shadow.
            const QRectF unit(body.left(), body.top() + k * 34, body.width(), 30);
            QLinearGradient g(unit.topLeft(), unit.bottomLeft());
            g.setColorAt(0, kBody.lighter(115));
            g.setColorAt(1, kBodyDark);
            p.setPen(QPen(kEdge, 1.2));
            p.setBrush(g);
            p.drawRoundedRect(unit, 5, 5);
            led(p, QPointF(unit.left() + 14, unit.center().y()), 2.6, k == 0 ? kGreen : kAccent, true);
            p.setPen(QPen(QColor(0x15, 0x16, 0x18), 3, Qt::SolidLine, Qt::RoundCap));
            for (int s = 0; s < 5; ++s)
                p.drawLine(QPointF(unit.left() + 50 + s * 12, unit.top() + 9),
                           QPointF(unit.left() + 50 + s * 12, unit.bottom() - 9));
        }
        return image;
    }
    // A driver: a chip with its pins and the connection's sign.
    const QRectF chip(90, 52, 100, 86);
    shadow(p, chip, 10);
    // The pins are painted before the chip so that its body covers their rounded inner ends. Their
    // offsets run from 13 to 73 on a height of 86, which leaves 13 at the bottom as well.
    p.setPen(QPen(QColor(0x9a, 0xa0, 0xa8), 3, Qt::SolidLine, Qt::RoundCap));
    for (int k = 0; k < 5; ++k) {
        const double y = chip.top() + 13 + k * 15;
        p.drawLine(QPointF(chip.left() - 9, y), QPointF(chip.left(), y));
        p.drawLine(QPointF(chip.right(), y), QPointF(chip.right() + 9, y));
    }
    QLinearGradient g(chip.topLeft(), chip.bottomLeft());
    g.setColorAt(0, kBody.lighter(120));
    g.setColorAt(1, kBodyDark);
    p.setPen(QPen(kEdge, 1.2));
    p.setBrush(g);
    p.drawRoundedRect(chip, 10, 10);
    const QPointF c = chip.center();
    if (slug == "driver_tb") {
        QPainterPath bolt;
        bolt.moveTo(c + QPointF(6, -30));
        bolt.lineTo(c + QPointF(-14, 4));
        bolt.lineTo(c + QPointF(-1, 4));
        bolt.lineTo(c + QPointF(-6, 30));
        bolt.lineTo(c + QPointF(14, -6));
        bolt.lineTo(c + QPointF(1, -6));
        bolt.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xe3, 0xa3, 0x3b));
        p.drawPath(bolt);
    } else {
        p.setPen(QPen(kAccent, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawLine(c + QPointF(0, 26), c + QPointF(0, -22));
        p.drawLine(c + QPointF(0, 8), c + QPointF(-16, -4));
        p.drawLine(c + QPointF(-16, -4), c + QPointF(-16, -12));
        p.drawLine(c + QPointF(0, 14), c + QPointF(16, 2));
        p.drawLine(c + QPointF(16, 2), c + QPointF(16, -8));
        p.setBrush(kAccent);
        p.drawEllipse(c + QPointF(-16, -15), 4, 4);
        p.drawRect(QRectF(c.x() + 12, c.y() - 14, 8, 7));
        QPolygonF head;
        head << c + QPointF(0, -32) << c + QPointF(-7, -21) << c + QPointF(7, -21);
        p.drawPolygon(head);
        p.drawEllipse(c + QPointF(0, 28), 5, 5);
    }
    return image;
}

/// Two arcs with arrow heads, turned by `frame` twelfths of a turn.
QImage update_frame(int frame, bool on) {
    QImage image = canvas(48, 48);
    QPainter p(&image);
    antialias(p);
    const QColor colour = on ? kAccent : QColor(0x6b, 0x71, 0x7a);
    p.translate(24, 24);
    // Rotation comes after the move to the centre, so the drawing below turns about its own
    // middle, 30 degrees per frame. Frame 12 would equal frame 0, which is why main asks for 0 to
    // 11. The two arrows are half a turn apart, so frame 6 already looks like frame 0.
    p.rotate(frame * 30.0);
    p.setPen(QPen(colour, 4, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const QRectF ring(-15, -15, 30, 30);
    for (int k = 0; k < 2; ++k) {
        // drawArc counts in sixteenths of a degree, hence the factor 16. Each arc starts at 20
        // degrees and spans 120, so it ends at 140, the angle used below for its arrow head;
        // change them together.
        p.drawArc(ring, (20 + k * 180) * 16, 120 * 16);
        const double a = (140 + k * 180) * M_PI / 180;
        const QPointF tip(std::cos(a) * 15, -std::sin(a) * 15);
        // dir is the tangent in the direction the arc was swept, and side points outwards along
        // the radius. Both have length 1, so the head reaches 7 pixels past the arc's end and is
        // 12 wide at its base.
        const QPointF dir(-std::sin(a), -std::cos(a));
        const QPointF side(std::cos(a), -std::sin(a));
        QPolygonF head;
        head << tip + dir * 7 << tip + side * 6 - dir * 1 << tip - side * 6 - dir * 1;
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPolygon(head);
        // The head was filled without an outline, so the stroke has to be restored, or the second
        // arc would be drawn with no pen and not appear.
        p.setPen(QPen(colour, 4, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
    }
    return image;
}

// The dim variant is one pixel smaller in radius and has no halo, because led paints one only when
// lit.
QImage status_dot(const QColor& colour, bool bright) {
    QImage image = canvas(32, 32);
    QPainter p(&image);
    antialias(p);
    led(p, QPointF(16, 16), bright ? 7 : 6, colour, bright);
    return image;
}

// Sets up a square canvas and a prepared painter, then runs draw at once. The callback is not
// kept, so callers may capture locals by reference. It receives the size as a double, letting
// shapes be given as fractions of the side.
QImage glyph(int size, const std::function<void(QPainter&, double)>& draw) {
    QImage image = canvas(size, size);
    QPainter p(&image);
    antialias(p);
    draw(p, size);
    return image;
}

QImage play_button(bool on) {
    return glyph(48, [on](QPainter& p, double s) {
        const QColor c = on ? kAccent : QColor(0x8e, 0x95, 0x9f);
        p.setPen(QPen(c, 2.5));
        p.setBrush(on ? QColor(c.red(), c.green(), c.blue(), 50) : QColor(0, 0, 0, 0));
        p.drawEllipse(QRectF(3, 3, s - 6, s - 6));
        QPolygonF tri;
        // The triangle's corners average about 0.51 across, so it looks centred in the ring even
        // though its bounding box lies to the right.
        tri << QPointF(s * 0.41, s * 0.30) << QPointF(s * 0.72, s * 0.5) << QPointF(s * 0.41, s * 0.70);
        p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(c);
        p.drawPolygon(tri);
    });
}

// All measures are multiples of s, pen widths included, so the 32 and 256 pixel icons have the
// same proportions; the border, for instance, is 0.5 and 4 pixels wide.
QImage app_icon(int size) {
    return glyph(size, [](QPainter& p, double s) {
        QLinearGradient g(0, 0, 0, s);
        g.setColorAt(0, QColor(0x2f, 0x34, 0x3b));
        g.setColorAt(1, QColor(0x17, 0x19, 0x1c));
        p.setPen(QPen(QColor(0x4a, 0x50, 0x59), s / 64));
        p.setBrush(g);
        p.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.2, s * 0.2);
        // A wave crossing a "K".
        p.setPen(QPen(kText, s * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(QPointF(s * 0.32, s * 0.24), QPointF(s * 0.32, s * 0.76));
        p.drawLine(QPointF(s * 0.70, s * 0.24), QPointF(s * 0.38, s * 0.52));
        p.drawLine(QPointF(s * 0.44, s * 0.47), QPointF(s * 0.72, s * 0.76));
        p.setPen(QPen(kAccent, s * 0.05, Qt::SolidLine, Qt::RoundCap));
        QPainterPath wave;
        for (int x = 0; x <= 60; ++x) {
            const double t = x / 60.0;
            // The sine runs through two full periods between 14 and 86 percent of the width. The
            // wave is drawn last, so it lies over the letter.
            const QPointF pt(s * (0.14 + 0.72 * t), s * (0.52 + 0.1 * std::sin(t * 4 * M_PI)));
            x == 0 ? wave.moveTo(pt) : wave.lineTo(pt);
        }
        p.setBrush(Qt::NoBrush);
        p.drawPath(wave);
    });
}

void header_icons() {
    const auto stroke = [](QColor c) { return QPen(c, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); };
    // Drawn at twice the size they are shown at: sharp on a screen of scale 2 as well.
    const auto wide = [](QColor c) { return QPen(c, 4.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); };
    for (const auto& look : {std::pair<QString, QColor>{"", kMuted}, {"_hover", kText}}) {
        const QString suffix = look.first;
        const QColor colour = look.second; // captured below: no structured binding for clang 14
        save(glyph(64,
                   [&](QPainter& p, double s) {
                       p.setPen(wide(colour));
                       p.drawLine(QPointF(s * 0.32, s * 0.32), QPointF(s * 0.68, s * 0.68));
                       p.drawLine(QPointF(s * 0.68, s * 0.32), QPointF(s * 0.32, s * 0.68));
                   }),
             "icons/close" + suffix + ".png");
        save(glyph(64,
                   [&](QPainter& p, double s) {
                       p.setPen(wide(colour));
                       p.drawLine(QPointF(s * 0.3, s * 0.62), QPointF(s * 0.7, s * 0.62));
                   }),
             "icons/minimize" + suffix + ".png");
        save(glyph(64,
                   [&](QPainter& p, double s) { // a gear
                       p.setPen(Qt::NoPen);
                       p.setBrush(colour);
                       // Tapered teeth with room between them on a round body, each filled on
                       // its own: path operations would flatten the circle into an octagon.
                       for (int k = 0; k < 8; ++k) {
                           const double a = k * M_PI / 4;
                           QPolygonF tooth;
                           for (const auto& [r, da] :
                                {std::pair{0.39, -0.15}, {0.39, 0.15}, {0.25, 0.27}, {0.25, -0.27}})
                               tooth << QPointF(s / 2 + std::cos(a + da) * s * r,
                                                s / 2 + std::sin(a + da) * s * r);
                           p.drawPolygon(tooth);
                       }
                       p.drawEllipse(QPointF(s / 2, s / 2), s * 0.29, s * 0.29);
                       p.setCompositionMode(QPainter::CompositionMode_Clear);
                       p.drawEllipse(QPointF(s / 2, s / 2), s * 0.12, s * 0.12);
                       p.setCompositionMode(QPainter::CompositionMode_SourceOver);
                   }),
             "icons/admin" + suffix + ".png");
        save(glyph(64,
                   [&](QPainter& p, double s) { // a person
                       p.setPen(wide(colour));
                       p.setBrush(Qt::NoBrush);
                       p.drawEllipse(QPointF(s / 2, s * 0.36), s * 0.14, s * 0.14);
                       QPainterPath shoulders;
                       shoulders.moveTo(s * 0.24, s * 0.8);
                       shoulders.cubicTo(s * 0.26, s * 0.56, s * 0.74, s * 0.56, s * 0.76, s * 0.8);
                       p.drawPath(shoulders);
                   }),
             "icons/user" + suffix + ".png");
    }
    save(glyph(16,
               [&](QPainter& p, double s) { // drop-down arrow
                   p.setPen(stroke(kMuted));
                   p.drawLine(QPointF(s * 0.28, s * 0.4), QPointF(s * 0.5, s * 0.62));
                   p.drawLine(QPointF(s * 0.5, s * 0.62), QPointF(s * 0.72, s * 0.4));
               }),
         "icons/combo_arrow.png");
    save(glyph(18,
               [&](QPainter& p, double s) { // ticked check box
                   p.setPen(Qt::NoPen);
                   p.setBrush(kAccent);
                   p.drawRoundedRect(QRectF(1, 1, s - 2, s - 2), 4, 4);
                   p.setPen(QPen(QColor(0x10, 0x12, 0x14), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                   p.drawPolyline(QPolygonF() << QPointF(s * 0.26, s * 0.52) << QPointF(s * 0.43, s * 0.68)
                                              << QPointF(s * 0.75, s * 0.33));
               }),
         "icons/check_on.png");
    save(glyph(18,
               [&](QPainter& p, double s) {
                   p.setPen(QPen(QColor(0x5a, 0x60, 0x69), 1.4));
                   p.setBrush(QColor(0x1a, 0x1c, 0x20));
                   p.drawRoundedRect(QRectF(1.5, 1.5, s - 3, s - 3), 4, 4);
               }),
         "icons/check_off.png");
    save(glyph(18,
               [&](QPainter& p, double s) {
                   p.setPen(QPen(QColor(0x3a, 0x3e, 0x44), 1.4));
                   p.setBrush(QColor(0x22, 0x24, 0x28));
                   p.drawRoundedRect(QRectF(1.5, 1.5, s - 3, s - 3), 4, 4);
               }),
         "icons/check_disabled.png");
    // The pointer between a row's picture and its panel.
    QImage arrow = canvas(12, 24);
    {
        QPainter p(&arrow);
        antialias(p);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x25, 0x28, 0x2d));
        p.drawPolygon(QPolygonF() << QPointF(12, 0) << QPointF(0, 12) << QPointF(12, 24));
    }
    save(arrow, "images/arrow.png");
}

/// Computer, cable and device: how to connect.
QImage connection_scheme() {
    QImage image = canvas(360, 110);
    QPainter p(&image);
    antialias(p);
    // Laptop.
    p.setPen(QPen(kMuted, 2));
    p.setBrush(QColor(0x22, 0x25, 0x2a));
    p.drawRoundedRect(QRectF(30, 20, 90, 58), 5, 5);
    p.setBrush(QColor(0x12, 0x2a, 0x3a));
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(37, 27, 76, 44));
    p.setPen(QPen(kMuted, 2));
    p.setBrush(QColor(0x2c, 0x30, 0x36));
    p.drawRoundedRect(QRectF(18, 80, 114, 8), 3, 3);
    // Cable.
    QPainterPath cable;
    // The cable ends at x = 238, the left edge of the device. The device is painted later and
    // covers the cable's rounded end.
    cable.moveTo(132, 72);
    cable.cubicTo(180, 100, 190, 40, 238, 64);
    p.setPen(QPen(kAccent, 3, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(cable);
    // Interface.
    const QRectF body(238, 44, 100, 44);
    p.setPen(QPen(kEdge, 1.5));
    p.setBrush(kBody);
    p.drawRoundedRect(body, 6, 6);
    for (int k = 0; k < 3; ++k)
        knob(p, QPointF(body.left() + 20 + k * 22, body.center().y()), 7, k / 3.0);
    led(p, QPointF(body.right() - 12, body.top() + 10), 2.4, kGreen, true);
    return image;
}

} // namespace

int main(int argc, char** argv) {
    // Must be set before the QGuiApplication is constructed, because the platform plug-in is
    // chosen there. The offscreen one lets the tool run without a display, for instance during a
    // build, and this overrides any value already in the environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Checked after the application object exists, since Qt removes the options it recognises from
    // argc. Exactly one argument must remain; otherwise the exit code is 2, distinct from the 1
    // that save uses for a failed write.
    if (argc != 2) {
        std::fprintf(stderr, "usage: kolvrane-artgen <resources folder>\n");
        return 2;
    }
    g_root = QString::fromLocal8Bit(argv[1]);
    // Entries without a slug are skipped, as they would have no file name of their own.
    for (const auto& [slug, name] : dev::devices())
        if (!slug.empty())
            save(device_picture(QString::fromStdString(slug), QString::fromStdString(name)),
                 "device_images/" + QString::fromStdString(slug) + ".png");
    // Counts the effects in table order, and this position selects the motif in effect_picture.
    int index = 0;
    for (const auto& effect : dev::effects())
        save(effect_picture(index++, QString::fromStdString(effect.bundle_slug)),
             "effects_images/" + QString::fromStdString(effect.bundle_slug) + ".png");
    for (const char* slug : {"managerserver", "driver_tb", "driver_usb"})
        save(system_picture(slug), QString("images/%1.png").arg(slug));
    // File numbers run from 1 to 12 while frames run from 0 to 11, so off_1 and on_1 are the
    // unrotated drawing.
    for (int n = 1; n <= 12; ++n) {
        save(update_frame(n - 1, false), QString("images/update_btn/off_%1.png").arg(n));
        save(update_frame(n - 1, true), QString("images/update_btn/on_%1.png").arg(n));
    }
    // The three numbered states are, in order, dim red, lit red and lit green.
    save(status_dot(kRed, false), "images/server_status/1.png");
    save(status_dot(kRed, true), "images/server_status/2.png");
    save(status_dot(kGreen, true), "images/server_status/3.png");
    save(play_button(false), "images/play.png");
    save(play_button(true), "images/play_on.png");
    save(connection_scheme(), "images/connection_scheme.png");
    save(app_icon(32), "icons/launcher_32.png");
    save(app_icon(256), "icons/launcher_256.png");
    header_icons();
    std::printf("%d pictures written to %s\n", g_written, qPrintable(g_root));
    return 0;
}
