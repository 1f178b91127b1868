#pragma once

// The host operations on this desktop: the main window through its view.

#include "host/host_operations.h"

namespace zuvo::host {

class MainWindow;

class DesktopOperations : public HostOperations {
public:
    // `window` may be null (no main window); it outlives the operations.
    explicit DesktopOperations(MainWindow* window);

    bool hasMainWindow() const override;
    bool isWindowVisible() const override;
    void presentWindow() override;
    void orderOutWindow() override;

    void pickFiles(std::optional<QString> message, std::function<void(QStringList)> done) override;
    void pickFolder(std::optional<QString> message, std::optional<QString> start,
                    std::function<void(std::optional<QString>)> done) override;
    void openPath(QString path, std::function<void(bool)> done) override;
    void reveal(QStringList paths) override;
    void notify(NotificationRequest request, std::function<void(QString)> done) override;
    void notificationStatus(std::function<void(QString)> done) override;

    QString showReceivedPopup(ReceivedPopupContent content) override;
    void hideReceivedPopup() override;

    void terminate() override;

private:
    MainWindow* m_window;
};

} // namespace zuvo::host
