#pragma once

// Stand-ins for the desktop's freedesktop services on a private session bus: a file manager's
// interface and a notification server, each recording what it was asked.

#include <vector>

#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace zuvo::test {

class MockFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    std::vector<QStringList> shown;
public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString&) { shown.push_back(uris); }
};

class MockNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Posted {
        QString app;
        uint replaces;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
    };
    std::vector<Posted> posted;
    uint next = 41;
public Q_SLOTS:
    uint Notify(const QString& app, uint replaces, const QString&, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
        posted.push_back({app, replaces, summary, body, actions, hints, timeout});
        return replaces ? replaces : ++next;
    }
    QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
        vendor = "mock";
        version = "1";
        spec = "1.2";
        return "mock";
    }
};

} // namespace zuvo::test
