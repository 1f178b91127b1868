#include "zuvo/shells/phone/screen_scanner.h"

#include <cstdlib>
#include <mutex>

#include <QGuiApplication>

#include <xcb/xcb.h>

#include "zuvo/app/log.h"

namespace zuvo {

// A connection of the scanner's own to the X display, used by one reading at a time from the thread
// pool (the scanner starts the next one only when the last has come back).
class ScreenScanner::Display {
public:
    explicit Display(const QString& name)
        : m_c(xcb_connect(name.isEmpty() ? nullptr : name.toLocal8Bit().constData(), &m_screen)) {}
    ~Display() { xcb_disconnect(m_c); }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    bool ok() const { return xcb_connection_has_error(m_c) == 0; }

    // The whole screen as it is shown; a null picture when it cannot be read.
    QImage grab() const {
        std::lock_guard lock(m_mutex);
        if (!ok()) return {};
        auto it = xcb_setup_roots_iterator(xcb_get_setup(m_c));
        for (int i = 0; i < m_screen && it.rem; ++i)
            xcb_screen_next(&it);
        const xcb_screen_t* screen = it.data;
        if (!screen) return {};
        const int width = screen->width_in_pixels;
        const int height = screen->height_in_pixels;
        auto* reply = xcb_get_image_reply(m_c,
                                          xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                                        uint16_t(width), uint16_t(height), ~0u),
                                          nullptr);
        if (!reply) return {};
        QImage image;
        // A 24- or 32-bit screen gives 32 bits a pixel, blue first: Qt's RGB32 on a little-endian machine.
        if (xcb_get_image_data_length(reply) == width * height * 4)
            image = QImage(xcb_get_image_data(reply), width, height, QImage::Format_RGB32).copy();
        std::free(reply);
        return image;
    }

private:
    int m_screen = 0;
    xcb_connection_t* m_c;
    mutable std::mutex m_mutex;
};

ScreenScanner::ScreenScanner(std::optional<QString> display) : m_display(std::move(display)) {
    m_timer.setInterval(kInterval);
    connect(&m_timer, &QTimer::timeout, this, &ScreenScanner::look);
}

ScreenScanner::~ScreenScanner() {
    m_timer.stop();
}

bool ScreenScanner::begin() {
    QString name;
    if (m_display) {
        name = *m_display;
    } else {
        // The program's own display; offscreen or on Wayland there is no screen to read.
        if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
        name = qEnvironmentVariable("DISPLAY");
    }
    if (!m_connection) {
        auto connection = std::make_shared<Display>(name);
        if (!connection->ok()) {
            qCWarning(lcApp).noquote() << "the screen cannot be read:" << name;
            return false;
        }
        m_connection = std::move(connection);
    }
    m_timer.start();
    look();
    return true;
}

void ScreenScanner::end() {
    m_timer.stop();
}

void ScreenScanner::look() {
    auto connection = m_connection;
    readOffLoop([connection] { return connection->grab(); });
}

} // namespace zuvo
