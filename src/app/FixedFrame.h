#pragma once

class QWidget;

namespace koratel {

// A fixed single frame with the close box only. Qt's window flags say so on every platform; on X
// Qt also marks the frame as one that may be resized, so this writes the Motif hints over with the
// functions of a fixed frame (move and close) and its decorations (border, title, system menu).
// window must have its native window already; elsewhere than on X this does nothing.
void setFixedFrameHints(QWidget &window);

} // namespace koratel
