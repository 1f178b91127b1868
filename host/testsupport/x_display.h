#pragma once

// Looking at an X display from outside: a picture of a rectangle as it is on screen (what tests look at
// when they check that something changed its pixels, and what the run command saves of the window),
// and whether a system tray runs on it.

#include <cstdlib>
#include <cstring>
#include <optional>

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QString>

#include <xcb/xcb.h>

namespace zuvo::test {

// The pixels of `area` (root coordinates) of the X display `display`; none when the display cannot be
// reached or the area lies outside the screen.
inline std::optional<QImage> grabScreen(const QString& display, const QRect& area) {
    xcb_connection_t* connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) xcb_disconnect(connection);
        return std::nullopt;
    }
    std::optional<QImage> result;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (screen && !area.isEmpty()) {
        auto cookie = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, int16_t(area.x()),
                                    int16_t(area.y()), uint16_t(area.width()), uint16_t(area.height()), ~0u);
        if (xcb_get_image_reply_t* reply = xcb_get_image_reply(connection, cookie, nullptr)) {
            const int length = xcb_get_image_data_length(reply);
            // The root of a 24-bit display: 32 bits a pixel, blue first.
            if (reply->depth >= 24 && length >= area.width() * area.height() * 4) {
                const QImage view(xcb_get_image_data(reply), area.width(), area.height(),
                                  length / area.height(), QImage::Format_RGB32);
                result = view.copy();
            }
            std::free(reply);
        }
    }
    xcb_disconnect(connection);
    return result;
}

// Holds a connection to an X display for as long as it lives. An X server resets itself when its last
// client leaves, and refuses connections meanwhile: a test that looks at the display with short
// connections of its own, before its programs have connected, holds one of these first.
class XConnectionHold {
public:
    explicit XConnectionHold(const QString& display)
        : m_connection(xcb_connect(display.toLocal8Bit().constData(), nullptr)) {}
    ~XConnectionHold() {
        if (m_connection) xcb_disconnect(m_connection);
    }
    XConnectionHold(const XConnectionHold&) = delete;
    XConnectionHold& operator=(const XConnectionHold&) = delete;
    bool ok() const { return m_connection && !xcb_connection_has_error(m_connection); }

private:
    xcb_connection_t* m_connection;
};

// Whether a system tray (an owner of the tray selection of the first screen) runs on `display`.
inline bool hasSystemTray(const QString& display) {
    xcb_connection_t* connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) xcb_disconnect(connection);
        return false;
    }
    bool owned = false;
    const char* name = "_NET_SYSTEM_TRAY_S0";
    auto atomCookie = xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name);
    if (xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, atomCookie, nullptr)) {
        auto ownerCookie = xcb_get_selection_owner(connection, atom->atom);
        if (auto* owner = xcb_get_selection_owner_reply(connection, ownerCookie, nullptr)) {
            owned = owner->owner != XCB_NONE;
            std::free(owner);
        }
        std::free(atom);
    }
    xcb_disconnect(connection);
    return owned;
}

} // namespace zuvo::test
