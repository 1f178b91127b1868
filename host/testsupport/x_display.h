#pragma once

// Looking at an X display from outside, for the host's tests and the run command's picture of the
// window.

#include <cstdlib>
#include <cstring>

#include <QImage>
#include <QRect>
#include <QString>

#include <xcb/xcb.h>

namespace zuvo::test {

// A connection of our own to an X display, for what the command-line tools do not tell: whether a
// selection (the system tray's) has an owner, and the screen's pixels as they are shown.
class XConnection {
public:
    explicit XConnection(const QString& display)
        : m_c(xcb_connect(display.toLatin1().constData(), &m_screen)) {}
    ~XConnection() { xcb_disconnect(m_c); }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    bool ok() const { return xcb_connection_has_error(m_c) == 0; }
    xcb_screen_t* screen() const {
        auto it = xcb_setup_roots_iterator(xcb_get_setup(m_c));
        for (int i = 0; i < m_screen && it.rem; ++i)
            xcb_screen_next(&it);
        return it.data;
    }
    bool selectionOwned(const char* name) const {
        auto* atom =
            xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(std::strlen(name)), name), nullptr);
        if (!atom) return false;
        auto* owner = xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, atom->atom), nullptr);
        const bool owned = owner && owner->owner != XCB_NONE;
        std::free(owner);
        std::free(atom);
        return owned;
    }
    QImage grab(QRect box) const {
        xcb_screen_t* s = screen();
        if (box.isEmpty()) box = QRect(0, 0, s->width_in_pixels, s->height_in_pixels);
        auto* reply = xcb_get_image_reply(m_c,
                                          xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root,
                                                        int16_t(box.x()), int16_t(box.y()),
                                                        uint16_t(box.width()), uint16_t(box.height()), ~0u),
                                          nullptr);
        if (!reply) return {};
        QImage image;
        // A 24-bit screen gives 32 bits a pixel, blue first: Qt's RGB32 on this little-endian machine.
        if (xcb_get_image_data_length(reply) == box.width() * box.height() * 4)
            image = QImage(xcb_get_image_data(reply), box.width(), box.height(), QImage::Format_RGB32).copy();
        std::free(reply);
        return image;
    }

private:
    int m_screen = 0;
    xcb_connection_t* m_c;
};

} // namespace zuvo::test
