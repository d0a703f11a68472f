#include "ui/status_icon.h"

#include "ui/popover_style.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStringList>

namespace nocturo {

namespace {

// Panels are dark more often than light: the symbol is drawn light with a dark rim, so it reads
// on either.
const QColor foreground(236, 236, 240);
const QColor rim(20, 20, 24, 170);

void drawSymbol(QPainter &painter, const QString &symbol, const QRectF &box) {
    const int side = qMax(1, qRound(qMin(box.width(), box.height())));
    const QPixmap shape = symbolPixmap(symbol, rim, side);
    const QPixmap body = symbolPixmap(symbol, foreground, side);
    const QPointF origin(box.center().x() - side / 2.0, box.center().y() - side / 2.0);
    for (const QPointF offset : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1)})
        painter.drawPixmap(origin + offset * (side / 22.0), shape);
    painter.drawPixmap(origin, body);
}

void drawText(QPainter &painter, const QString &text, const QRectF &box) {
    QFont font = popoverFont(100, QFont::Bold);
    font.setFamilies({QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans"), font.family()});
    font.setStretch(QFont::Condensed);
    // Largest size at which the text fits the box.
    QFontMetricsF metrics(font);
    const qreal scale = qMin(box.width() / qMax(1.0, metrics.horizontalAdvance(text)),
                             box.height() / qMax(1.0, metrics.capHeight() * 1.25));
    font.setPixelSize(qMax(1, static_cast<int>(100 * scale)));
    metrics = QFontMetricsF(font);
    const qreal width = metrics.horizontalAdvance(text);
    const QPointF baseline(box.center().x() - width / 2, box.center().y() + metrics.capHeight() / 2);
    QPainterPath path;
    path.addText(baseline, font, text);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.strokePath(path, QPen(rim, qMax(1.0, box.height() / 6), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.fillPath(path, foreground);
}

}  // namespace

QString iconCountdownText(const QString &countdown) {
    const QString trimmed = countdown.trimmed();
    const QStringList parts = trimmed.split(QLatin1Char(':'));
    if (parts.size() == 3) return parts[0] + QLatin1Char('h') + parts[1];
    return trimmed;
}

QImage statusIconImage(const QString &symbol, const std::optional<QString> &countdown, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!countdown || countdown->trimmed().isEmpty()) {
        const qreal inset = size / 11.0;
        drawSymbol(painter, symbol, QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
        return image;
    }
    drawSymbol(painter, symbol, QRectF(size * 0.25, 0, size * 0.5, size * 0.45));
    drawText(painter, iconCountdownText(*countdown), QRectF(0, size * 0.48, size, size * 0.5));
    return image;
}

QIcon statusIcon(const QString &symbol, const std::optional<QString> &countdown) {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(statusIconImage(symbol, countdown, size)));
    return icon;
}

}  // namespace nocturo
