/*
 * Replaces a window's _MOTIF_WM_HINTS property over Qt's own xcb connection, so that its frame
 * offers move and close but no resizing. Built without xcb, the function is empty.
 */
#include "app/FixedFrame.h"

#include <QGuiApplication>
#include <QWidget>

#if KORATEL_HAS_XCB && QT_CONFIG(xcb)
#define KORATEL_WRITES_MOTIF_HINTS 1
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#endif

namespace koratel {

void setFixedFrameHints([[maybe_unused]] QWidget &window)
{
#ifdef KORATEL_WRITES_MOTIF_HINTS
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // On another platform plugin, such as Wayland, there is no X11 interface and nothing to write.
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t *connection = x11->connection();
    constexpr std::string_view name = "_MOTIF_WM_HINTS";
    // The 0 has the server make the atom if it does not exist yet. The reply is malloc'ed, hence
    // the free below.
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    if (!atom)
        return;
    // flags, functions, decorations, input mode, status: the layout window managers read.
    constexpr std::uint32_t hasFunctions = 1;
    constexpr std::uint32_t hasDecorations = 2;
    constexpr std::uint32_t move = 4;
    constexpr std::uint32_t close = 32;
    constexpr std::uint32_t border = 2;
    constexpr std::uint32_t title = 8;
    constexpr std::uint32_t menu = 16;
    // The first word says which of the others count: 3 for functions (36) and decorations (26).
    const std::array<std::uint32_t, 5> hints{hasFunctions | hasDecorations, move | close, border | title | menu, 0, 0};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.winId()), atom->atom,
                        atom->atom, 32, static_cast<std::uint32_t>(hints.size()), hints.data());
    std::free(atom);
    // xcb only buffers the request; this sends it now.
    xcb_flush(connection);
#endif
}

} // namespace koratel
