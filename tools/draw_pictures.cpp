// Draws every picture the launcher loads (window icon, logo, lobby scenes, button and box icons) from
// shapes and gradients, so the pictures in img/ can be regenerated and reviewed like code.
//
//   draw_pictures [--out <folder that receives img/ and img/icon/>]
//
// Output is deterministic: the same build writes the same files.

#include <CLI/CLI.hpp>
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRadialGradient>
#include <QtMath>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Icons are drawn on a 100x100 design grid and rendered large; the window scales them down.
constexpr int ICON_PX = 128;
// Default colour for stroke() pens and for light icon fills.
const QColor STROKE(0xF2, 0xF2, 0xF2);
// Used for the lobby banner and, lightened, for the emblem's gem.
const QColor ACCENT(0x7C, 0x5C, 0xFF);

// Small fixed generator so the star fields come out the same on every platform.
struct Lcg {
    // The seed; every next() call advances it.
    std::uint32_t state;
    double next() {
        // 32-bit linear congruential step; unsigned arithmetic wraps modulo 2^32 identically
        // everywhere, so the sequence does not depend on the platform.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 give a value in [0, 1); the largest is (2^24 - 1) /
        // 2^24.
        return static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
    }
};

// Premultiplied ARGB filled with transparency, so unpainted pixels stay see-through.
QImage blank(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    return img;
}

void save_png(const QImage& img, const fs::path& file) {
    // Converted to plain ARGB32 before saving. A failed save throws, and main reports it and
    // returns 1.
    if (!img.convertToFormat(QImage::Format_ARGB32).save(QString::fromStdString(file.string()), "PNG"))
        throw std::runtime_error("cannot write " + file.string());
    std::printf("wrote %s (%dx%d)\n", file.string().c_str(), img.width(), img.height());
}

// Renders an icon drawn on the 100x100 grid into a transparent square of `px` pixels.
QImage icon(int px, const std::function<void(QPainter&)>& draw) {
    // Scaling by px/100 maps the design grid onto the image: at 128 px the factor is 1.28, so the
    // grid centre 50 lands on pixel 64.
    QImage img = blank(px, px);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(px / 100.0, px / 100.0);
    draw(p);
    // Painting ends before the image is returned, so every stroke is in the pixels.
    p.end();
    return img;
}

// Round caps and joins soften line ends and corners at every size.
QPen stroke(double width, const QColor& color = STROKE) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// --- icons -----------------------------------------------------------------------------------------

void draw_info(QPainter& p) {
    // A ring of radius 42, a dot above and a thick bar below form the information sign.
    p.setPen(stroke(7));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(50, 50), 42, 42);
    p.setPen(Qt::NoPen);
    p.setBrush(STROKE);
    p.drawEllipse(QPointF(50, 29), 6, 6);
    p.setPen(stroke(10));
    p.drawLine(QPointF(50, 45), QPointF(50, 74));
}

// Outer circle, a narrow ellipse as a meridian, both axes and two curved parallels make a globe.
void draw_web(QPainter& p) {
    p.setPen(stroke(6));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(50, 50), 42, 42);
    p.drawEllipse(QPointF(50, 50), 18, 42);
    p.drawLine(QPointF(50, 8), QPointF(50, 92));
    p.drawLine(QPointF(8, 50), QPointF(92, 50));
    QPainterPath upper, lower;
    upper.moveTo(16, 28);
    upper.quadTo(50, 38, 84, 28);
    lower.moveTo(16, 72);
    lower.quadTo(50, 62, 84, 72);
    p.drawPath(upper);
    p.drawPath(lower);
}

// A plain speech bubble with three dots: the community chat button.
void draw_chat(QPainter& p) {
    // Bubble and tail are united into one path, so the fill shows no seam where they overlap.
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(8, 14, 84, 58), 20, 20);
    QPainterPath tail;
    tail.moveTo(28, 66);
    tail.lineTo(22, 90);
    tail.lineTo(48, 70);
    tail.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(STROKE);
    p.drawPath(bubble.united(tail));
    // The three dots are punched out visually in dark grey on the light bubble.
    p.setBrush(QColor(0x2B, 0x2B, 0x2B));
    for (double x : {32.0, 50.0, 68.0})
        p.drawEllipse(QPointF(x, 43), 6.5, 6.5);
}

void draw_play(QPainter& p) {
    // The gradient centre sits up and to the left of the disc, lighting it from the top left.
    QRadialGradient fill(QPointF(40, 35), 60);
    fill.setColorAt(0, QColor(0x9B, 0x82, 0xFF));
    fill.setColorAt(1, QColor(0x5A, 0x3C, 0xE0));
    p.setPen(stroke(4));
    p.setBrush(fill);
    p.drawEllipse(QPointF(50, 50), 44, 44);
    QPainterPath tri;
    tri.moveTo(40, 30);
    tri.lineTo(72, 50);
    tri.lineTo(40, 70);
    tri.closeSubpath();
    p.setPen(stroke(5));
    p.setBrush(STROKE);
    p.drawPath(tri);
}

// The resume picture a paused download shows.
void draw_resume(QPainter& p) {
    // A filled triangle drawn with a wide round-joined pen, which rounds its corners.
    QPainterPath tri;
    tri.moveTo(24, 14);
    tri.lineTo(84, 50);
    tri.lineTo(24, 86);
    tri.closeSubpath();
    p.setPen(stroke(8));
    p.setBrush(STROKE);
    p.drawPath(tri);
}

// Shaft, chevron head and an open tray, all with the same 10-unit pen.
void draw_download(QPainter& p) {
    p.setPen(stroke(10));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(50, 10), QPointF(50, 62));
    QPainterPath head;
    head.moveTo(28, 42);
    head.lineTo(50, 64);
    head.lineTo(72, 42);
    p.drawPath(head);
    QPainterPath tray;
    tray.moveTo(12, 66);
    tray.lineTo(12, 88);
    tray.lineTo(88, 88);
    tray.lineTo(88, 66);
    p.drawPath(tray);
}

void draw_update(QPainter& p) {
    p.setPen(stroke(9));
    p.setBrush(Qt::NoBrush);
    const QRectF ring(16, 16, 68, 68);
    // drawArc takes sixteenths of a degree. The two arcs cover 20–160° and 200–340°, leaving gaps
    // at 0° and 180°.
    p.drawArc(ring, 20 * 16, 140 * 16);
    p.drawArc(ring, 200 * 16, 140 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(STROKE);
    // Arrow heads at the leading end of each arc.
    auto head = [&](double angle_deg, double dir) {
        // Places the tip on the ring's centre line (radius 34 of the 68-wide ring), with y flipped
        // because screen y grows downwards. For example, at 160° the tip is at about (18.0, 38.4).
        // The triangle's base spans 13 units to each side across the ring, and its point lies 16
        // units along the tangent, whose sign is set by dir.
        const double a = qDegreesToRadians(angle_deg);
        const QPointF tip(50 + 34 * std::cos(a), 50 - 34 * std::sin(a));
        const QPointF tangent(-std::sin(a) * dir, -std::cos(a) * dir);
        const QPointF normal(std::cos(a), -std::sin(a));
        QPainterPath path;
        path.moveTo(tip + tangent * 16);
        path.lineTo(tip + normal * 13);
        path.lineTo(tip - normal * 13);
        path.closeSubpath();
        p.drawPath(path);
    };
    // Heads go at 160° and 340°, the ends of the two arcs.
    head(160, -1);
    head(340, -1);
}

void draw_folder(QPainter& p) {
    // Outline with a raised tab; the line at y 44 marks the front flap.
    QPainterPath folder;
    folder.moveTo(10, 24);
    folder.lineTo(38, 24);
    folder.lineTo(46, 33);
    folder.lineTo(90, 33);
    folder.lineTo(90, 82);
    folder.lineTo(10, 82);
    folder.closeSubpath();
    p.setPen(stroke(7));
    p.setBrush(Qt::NoBrush);
    p.drawPath(folder);
    p.drawLine(QPointF(10, 44), QPointF(90, 44));
}

void draw_delete(QPainter& p) {
    p.setPen(stroke(7));
    p.setBrush(Qt::NoBrush);
    // Lid line, then the handle as three segments above it.
    p.drawLine(QPointF(14, 24), QPointF(86, 24));
    p.drawLine(QPointF(38, 24), QPointF(40, 12));
    p.drawLine(QPointF(40, 12), QPointF(60, 12));
    p.drawLine(QPointF(60, 12), QPointF(62, 24));
    // An open tapered can with three ribs.
    QPainterPath can;
    can.moveTo(22, 30);
    can.lineTo(27, 90);
    can.lineTo(73, 90);
    can.lineTo(78, 30);
    p.drawPath(can);
    for (double x : {40.0, 50.0, 60.0})
        p.drawLine(QPointF(x, 42), QPointF(x, 78));
}

void draw_pause(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(STROKE);
    // Two filled rounded bars, 22 units wide, with a 20-unit gap between them.
    p.drawRoundedRect(QRectF(18, 10, 22, 80), 6, 6);
    p.drawRoundedRect(QRectF(60, 10, 22, 80), 6, 6);
}

void draw_close(QPainter& p) {
    // A 14-unit round-capped pen makes a bold cross.
    p.setPen(stroke(14));
    p.drawLine(QPointF(16, 16), QPointF(84, 84));
    p.drawLine(QPointF(84, 16), QPointF(16, 84));
}

// Message-box pictures carry their own colour so they read on light and dark boxes alike.
void draw_warning(QPainter& p) {
    QPainterPath tri;
    tri.moveTo(50, 8);
    tri.lineTo(95, 88);
    tri.lineTo(5, 88);
    tri.closeSubpath();
    // The gradient runs from the apex (y 8) to the base (y 88) of the triangle.
    QLinearGradient fill(0, 8, 0, 88);
    fill.setColorAt(0, QColor(0xFF, 0xD1, 0x4A));
    fill.setColorAt(1, QColor(0xF2, 0x9B, 0x1D));
    QPen edge = stroke(6, QColor(0xF2, 0x9B, 0x1D));
    p.setPen(edge);
    p.setBrush(fill);
    p.drawPath(tri);
    // Exclamation bar and dot in a dark brown that contrasts with the yellow fill.
    p.setPen(stroke(10, QColor(0x2A, 0x20, 0x10)));
    p.drawLine(QPointF(50, 34), QPointF(50, 60));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2A, 0x20, 0x10));
    p.drawEllipse(QPointF(50, 75), 6, 6);
}

void draw_info_pop(QPainter& p) {
    // Blue disc with a white "i", independent of the box's own colours.
    QLinearGradient fill(0, 6, 0, 94);
    fill.setColorAt(0, QColor(0x5A, 0xA9, 0xFF));
    fill.setColorAt(1, QColor(0x1F, 0x6F, 0xD6));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QPointF(50, 50), 44, 44);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(50, 28), 7, 7);
    p.setPen(stroke(12, Qt::white));
    p.drawLine(QPointF(50, 46), QPointF(50, 74));
}

// --- logo ------------------------------------------------------------------------------------------

// The emblem: a faceted shield holding a "V" cut like a hollow between two peaks.
void draw_emblem(QPainter& p, bool with_plate) {
    // Shield outline: a top point, flared shoulders, and curved sides meeting at the bottom point.
    QPainterPath shield;
    shield.moveTo(50, 4);
    shield.lineTo(90, 18);
    shield.lineTo(86, 58);
    shield.quadTo(78, 82, 50, 96);
    shield.quadTo(22, 82, 14, 58);
    shield.lineTo(10, 18);
    shield.closeSubpath();
    // The window icon gets a filled plate; the large PNG logo is drawn without one to keep a
    // transparent inside.
    if (with_plate) {
        QLinearGradient plate(0, 4, 0, 96);
        plate.setColorAt(0, QColor(0x3B, 0x2A, 0x7A));
        plate.setColorAt(1, QColor(0x14, 0x10, 0x2C));
        p.setPen(Qt::NoPen);
        p.setBrush(plate);
        p.drawPath(shield);
    }
    p.setPen(stroke(5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shield);

    // The V is one polygon: arms from 24–39 and 61–76 at the top, a notch down to (50, 60), and a
    // base 44–56 wide at y 80.
    QPainterPath v;
    v.moveTo(24, 26);
    v.lineTo(39, 26);
    v.lineTo(50, 60);
    v.lineTo(61, 26);
    v.lineTo(76, 26);
    v.lineTo(56, 80);
    v.lineTo(44, 80);
    v.closeSubpath();
    QLinearGradient glow(0, 26, 0, 80);
    glow.setColorAt(0, QColor(0xFF, 0xFF, 0xFF));
    glow.setColorAt(1, QColor(0xB9, 0xA8, 0xFF));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawPath(v);
    // A small gem above the point of the V.
    QPainterPath gem;
    // A diamond centred at (50, 38), 10 units wide and 16 tall, sitting in the V's notch.
    gem.moveTo(50, 30);
    gem.lineTo(55, 38);
    gem.lineTo(50, 46);
    gem.lineTo(45, 38);
    gem.closeSubpath();
    p.setBrush(ACCENT.lighter(130));
    p.drawPath(gem);
}

// Writes a Windows icon file holding one 32-bit image per size (BMP entries, PNG for 256).
void save_ico(const std::vector<QImage>& images, const fs::path& file) {
    // Writes v little-endian, low byte first.
    auto put16 = [](QByteArray& b, std::uint16_t v) {
        b.append(static_cast<char>(v & 0xFF));
        b.append(static_cast<char>(v >> 8));
    };
    // Low half first, so the whole 32-bit value is little-endian.
    auto put32 = [&](QByteArray& b, std::uint32_t v) {
        put16(b, static_cast<std::uint16_t>(v & 0xFFFF));
        put16(b, static_cast<std::uint16_t>(v >> 16));
    };
    std::vector<QByteArray> blobs;
    for (const QImage& src : images) {
        // ARGB32 makes each scan line an array of 32-bit QRgb values.
        const QImage img = src.convertToFormat(QImage::Format_ARGB32);
        QByteArray blob;
        // Sizes of 256 and above are embedded as PNG; smaller ones get a bitmap header, pixels and
        // mask.
        if (img.width() >= 256) {
            QBuffer buf(&blob);
            buf.open(QIODevice::WriteOnly);
            img.save(&buf, "PNG");
        } else {
            const int w = img.width(), h = img.height();
            // The mask has 1 bit per pixel, with rows padded to 4 bytes: 16 px gives 4 bytes, 48
            // px gives 8.
            const int mask_stride = ((w + 31) / 32) * 4;
            // A 40-byte header in this field order: size, width, height, planes, bit count,
            // compression (0), image size, then four zero fields.
            put32(blob, 40);
            put32(blob, static_cast<std::uint32_t>(w));
            put32(blob, static_cast<std::uint32_t>(h * 2)); // colour rows + mask rows
            put16(blob, 1);
            put16(blob, 32);
            put32(blob, 0);
            // Image size counts colour plus mask bytes; for 16x16 that is 1024 + 64 = 1088.
            put32(blob, static_cast<std::uint32_t>(w * h * 4 + mask_stride * h));
            put32(blob, 0);
            put32(blob, 0);
            put32(blob, 0);
            put32(blob, 0);
            // Rows are written bottom-up. A QRgb 0xAARRGGBB written little-endian gives the bytes
            // B, G, R, A.
            for (int y = h - 1; y >= 0; --y) { // bottom-up BGRA
                const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
                for (int x = 0; x < w; ++x)
                    put32(blob, row[x]);
            }
            blob.append(QByteArray(mask_stride * h, '\0')); // alpha decides; the mask stays empty
        }
        blobs.push_back(blob);
    }
    QByteArray out;
    // File header: reserved 0, type 1, then the number of images.
    put16(out, 0);
    put16(out, 1);
    put16(out, static_cast<std::uint16_t>(images.size()));
    // Image data starts after the 6-byte header and a 16-byte entry per image; 7 sizes put the
    // first at 118.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int w = images[i].width();
        // Width and height bytes of 0 stand for 256. The height reuses the width because icon()
        // only draws squares.
        out.append(static_cast<char>(w >= 256 ? 0 : w));
        out.append(static_cast<char>(w >= 256 ? 0 : w));
        // Colour count and reserved byte are both 0.
        out.append('\0');
        out.append('\0');
        put16(out, 1);
        put16(out, 32);
        put32(out, static_cast<std::uint32_t>(blobs[i].size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(blobs[i].size());
    }
    for (const QByteArray& b : blobs)
        out.append(b);
    std::ofstream f(file, std::ios::binary);
    f.write(out.constData(), out.size());
    // The stream state also reflects a failed open, so one check covers both.
    if (!f)
        throw std::runtime_error("cannot write " + file.string());
    std::printf("wrote %s (%zu sizes)\n", file.string().c_str(), images.size());
}

// --- lobby scenes ----------------------------------------------------------------------------------

constexpr int SCENE_W = 600;
constexpr int SCENE_H = 360;

// Each star takes four draws in a fixed order: x, y, radius 0.6–2.0 and alpha 90–249. Changing
// that order moves every later star.
void stars(QPainter& p, std::uint32_t seed, int count, double max_y) {
    Lcg rng{seed};
    p.setPen(Qt::NoPen);
    for (int i = 0; i < count; ++i) {
        const double x = rng.next() * SCENE_W;
        const double y = rng.next() * max_y;
        const double r = 0.6 + rng.next() * 1.4;
        p.setBrush(QColor(255, 255, 255, 90 + static_cast<int>(rng.next() * 160)));
        p.drawEllipse(QPointF(x, y), r, r);
    }
}

// A jagged ridge across the scene at `base` height, filled to the bottom.
QPainterPath ridge(std::uint32_t seed, double base, double amplitude, int peaks) {
    // Each peak spans one step. Its middle rises 40–100% of the amplitude above base, and its end
    // dips at most 20%. For example, seed 11 with 5 peaks gives steps of 120, with tops between y
    // 140 and 206 for base 250 and amplitude 110.
    Lcg rng{seed};
    QPainterPath path;
    path.moveTo(0, SCENE_H);
    path.lineTo(0, base);
    const double step = static_cast<double>(SCENE_W) / peaks;
    for (int i = 0; i < peaks; ++i) {
        const double x = step * i;
        path.lineTo(x + step * 0.5, base - amplitude * (0.4 + 0.6 * rng.next()));
        path.lineTo(x + step, base - amplitude * 0.2 * rng.next());
    }
    path.lineTo(SCENE_W, SCENE_H);
    path.closeSubpath();
    return path;
}

// Rounds the scene's corners so it sits softly on the dark window.
QImage rounded(const QImage& scene) {
    // The scene is clipped to corners of radius 18. With clipping off, a 2 px faint white outline
    // is then drawn along the same path.
    QImage out = blank(scene.width(), scene.height());
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, scene.width(), scene.height()), 18, 18);
    p.setClipPath(clip);
    p.drawImage(0, 0, scene);
    p.setClipping(false);
    p.setPen(QPen(QColor(255, 255, 255, 60), 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(clip);
    return out;
}

// The lobby: a moonlit citadel on a cliff above a valley.
QImage draw_lobby() {
    // Painted back to front: sky, stars, moon, two ridges, cliff and citadel, then mist.
    QImage img = blank(SCENE_W, SCENE_H);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, 0, SCENE_H);
    sky.setColorAt(0, QColor(0x0E, 0x0B, 0x2A));
    sky.setColorAt(0.55, QColor(0x3A, 0x24, 0x6B));
    sky.setColorAt(1, QColor(0xD9, 0x6A, 0x5B));
    p.fillRect(img.rect(), sky);
    // Stars only in the upper 200 px, above the ridges.
    stars(p, 7, 140, 200);

    QRadialGradient halo(QPointF(450, 90), 90);
    halo.setColorAt(0, QColor(255, 240, 210, 140));
    halo.setColorAt(1, QColor(255, 240, 210, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(QPointF(450, 90), 90, 90);
    p.setBrush(QColor(0xFF, 0xF4, 0xDC));
    p.drawEllipse(QPointF(450, 90), 34, 34);

    p.setBrush(QColor(0x4B, 0x2F, 0x6E));
    // The farther ridge is lighter and taller; the nearer one is darker and lower.
    p.drawPath(ridge(11, 250, 110, 5));
    p.setBrush(QColor(0x2C, 0x1B, 0x47));
    p.drawPath(ridge(23, 290, 80, 7));

    // The cliff and the citadel on it.
    const QColor dark(0x12, 0x0C, 0x22);
    p.setBrush(dark);
    QPainterPath cliff;
    cliff.moveTo(60, SCENE_H);
    cliff.lineTo(90, 230);
    cliff.lineTo(150, 215);
    cliff.lineTo(300, 215);
    cliff.lineTo(330, 240);
    cliff.lineTo(360, SCENE_H);
    cliff.closeSubpath();
    p.drawPath(cliff);
    p.drawRect(QRectF(120, 150, 190, 70)); // curtain wall
    p.drawRect(QRectF(150, 90, 40, 130));  // left tower
    p.drawRect(QRectF(240, 70, 46, 150));  // keep
    p.drawRect(QRectF(105, 125, 28, 95));  // outer tower
    // Zero-height rects carry just each tower's top edge and width. A roof rises 1.1 times the
    // width with 6 px of overhang, so the left tower's apex is at (170, 46).
    for (const QRectF& t : {QRectF(150, 90, 40, 0), QRectF(240, 70, 46, 0), QRectF(105, 125, 28, 0)}) {
        QPainterPath roof;
        roof.moveTo(t.left() - 6, t.top());
        roof.lineTo(t.center().x(), t.top() - t.width() * 1.1);
        roof.lineTo(t.right() + 6, t.top());
        roof.closeSubpath();
        p.drawPath(roof);
    }
    // Merlons every 14 px from 120 to 302, fourteen in all.
    for (int x = 120; x < 310; x += 14)
        p.drawRect(QRectF(x, 142, 8, 8)); // battlements
    // Lit windows.
    p.setBrush(QColor(0xFF, 0xC8, 0x5A));
    // Each point is the top-left corner of an 8x13 window.
    for (const QPointF& w : {QPointF(165, 110), QPointF(165, 140), QPointF(258, 95), QPointF(258, 125),
                             QPointF(258, 155), QPointF(114, 150), QPointF(200, 175), QPointF(222, 175)})
        p.drawRoundedRect(QRectF(w, QSizeF(8, 13)), 3, 3);
    // A banner on the keep.
    p.setPen(QPen(dark, 2));
    p.drawLine(QPointF(263, 20), QPointF(263, 45));
    p.setPen(Qt::NoPen);
    p.setBrush(ACCENT);
    QPainterPath flag;
    flag.moveTo(264, 21);
    flag.lineTo(290, 27);
    flag.lineTo(264, 34);
    flag.closeSubpath();
    p.drawPath(flag);

    // Mist in the valley.
    QLinearGradient mist(0, 270, 0, SCENE_H);
    mist.setColorAt(0, QColor(255, 200, 220, 0));
    mist.setColorAt(1, QColor(255, 200, 220, 70));
    p.setBrush(mist);
    p.drawRect(QRectF(0, 270, SCENE_W, SCENE_H - 270));
    p.end();
    return rounded(img);
}

// The hollow: a cavern of glowing crystals around a stone archway.
QImage draw_hollow() {
    QImage img = blank(SCENE_W, SCENE_H);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient deep(0, 0, 0, SCENE_H);
    deep.setColorAt(0, QColor(0x05, 0x1A, 0x24));
    deep.setColorAt(1, QColor(0x0B, 0x3B, 0x3F));
    p.fillRect(img.rect(), deep);

    // Light through the archway.
    QRadialGradient portal(QPointF(300, 200), 130);
    portal.setColorAt(0, QColor(0xB8, 0xFF, 0xF0, 230));
    portal.setColorAt(0.5, QColor(0x3C, 0xD6, 0xC0, 120));
    portal.setColorAt(1, QColor(0x3C, 0xD6, 0xC0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(portal);
    p.drawEllipse(QPointF(300, 200), 130, 130);

    // Cave ceiling and floor.
    const QColor rock(0x06, 0x10, 0x16);
    p.setBrush(rock);
    QPainterPath ceiling;
    ceiling.moveTo(0, 0);
    ceiling.lineTo(SCENE_W, 0);
    // Walks right to left in 30 px steps with seed 5; each x divisible by 90 hangs 40 px lower.
    Lcg rng{5};
    for (int x = SCENE_W; x >= 0; x -= 30)
        ceiling.lineTo(x, 20 + rng.next() * 55 + (x % 90 == 0 ? 40 : 0));
    ceiling.closeSubpath();
    p.drawPath(ceiling);
    QPainterPath floor;
    floor.moveTo(0, SCENE_H);
    floor.lineTo(0, 300);
    floor.cubicTo(150, 280, 220, 320, 300, 305);
    floor.cubicTo(380, 290, 470, 320, SCENE_W, 295);
    floor.lineTo(SCENE_W, SCENE_H);
    floor.closeSubpath();
    p.drawPath(floor);

    // The archway.
    QPainterPath arch;
    arch.moveTo(215, 305);
    arch.lineTo(215, 170);
    // QPainterPath arcs take whole degrees. The outer arc sweeps over the top from left to right,
    // and the inner arc returns, leaving a stone band.
    arch.arcTo(QRectF(215, 85, 170, 170), 180, -180);
    arch.lineTo(385, 305);
    arch.lineTo(360, 305);
    arch.lineTo(360, 170);
    arch.arcTo(QRectF(240, 110, 120, 120), 0, 180);
    arch.lineTo(240, 305);
    arch.closeSubpath();
    p.setBrush(QColor(0x1A, 0x2A, 0x33));
    p.drawPath(arch);
    p.setPen(QPen(QColor(0x6F, 0xF5, 0xE0, 160), 2));
    p.setBrush(Qt::NoBrush);
    // drawArc takes sixteenths of a degree, so 180 * 16 traces the inner rim's upper half.
    p.drawArc(QRectF(240, 110, 120, 120), 0, 180 * 16);

    // Crystal clusters.
    auto crystal = [&](double x, double base, double h, double lean, const QColor& c) {
        QPainterPath s;
        s.moveTo(x - h * 0.16, base);
        s.lineTo(x - h * 0.12 + lean, base - h * 0.8);
        s.lineTo(x + lean, base - h);
        s.lineTo(x + h * 0.12 + lean, base - h * 0.8);
        s.lineTo(x + h * 0.16, base);
        s.closeSubpath();
        QLinearGradient g(0, base - h, 0, base);
        g.setColorAt(0, c.lighter(160));
        g.setColorAt(1, c.darker(150));
        p.setPen(QPen(c.lighter(180), 1.5));
        p.setBrush(g);
        p.drawPath(s);
    };
    const QColor teal(0x2C, 0xC9, 0xB0), violet(0x8E, 0x6B, 0xFF);
    crystal(70, 315, 90, -10, teal);
    crystal(100, 318, 60, 8, violet);
    crystal(45, 320, 50, -6, violet);
    crystal(520, 305, 100, 12, violet);
    crystal(555, 310, 65, -4, teal);
    crystal(490, 312, 45, -8, teal);
    // h = -45 at base 75 puts the tip at y 120, below the ceiling.
    crystal(300, 75, -45, 0, teal); // hanging from the ceiling

    // Floating motes.
    Lcg motes{19};
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 60; ++i) {
        const double x = motes.next() * SCENE_W, y = 80 + motes.next() * 220, r = 1 + motes.next() * 2.5;
        p.setBrush(QColor(0xB8, 0xFF, 0xF0, 60 + static_cast<int>(motes.next() * 150)));
        p.drawEllipse(QPointF(x, y), r, r);
    }
    p.end();
    return rounded(img);
}

} // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Draws the launcher's pictures into <out>/img and <out>/img/icon."};
    std::string out = ".";
    cli.add_option("--out", out, "folder that receives img/");
    CLI11_PARSE(cli, argc, argv);

    try {
        const fs::path img = fs::path(out) / "img";
        const fs::path icons = img / "icon";
        // Creates img and img/icon together.
        fs::create_directories(icons);

        std::vector<QImage> ico_sizes;
        // Seven sizes of the plated emblem; save_ico stores the 256 one as PNG.
        for (int px : {16, 24, 32, 48, 64, 128, 256})
            ico_sizes.push_back(icon(px, [](QPainter& p) { draw_emblem(p, true); }));
        save_ico(ico_sizes, img / "logo.ico");
        // The 400 px logo is drawn without the plate.
        save_png(icon(400, [](QPainter& p) { draw_emblem(p, false); }), img / "logo-wbg-wl.png");
        save_png(draw_lobby(), img / "ImageVXH2.png");
        save_png(draw_hollow(), img / "ImageVXH3.png");

        // Pairs each output file name with the function that draws it.
        const std::vector<std::pair<const char*, void (*)(QPainter&)>> icon_files = {
            {"info_icon.png", draw_info},     {"web_icon.png", draw_web},       {"discord-logo-4-1.png", draw_chat},
            {"play_icon.png", draw_play},     {"play-icon2.png", draw_resume},  {"download_icon.png", draw_download},
            {"update_icon.png", draw_update}, {"folder_icon.png", draw_folder}, {"delete_icon.png", draw_delete},
            {"pause-icon.png", draw_pause},   {"close-icon.png", draw_close},   {"warring.png", draw_warning},
            {"info_pop.png", draw_info_pop},
        };
        for (const auto& [name, draw] : icon_files)
            save_png(icon(ICON_PX, draw), icons / name);
    } catch (const std::exception& e) {
        // Any failed write ends the run with status 1.
        std::fprintf(stderr, "draw_pictures: %s\n", e.what());
        return 1;
    }
    return 0;
}
