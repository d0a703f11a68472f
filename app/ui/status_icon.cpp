#include "ui/status_icon.h"

#include "ui/popover_style.h"

#include <QFont>
#include <QIconEngine>
#include <QStandardPaths>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStringList>
#include <QtMath>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

namespace nocturo {

namespace {

// The picture must read on dark and on light panels alike, without knowing which: a light body
// inside a solid dark rim wide enough to be seen on its own on a light panel.
const QColor foreground(236, 236, 240);
const QColor rim(28, 28, 34);

void drawSymbol(QPainter &painter, const QString &symbol, const QRectF &box) {
    const int side = qMax(1, qRound(qMin(box.width(), box.height())));
    const QPixmap shape = symbolPixmap(symbol, rim, side);
    const QPixmap body = symbolPixmap(symbol, foreground, side);
    const QPointF origin(box.center().x() - side / 2.0, box.center().y() - side / 2.0);
    const qreal width = qMax(1.0, side / 14.0);
    for (const QPointF offset : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1), QPointF(-0.7, -0.7),
                                 QPointF(0.7, -0.7), QPointF(-0.7, 0.7), QPointF(0.7, 0.7)})
        painter.drawPixmap(origin + offset * width, shape);
    painter.drawPixmap(origin, body);
}

// One character of the countdown drawn at one size, as two layers: its rim and its body. Cached
// with the character's fraction of a pixel, so a layer drawn at whole pixels gives the same
// picture as drawing the glyph where it falls. A countdown changes one or two characters a
// second; outlining, hinting and stroking them again at every size cost milliseconds each time.
struct GlyphLayers {
    QImage rim;
    QImage body;
    QPoint offset;  // of the layers' top left from the whole-pixel origin
};

GlyphLayers renderGlyph(const QFont &font, QChar character, QPointF fraction, qreal penWidth) {
    QPainterPath path;
    path.addText(fraction, font, QString(character));
    const QPen pen(rim, penWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    const QRect bounds = path.boundingRect().adjusted(-penWidth, -penWidth, penWidth, penWidth).toAlignedRect();
    GlyphLayers layers;
    layers.offset = bounds.topLeft();
    if (bounds.isEmpty()) return layers;
    for (QImage *layer : {&layers.rim, &layers.body}) {
        *layer = QImage(bounds.size(), QImage::Format_ARGB32_Premultiplied);
        layer->fill(Qt::transparent);
        QPainter painter(layer);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(-bounds.topLeft());
        if (layer == &layers.rim)
            painter.strokePath(path, pen);
        else
            painter.fillPath(path, foreground);
    }
    return layers;
}

const GlyphLayers &glyphLayers(const QFont &font, QChar character, QPointF fraction, qreal penWidth) {
    // Keyed by everything the layers depend on; the fraction in 1/256 pixel, which the positions
    // of a fixed-width countdown repeat exactly. Digits, ':' and 'h' at six sizes keep it small.
    using Key = std::tuple<int, char16_t, int, int, int>;
    static std::map<Key, GlyphLayers> cache;
    const Key key{font.pixelSize(), character.unicode(), qRound(fraction.x() * 256), qRound(fraction.y() * 256),
                  qRound(penWidth * 256)};
    auto found = cache.find(key);
    if (found == cache.end()) found = cache.emplace(key, renderGlyph(font, character, fraction, penWidth)).first;
    return found->second;
}

QFont countdownFont() {
    QFont font = popoverFont(100, QFont::Bold);
    // The icon's text is fitted to the icon, whatever the desktop's text size.
    font.setPixelSize(100);
    font.setFamilies({QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans"), font.family()});
    font.setStretch(QFont::Condensed);
    return font;
}

void drawText(QPainter &painter, const QString &text, const QRectF &box) {
    static const QFont reference = countdownFont();
    // Largest size at which the text fits the box.
    const QFontMetricsF referenceMetrics(reference);
    const qreal scale = qMin(box.width() / qMax(1.0, referenceMetrics.horizontalAdvance(text)),
                             box.height() / qMax(1.0, referenceMetrics.capHeight() * 1.25));
    // Each size's font is kept: its font engine then stays loaded, where a font made anew for
    // every picture would have Qt's font cache drop the engine and load it again a minute later,
    // each time running the cache's 10-second clean-up timer for half a minute.
    static std::map<int, QFont> sized;
    const int pixelSize = qMax(1, static_cast<int>(100 * scale));
    auto [entry, added] = sized.try_emplace(pixelSize, reference);
    if (added) entry->second.setPixelSize(pixelSize);
    const QFont &font = entry->second;
    const QFontMetricsF metrics(font);
    const qreal width = metrics.horizontalAdvance(text);
    const QPointF baseline(box.center().x() - width / 2, box.center().y() + metrics.capHeight() / 2);
    const qreal penWidth = qMax(1.0, box.height() / 6);
    struct Placed {
        const GlyphLayers *layers;
        QPoint at;
    };
    std::vector<Placed> placed;
    placed.reserve(size_t(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QPointF origin = baseline + QPointF(metrics.horizontalAdvance(text.left(i)), 0);
        const QPoint whole(qFloor(origin.x()), qFloor(origin.y()));
        const GlyphLayers &layers = glyphLayers(font, text[i], origin - QPointF(whole), penWidth);
        placed.push_back({&layers, whole + layers.offset});
    }
    // Every rim first, then every body, as one outline stroked and then filled would be.
    for (const Placed &glyph : placed)
        if (!glyph.layers->rim.isNull()) painter.drawImage(glyph.at, glyph.layers->rim);
    for (const Placed &glyph : placed)
        if (!glyph.layers->body.isNull()) painter.drawImage(glyph.at, glyph.layers->body);
}

}  // namespace

std::optional<int> countdownSeconds(const QString &countdown) {
    const QStringList parts = countdown.trimmed().split(QLatin1Char(':'));
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    int seconds = 0;
    for (const QString &part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        if (!ok || value < 0) return std::nullopt;
        seconds = seconds * 60 + value;
    }
    return seconds;
}

QString iconCountdownText(const QString &countdown) {
    const std::optional<int> seconds = countdownSeconds(countdown);
    if (!seconds) return countdown.trimmed().left(3);
    if (*seconds >= 100 * 3600) return QString::number(*seconds / 86400) + QLatin1Char('d');
    if (*seconds >= 3600) return QString::number(*seconds / 3600) + QLatin1Char('h');
    if (*seconds >= 60) return QString::number(*seconds / 60) + QLatin1Char('m');
    return QString::number(*seconds) + QLatin1Char('s');
}

QString toolTipCountdownText(const QString &countdown) {
    const std::optional<int> seconds = countdownSeconds(countdown);
    if (!seconds) return countdown.trimmed() + QStringLiteral(" left");
    if (*seconds >= 3600)
        return QStringLiteral("%1 h %2 min left").arg(*seconds / 3600).arg(*seconds / 60 % 60, 2, 10, QLatin1Char('0'));
    if (*seconds >= 60) return QStringLiteral("%1 min left").arg(*seconds / 60);
    return QStringLiteral("%1 s left").arg(*seconds);
}

QString labelCountdownText(const QString &countdown) {
    const std::optional<int> seconds = countdownSeconds(countdown);
    if (!seconds) return countdown.trimmed();
    if (*seconds >= 3600)
        return QStringLiteral("%1h %2m").arg(*seconds / 3600).arg(*seconds / 60 % 60, 2, 10, QLatin1Char('0'));
    if (*seconds >= 60) return QStringLiteral("%1m").arg(*seconds / 60);
    return countdown.trimmed();
}

QString labelGuideText(const QString &label) {
    QString guide = label;
    for (QChar &character : guide)
        if (character.isDigit()) character = QLatin1Char('0');
    return guide;
}

namespace {

const QString symbolicIconFolder = QStringLiteral("icons/hicolor/symbolic/apps/");

}  // namespace

QString symbolicIconThemePath(const QString &name) {
    if (name.isEmpty()) return {};
    // Looked up where panels look: the hicolor theme of every data folder.
    const QString suffix = symbolicIconFolder + name + QStringLiteral(".svg");
    const QString found = QStandardPaths::locate(QStandardPaths::GenericDataLocation, suffix);
    if (found.isEmpty()) return {};
    return found.chopped(suffix.size()) + QStringLiteral("icons");
}

QString symbolicIconName(const QString &symbol) {
    const QString name = symbol == QLatin1String("pill.fill") ? QStringLiteral("local.plenor.Nocturo-active-symbolic")
                                                              : QStringLiteral("local.plenor.Nocturo-symbolic");
    return symbolicIconThemePath(name).isEmpty() ? QString() : name;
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

namespace {

// The drawn picture at each size it was drawn at, under a theme name where there is one:
// QIcon::name() is what a StatusNotifierItem sends as IconName, and the pixmaps are what it sends
// as IconPixmap and what an XEmbed tray shows. A drawn size is handed out as it is; Qt's own
// engine would put a copy into its pixmap cache each time, whose flush timer then wakes the
// program every 30 seconds until the copy is gone.
class DrawnPictureEngine final : public QIconEngine {
public:
    DrawnPictureEngine(std::map<int, QPixmap> drawn, QString name) : m_drawn(std::move(drawn)), m_name(std::move(name)) {}
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode, QIcon::State) override {
        painter->drawPixmap(rect, nearest(rect.size()));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode, QIcon::State) override {
        const QPixmap &picture = nearest(size);
        if (picture.size() == size) return picture;
        return picture.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal) override {
        return pixmap(size, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override {
        const int side = qMin(size.width(), size.height());
        return QSize(side, side);
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (const auto &[side, picture] : m_drawn) sizes.append(picture.size());
        return sizes;
    }
    QString iconName() override { return m_name; }
    bool isNull() override { return m_drawn.empty(); }
    QString key() const override { return QStringLiteral("nocturo-drawn"); }
    QIconEngine *clone() const override { return new DrawnPictureEngine(m_drawn, m_name); }

private:
    // The smallest drawn size that covers `size`, else the largest.
    const QPixmap &nearest(const QSize &size) const {
        const int side = qMax(size.width(), size.height());
        const auto found = m_drawn.lower_bound(side);
        return found != m_drawn.end() ? found->second : m_drawn.rbegin()->second;
    }

    std::map<int, QPixmap> m_drawn;
    QString m_name;
};

}  // namespace

QIcon statusIcon(const QString &symbol, const std::optional<QString> &countdown) {
    std::map<int, QPixmap> drawn;
    for (const int size : {16, 22, 24, 32, 48, 64})
        drawn.emplace(size, QPixmap::fromImage(statusIconImage(symbol, countdown, size)));
    // A countdown exists only in the drawn picture: a theme name would make such panels show the
    // bare symbol instead.
    const bool counting = countdown && !countdown->trimmed().isEmpty();
    return QIcon(new DrawnPictureEngine(std::move(drawn), counting ? QString() : symbolicIconName(symbol)));
}

bool trayHostShowsLabel(const QString &currentDesktops) {
    return trayHostOpensMenuOnClick(currentDesktops);
}

bool trayHostShowsLabel() {
    return trayHostOpensMenuOnClick();
}

bool trayHostOpensMenuOnClick(const QString &currentDesktops) {
    const QStringList desktops = currentDesktops.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return std::any_of(desktops.begin(), desktops.end(),
                       [](const QString &desktop) { return desktop.compare(QLatin1String("GNOME"), Qt::CaseInsensitive) == 0; });
}

bool trayHostOpensMenuOnClick() {
    return trayHostOpensMenuOnClick(qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
}

}  // namespace nocturo
