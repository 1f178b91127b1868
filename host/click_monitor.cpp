/*
 * Watches mouse buttons across the display on a separate X connection. The constructor sets things
 * up in stages and returns early when one fails; the notifier is created last, so its existence is
 * what marks the monitor as active. When the socket becomes readable, readEvents drains the queue,
 * filters the raw events through countsAsClick and emits clicked. leftButtonHeld asks the server
 * directly over the same connection and needs no notifier.
 */
#include "host/click_monitor.h"

#include <cstdlib>

#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace zuvo::host {

struct GlobalClickMonitor::Connection {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::uint8_t opcode = 0;
    std::unique_ptr<QSocketNotifier> notifier;

    ~Connection() {
        // The notifier goes first because xcb_disconnect closes the descriptor it watches.
        notifier.reset();
        if (connection) xcb_disconnect(connection);
    }
};

bool countsAsClick(int button, bool press) {
    // The left button counts on release, so holding it down for a drag reports nothing until it is
    // let go: (1, true) is false, (1, false) is true. Button 3 is the reverse, and button 4 gives
    // false both ways.
    if (button == 1) return !press;
    if (button >= 4 && button <= 7) return false; // the wheel and horizontal scrolling
    return press;
}

GlobalClickMonitor::GlobalClickMonitor(const QString& display, QObject* parent)
    : QObject(parent), m_x(std::make_unique<Connection>()) {
    int screenNumber = 0;
    const QByteArray name = display.toLocal8Bit();
    xcb_connection_t* c = xcb_connect(name.isEmpty() ? nullptr : name.constData(), &screenNumber);
    // xcb_connect returns an object even on failure, which must still be disconnected. The member
    // stays null, so the destructor does not do it a second time.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    m_x->connection = c;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_input_id);
    if (!extension || !extension->present) return;
    auto* version = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
    const bool recent = version && (version->major_version > 2 ||
                                    (version->major_version == 2 && version->minor_version >= 1));
    std::free(version);
    // Raw events reach the root window from XInput 2.1 on, whoever holds a grab.
    if (!recent) return;

    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Walks to the screen the display name selected: for ":0.1" screenNumber is 1, so the iterator
    // advances once.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem) return;
    m_x->root = screens.data->root;
    m_x->opcode = extension->major_opcode;

    // The request expects the mask words directly behind the header, hence the struct; the 1 in
    // the header is the number of 32-bit words that follow.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
    xcb_input_xi_select_events(c, m_x->root, 1, &mask.head);
    // xcb buffers requests, so without the flush the selection might not reach the server and no
    // event would arrive.
    xcb_flush(c);

    m_x->notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    connect(m_x->notifier.get(), &QSocketNotifier::activated, this, &GlobalClickMonitor::readEvents);
}

GlobalClickMonitor::~GlobalClickMonitor() = default;

bool GlobalClickMonitor::active() const {
    return m_x->notifier != nullptr;
}

bool GlobalClickMonitor::leftButtonHeld() const {
    if (!m_x->connection || !m_x->root) return false;
    auto* reply =
        xcb_query_pointer_reply(m_x->connection, xcb_query_pointer(m_x->connection, m_x->root), nullptr);
    // A failed query leaves reply null and counts as not held.
    const bool held = reply && (reply->mask & XCB_KEY_BUT_MASK_BUTTON_1);
    std::free(reply);
    return held;
}

void GlobalClickMonitor::readEvents() {
    xcb_connection_t* c = m_x->connection;
    if (xcb_connection_has_error(c)) {
        // The X server went away: stop listening rather than spin on a dead socket.
        m_x->notifier.reset();
        return;
    }
    // One wake-up can stand for several events, so the loop runs until the queue is empty. Each
    // event is malloc'ed by xcb and freed here.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        // The top bit only marks events sent by another client, so it is masked off before the
        // type is compared.
        if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
            auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
            // Generic events are shared by all extensions; the opcode tells XInput's apart from
            // others with the same event number.
            if (generic->extension == m_x->opcode && (generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS ||
                                                      generic->event_type == XCB_INPUT_RAW_BUTTON_RELEASE)) {
                auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
                const bool press = generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS;
                const int button = int(raw->detail);
                if (countsAsClick(button, press)) Q_EMIT clicked(button);
            }
        }
        std::free(event);
    }
}

} // namespace zuvo::host
