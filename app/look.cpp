/*
 * Gives the application its look: Fusion style with a dark palette, the fonts shipped under
 * IMG_PATH()/fonts, and Rubik fonts sized in pixels. apply_dark_palette sets the style before the
 * palette because setting a style can reset it. load_fonts registers every .ttf and .otf file it
 * finds and makes Rubik the application font only when one of them supplied that family. rubik()
 * names the family either way, so Qt's font matching substitutes another font when it is absent.
 */
#include "app/look.h"

#include "app/settings.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

#include <spdlog/spdlog.h>

namespace vxh::app {

QFont rubik(int pixel_size) {
    QFont font(QStringLiteral("Rubik"));
    // Pixel size, not points, so text height does not follow the screen's DPI.
    font.setPixelSize(pixel_size);
    return font;
}

void apply_dark_palette(QApplication& app) {
    // The style first: setting a style can reset the palette.
    if (auto* fusion = QStyleFactory::create("Fusion")) {
        QApplication::setStyle(fusion);
    }

    // The button blue also serves as Highlight, so selections match buttons.
    const QColor window(0x24, 0x24, 0x24);
    const QColor base(0x1d, 0x1e, 0x1e);
    const QColor raised(0x2b, 0x2b, 0x2b);
    const QColor button(0x1f, 0x6a, 0xa5);
    const QColor text(0xff, 0xff, 0xff);
    const QColor muted(0x8a, 0x8a, 0x8a);

    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, raised);
    palette.setColor(QPalette::ToolTipBase, raised);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, muted);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor(Qt::red));
    palette.setColor(QPalette::Link, QColor(0x3b, 0x8e, 0xd0));
    palette.setColor(QPalette::Highlight, button);
    palette.setColor(QPalette::HighlightedText, text);
    // lighter(130) brightens the raised grey by 30%.
    palette.setColor(QPalette::Light, raised.lighter(130));
    palette.setColor(QPalette::Midlight, raised);
    palette.setColor(QPalette::Mid, window);
    palette.setColor(QPalette::Dark, base);
    palette.setColor(QPalette::Shadow, QColor(0x10, 0x10, 0x10));
    // Disabled text turns grey and disabled buttons lose their blue.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, muted);
    }
    palette.setColor(QPalette::Disabled, QPalette::Button, raised);
    app.setPalette(palette);
}

QStringList load_fonts() {
    const QDir folder(QString::fromStdString(IMG_PATH()) + QStringLiteral("/fonts"));
    // A missing folder yields an empty list, which lands in the warning below.
    const QStringList files = folder.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files);
    if (files.isEmpty()) {
        spdlog::warn("No font files in {}", folder.path().toStdString());
    }
    QStringList families;
    for (const QString& file : files) {
        const int id = QFontDatabase::addApplicationFont(folder.filePath(file));
        // addApplicationFont answers -1 for a file it cannot load.
        if (id < 0) {
            spdlog::warn("Cannot load the font {}", folder.filePath(file).toStdString());
            continue;
        }
        for (const QString& family : QFontDatabase::applicationFontFamilies(id)) {
            // Several files, such as regular and bold, can supply the same family; each family is
            // listed once.
            if (!families.contains(family)) {
                families.append(family);
            }
        }
    }
    // The whole application's font, so that what sets none (the message boxes) reads like the
    // windows; the toolkit's size stays.
    if (families.contains(QStringLiteral("Rubik"))) {
        // Starts from the current application font so that only the family changes and its size is
        // kept.
        QFont font = QApplication::font();
        font.setFamily(QStringLiteral("Rubik"));
        QApplication::setFont(font);
    }
    return families;
}

} // namespace vxh::app
