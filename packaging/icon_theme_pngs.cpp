// Splits the program's window icon into one PNG per size for the desktop's hicolor icon theme, so
// the menu, the dock and the window show the same picture at every size the icon holds.
//
//   icon_theme_pngs <icon file> <theme folder> <icon name>
//
// writes <theme folder>/<n>x<n>/apps/<icon name>.png for each square size n in the icon file.

#include <QImage>
#include <QImageReader>
#include <QString>

#include <cstdio>
#include <filesystem>
#include <set>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: icon_theme_pngs <icon file> <theme folder> <icon name>\n");
        return 2;
    }
    namespace fs = std::filesystem;
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    const int count = reader.imageCount();
    if (count <= 0) {
        std::fprintf(stderr, "icon_theme_pngs: cannot read %s: %s\n", argv[1],
                     reader.errorString().toLocal8Bit().constData());
        return 1;
    }
    std::set<int> written;
    for (int i = 0; i < count; ++i) {
        if (!reader.jumpToImage(i)) {
            std::fprintf(stderr, "icon_theme_pngs: no image %d in %s\n", i, argv[1]);
            return 1;
        }
        const QImage image = reader.read();
        if (image.isNull()) {
            std::fprintf(stderr, "icon_theme_pngs: image %d of %s: %s\n", i, argv[1],
                         reader.errorString().toLocal8Bit().constData());
            return 1;
        }
        const int n = image.width();
        // The theme files icons by square size; one picture per size is enough.
        if (image.height() != n || !written.insert(n).second) {
            continue;
        }
        const fs::path folder = fs::path(argv[2]) / (std::to_string(n) + "x" + std::to_string(n)) / "apps";
        fs::create_directories(folder);
        const fs::path file = folder / (std::string(argv[3]) + ".png");
        if (!image.save(QString::fromStdString(file.string()), "PNG")) {
            std::fprintf(stderr, "icon_theme_pngs: cannot write %s\n", file.c_str());
            return 1;
        }
    }
    return 0;
}
