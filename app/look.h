#pragma once
// The launcher's dark appearance, shared by the program and the window tests.

class QApplication;

namespace vxh::app {

// Fusion style with a dark palette: near-black windows, white text, blue buttons.
void apply_dark_palette(QApplication& app);

} // namespace vxh::app
