#pragma once

// What the host does on the desktop for the application side's calls: the window, the file panels,
// opening and revealing files, notifications, the received popup and ending the program. The channel's
// dispatcher decides what to call and how to answer; an implementation only does the work, so that the
// dispatcher is tested with a recording one and the program runs with the desktop's.

#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

#include "host/popup_content.h"
#include "zuvo_core/src/events.h"

namespace zuvo::host {

struct NotificationRequest {
    QString id;
    QString title;
    QString body;
    // What a click on it reveals.
    QStringList paths;
    // A click shows the main window instead (as a click on the status icon would).
    bool showsWindow = false;
    bool operator==(const NotificationRequest&) const = default;
};

class HostOperations {
public:
    virtual ~HostOperations() = default;

    // ---- The main window ----
    // Whether there is a main window at all; without one every window operation does nothing.
    virtual bool hasMainWindow() const = 0;
    virtual bool isWindowVisible() const = 0;
    // Places the window, brings it to the front and asks for the keyboard focus.
    virtual void presentWindow() = 0;
    // Takes the window off the screen (it is never closed).
    virtual void orderOutWindow() = 0;
    // Moves the window under the status icon, or to the top right of the main screen without one.
    virtual void positionWindow() = 0;
    // Whether a sheet of the main window or an application-modal window is open.
    virtual bool hasModalWindow() const = 0;

    // ---- Panels, opening, revealing, notifications: each answers exactly once through `done` ----
    // The chosen paths in the panel's order; empty when cancelled.
    virtual void pickFiles(std::optional<QString> message, std::function<void(QStringList)> done) = 0;
    // The chosen folder, or none when cancelled.
    virtual void pickFolder(std::optional<QString> message, std::optional<QString> start,
                            std::function<void(std::optional<QString>)> done) = 0;
    // Whether the file was opened with its default application.
    virtual void openPath(QString path, std::function<void(bool)> done) = 0;
    virtual void reveal(QStringList paths) = 0;
    // The status word of the notification ("delivered", "failed: ...").
    virtual void notify(NotificationRequest request, std::function<void(QString)> done) = 0;
    virtual void notificationStatus(std::function<void(QString)> done) = 0;

    // ---- The received popup ----
    // "shown", or "replaced" when a popup on screen now shows the new content.
    virtual QString showReceivedPopup(ReceivedPopupContent content) = 0;
    virtual void hideReceivedPopup() = 0;

    // Ends the program at once.
    virtual void terminate() = 0;
    // Ends the process `bound` from now if it is still running then, whatever its event loop is doing.
    virtual void endProcessWithin(Millis bound) = 0;
};

} // namespace zuvo::host
