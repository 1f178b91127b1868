// Draws the brand images into a folder: "mark.png" (square: a rounded square in the brand gradient
// with a white "z"), "lockup_dark.png" (three times as wide as high: the mark and "zuvo" in light
// Outfit Bold, for dark backgrounds) and "lockup_dark_file_mover.png" (the same lockup with the
// tagline "file mover" under the name, in a muted light tone). Each is drawn at three times its
// largest use: the mark at 96 × 2 (an empty state on the TV), the lockup at 40 × 2 high, the lockup
// with its tagline at 96 high (the TV's pairing screen).
//
// With TRAY_DIR it also draws the status icon, "tray_18.png", "tray_36.png" and "tray_54.png": the mark
// filling the icon's square at 1x, 2x and 3x. The desktop does not tint it, so it keeps its own colours,
// which read on dark and light panels alike.
//
// usage: zuvo_draw_brand FONT_FILE OUTPUT_DIR [TRAY_DIR]   (FONT_FILE: Outfit-Bold.ttf of the build)

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

const QColor kViolet(0x9B, 0x3D, 0xFF);
const QColor kIndigo(0x6A, 0x7B, 0xFF);
const QColor kCyan(0x00, 0xD8, 0xFF);
const QColor kText(0xF5, 0xF7, 0xFC);
const QColor kTextMuted(0xB9, 0xC0, 0xE6);

void drawMark(QPainter& p, const QRectF& box, const QString& family) {
    QLinearGradient gradient(box.topLeft(), box.bottomRight());
    gradient.setColorAt(0, kViolet);
    gradient.setColorAt(0.55, kIndigo);
    gradient.setColorAt(1, kCyan);
    QPainterPath shape;
    shape.addRoundedRect(box, box.width() * 0.26, box.height() * 0.26);
    p.fillPath(shape, gradient);

    QFont font(family);
    font.setWeight(QFont::Bold);
    font.setPixelSize(int(box.height() * 0.78));
    p.setFont(font);
    p.setPen(Qt::white);
    // The glyph's own box, centred optically (lower-case letters sit low in their line).
    const QRectF ink = QFontMetricsF(font).tightBoundingRect(QStringLiteral("z"));
    const QPointF origin(box.center().x() - ink.center().x(), box.center().y() - ink.center().y());
    p.drawText(origin, QStringLiteral("z"));
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: zuvo_draw_brand FONT_FILE OUTPUT_DIR [TRAY_DIR]\n");
        return 2;
    }
    const int id = QFontDatabase::addApplicationFont(QString::fromLocal8Bit(argv[1]));
    if (id < 0) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    const QString family = QFontDatabase::applicationFontFamilies(id).value(0);
    const QDir out(QString::fromLocal8Bit(argv[2]));

    {
        QImage mark(576, 576, QImage::Format_ARGB32_Premultiplied);
        mark.fill(Qt::transparent);
        QPainter p(&mark);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        drawMark(p, QRectF(24, 24, 528, 528), family);
        p.end();
        if (!mark.save(out.filePath(QStringLiteral("mark.png")))) return 1;
    }
    // The lockup: the mark, then "zuvo"; with a tagline, the name moves up and the tagline sits
    // under it.
    const auto drawLockup = [&](int h, const QString& tagline, const QString& file) {
        QImage lockup(h * 3, h, QImage::Format_ARGB32_Premultiplied);
        lockup.fill(Qt::transparent);
        QPainter p(&lockup);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        const double markSize = h * 0.8;
        drawMark(p, QRectF(h * 0.1, h * 0.1, markSize, markSize), family);
        QFont font(family);
        font.setWeight(QFont::Bold);
        font.setPixelSize(int(h * (tagline.isEmpty() ? 0.62 : 0.5)));
        p.setFont(font);
        p.setPen(kText);
        const QRectF ink = QFontMetricsF(font).tightBoundingRect(QStringLiteral("zuvo"));
        const double left = h * 0.1 + markSize + h * 0.16;
        const double nameMiddle = tagline.isEmpty() ? h / 2.0 : h * 0.36;
        p.drawText(QPointF(left - ink.left(), nameMiddle - ink.center().y()), QStringLiteral("zuvo"));
        if (!tagline.isEmpty()) {
            QFont small(family);
            small.setWeight(QFont::Medium);
            small.setPixelSize(int(h * 0.2));
            small.setLetterSpacing(QFont::PercentageSpacing, 106);
            p.setFont(small);
            p.setPen(kTextMuted);
            const QRectF tagInk = QFontMetricsF(small).tightBoundingRect(tagline);
            p.drawText(QPointF(left - tagInk.left() + h * 0.01, h * 0.74 - tagInk.center().y()), tagline);
        }
        p.end();
        return lockup.save(out.filePath(file));
    };
    if (!drawLockup(240, QString(), QStringLiteral("lockup_dark.png"))) return 1;
    if (!drawLockup(288, QStringLiteral("file mover"), QStringLiteral("lockup_dark_file_mover.png")))
        return 1;
    if (argc == 4) {
        const QDir tray(QString::fromLocal8Bit(argv[3]));
        for (int side : {18, 36, 54}) {
            QImage icon(side, side, QImage::Format_ARGB32_Premultiplied);
            icon.fill(Qt::transparent);
            QPainter p(&icon);
            p.setRenderHint(QPainter::Antialiasing);
            p.setRenderHint(QPainter::TextAntialiasing);
            // A hairline of room on each side keeps the rounded corners whole.
            const double inset = side / 18.0;
            drawMark(p, QRectF(inset, inset, side - 2 * inset, side - 2 * inset), family);
            p.end();
            if (!icon.save(tray.filePath(QStringLiteral("tray_%1.png").arg(side)))) return 1;
        }
    }
    return 0;
}
