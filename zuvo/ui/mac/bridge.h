#pragma once

// The application side of the Mac channel: the calls the application makes on the host program
// (window, file pickers, status menu, notifications, received popup), with its own reading of the
// host's answers, and the handler that turns the host's calls into actions of the Mac shell state.

#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include "zuvo/ui/mac/channel.h"
#include "zuvo/ui/mac/channel_value.h"

namespace zuvo {

class MacUi;

// One entry of the status menu's recent items.
struct MenuItem {
    QString path;
    QString title;
    bool operator==(const MenuItem&) const = default;
};

class MacBridge : public QObject {
    Q_OBJECT
    // Whether the host's window is on screen.
    Q_PROPERTY(bool windowVisible READ windowVisible NOTIFY windowVisibleChanged)
public:
    // The message of the receive-folder picker.
    static constexpr const char* kPickFolderMessage = "Choose where zuvo saves received files.";

    // `channel` is the application's end of the channel the host created.
    explicit MacBridge(MacChannelEndPtr channel, QObject* parent = nullptr);

    bool windowVisible() const { return m_windowVisible; }
    void setWindowVisible(bool visible);

    // ---- Calls on the host. Each fails as the call fails (ChannelError, ChannelNotImplemented),
    // and with FormatError when the answer is not of the expected type. ----
    QCoro::Task<void> showWindow();
    QCoro::Task<void> hideWindow();
    QCoro::Task<void> setKeepOpen(bool keep);
    // A null answer counts as false.
    QCoro::Task<bool> isWindowVisible();
    QCoro::Task<void> quit();
    // A null answer counts as no files.
    QCoro::Task<QStringList> pickFiles(QString message);
    // The chosen folder, or none when the user cancelled.
    QCoro::Task<std::optional<QString>> pickFolder(std::optional<QString> start = std::nullopt);
    // The files the host queued before the application listened; a null answer counts as none.
    QCoro::Task<QStringList> takeHandedFiles();
    QCoro::Task<void> reveal(QStringList paths);
    // A null answer counts as false.
    QCoro::Task<bool> openPath(QString path);
    QCoro::Task<void> setMenuState(bool paired, std::vector<MenuItem> recent);
    // The host's status text; a null answer counts as "unknown".
    QCoro::Task<QString> notify(QString id, QString title, QString body, QStringList paths);
    QCoro::Task<QString> showReceivedPopup(ChannelMap content);
    QCoro::Task<void> hideReceivedPopup();

    // From now on the host's calls reach `ui` (replacing any earlier handler).
    void attach(MacUi* ui);

Q_SIGNALS:
    void windowVisibleChanged();

private:
    QCoro::Task<QVariant> handle(QString method, QVariant arguments);
    QCoro::Task<QVariant> call(QString method, QVariantMap arguments = {});

    MacChannelEndPtr m_channel;
    QPointer<MacUi> m_ui;
    bool m_windowVisible = false;
};

// Readers of the host's call arguments: a missing or null value gives the default; a value of
// another type throws ChannelError ("bad_argument") so that the call fails before anything is done.
double channelNumberArg(const QVariantMap& arguments, const QString& key);
QStringList channelPathsArg(const QVariantMap& arguments, const QString& key = QStringLiteral("paths"));
QString channelStringArg(const QVariantMap& arguments, const QString& key);

} // namespace zuvo
