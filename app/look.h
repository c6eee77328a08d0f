#pragma once
// The launcher's dark appearance, shared by the program and the window tests.

#include <QFont>
#include <QStringList>

class QApplication;

namespace vxh::app {

// Fusion style with a dark palette: near-black windows, white text, blue buttons.
void apply_dark_palette(QApplication& app);

// The windows' font, "Rubik", at a size in pixels.
QFont rubik(int pixel_size);

// Adds the fonts shipped in img/fonts beside the program (the windows' Rubik) to the
// application's fonts and makes Rubik the application's font; answers the families added. A
// missing or unreadable font file is only logged: the toolkit then falls back to its default font.
QStringList load_fonts();

} // namespace vxh::app
