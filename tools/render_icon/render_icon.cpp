// render_icon: draws an SVG icon into square PNGs at build time, for the icon theme's fixed sizes.
//   render_icon IN.svg OUT_FOLDER SIZE...   writes OUT_FOLDER/<SIZE>x<SIZE>/apps/<name of IN>.png
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

// Loads the SVG once and draws it afresh for each size, so small icons are not scaled down from
// larger ones. Sizes are handled in order, and a failure leaves the PNGs already written.
int main(int argc, char **argv) {
    if (argc < 4) {
        std::fputs("usage: render_icon IN.svg OUT_FOLDER SIZE...\n", stderr);
        return 64;
    }
    // Must come before QGuiApplication, which picks its platform plugin while being constructed;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "render_icon: %s is not a readable SVG image\n", argv[1]);
        return 1;
    }
    // Drops only the last suffix, so a.b.svg becomes a.b.
    const QString name = QFileInfo(QString::fromLocal8Bit(argv[1])).completeBaseName();
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        // atoi gives 0 for text without a leading number, so "abc" ends here too.
        if (size <= 0) return 64;
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds uninitialised pixels.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[2])).arg(size);
        if (!QDir().mkpath(folder) || !image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"))) {
            std::fprintf(stderr, "render_icon: cannot write into %s\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}
