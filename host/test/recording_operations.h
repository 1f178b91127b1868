/*
 * Stands in for the desktop behind host::HostOperations, so that code driving the host can be
 * tested without windows, dialogs or notifications. Each operation that acts is added to one list
 * in call order, while the plain queries about the window only read fields the test sets.
 * Operations with a callback do not answer by themselves: the callback is stored until the test
 * calls the matching complete function, which lets a test look at the state in between.
 */
#pragma once

// Host operations that only record what they are asked and answer when the test says so.

#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariant>

#include "host/host_operations.h"

namespace zuvo::test {

class RecordingOperations : public host::HostOperations {
public:
    struct Call {
        QString name;
        QVariantList arguments;
    };

    // The window, as the test sets it up.
    bool window = true;
    // Changed by presentWindow() and orderOutWindow() as well as by the test.
    bool visible = false;
    bool modal = false;

    std::vector<Call> calls;
    int terminations = 0;
    // What showReceivedPopup() returns at once; set it beforehand to play another outcome.
    QString popupAnswer = QStringLiteral("shown");

    // Operations that answer later, waiting for `complete*`.
    std::vector<std::function<void(QStringList)>> pendingFiles;
    std::vector<std::function<void(std::optional<QString>)>> pendingFolders;
    std::vector<std::function<void(bool)>> pendingOpens;
    // Shared by notify() and notificationStatus(), so completeStatuses() answers both kinds with
    // the same text.
    std::vector<std::function<void(QString)>> pendingStatuses;
    std::vector<host::NotificationRequest> notifications;
    std::vector<host::ReceivedPopupContent> popups;

    QStringList names() const {
        QStringList out;
        for (const auto& c : calls)
            out << c.name;
        return out;
    }

    bool hasMainWindow() const override { return window; }
    // Without a window this stays false, even after presentWindow() has set the flag.
    bool isWindowVisible() const override { return window && visible; }
    void presentWindow() override {
        record(QStringLiteral("presentWindow"));
        visible = true;
    }
    void orderOutWindow() override {
        record(QStringLiteral("orderOutWindow"));
        visible = false;
    }
    void positionWindow() override { record(QStringLiteral("positionWindow")); }
    bool hasModalWindow() const override { return modal; }
    void pickFiles(std::optional<QString> message, std::function<void(QStringList)> done) override {
        // A missing message is recorded as an invalid QVariant, which keeps it distinct from an
        // empty text.
        record(QStringLiteral("pickFiles"), {message ? QVariant(*message) : QVariant()});
        pendingFiles.push_back(std::move(done));
    }
    void pickFolder(std::optional<QString> message, std::optional<QString> start,
                    std::function<void(std::optional<QString>)> done) override {
        record(QStringLiteral("pickFolder"),
               {message ? QVariant(*message) : QVariant(), start ? QVariant(*start) : QVariant()});
        pendingFolders.push_back(std::move(done));
    }
    void openPath(QString path, std::function<void(bool)> done) override {
        record(QStringLiteral("openPath"), {path});
        pendingOpens.push_back(std::move(done));
    }
    void reveal(QStringList paths) override { record(QStringLiteral("reveal"), {paths}); }
    void notify(host::NotificationRequest request, std::function<void(QString)> done) override {
        record(QStringLiteral("notify"));
        notifications.push_back(request);
        pendingStatuses.push_back(std::move(done));
    }
    void notificationStatus(std::function<void(QString)> done) override {
        record(QStringLiteral("notificationStatus"));
        pendingStatuses.push_back(std::move(done));
    }
    QString showReceivedPopup(host::ReceivedPopupContent content) override {
        record(QStringLiteral("showReceivedPopup"));
        popups.push_back(content);
        return popupAnswer;
    }
    void hideReceivedPopup() override { record(QStringLiteral("hideReceivedPopup")); }
    // Only counted: the process goes on, so a test can check that it was asked to end exactly
    // once.
    void terminate() override {
        record(QStringLiteral("terminate"));
        ++terminations;
    }
    void endProcessWithin(Millis bound) override {
        // Recorded as a plain qint64 so that a test can compare the number directly; no timer is
        // started.
        record(QStringLiteral("endProcessWithin"), {QVariant::fromValue(qint64(bound.count()))});
    }

    // Answers every waiting operation of one kind.
    void completeFiles(const QStringList& paths) {
        // The list is emptied before the first callback runs. A callback that starts another
        // operation therefore adds to a fresh list, which neither disturbs this loop nor gets
        // answered by it, and no callback is answered twice. The other complete functions rely on
        // the same step.
        for (auto& done : std::exchange(pendingFiles, {}))
            done(paths);
    }
    void completeFolders(const std::optional<QString>& folder) {
        for (auto& done : std::exchange(pendingFolders, {}))
            done(folder);
    }
    void completeOpens(bool opened) {
        for (auto& done : std::exchange(pendingOpens, {}))
            done(opened);
    }
    void completeStatuses(const QString& status) {
        for (auto& done : std::exchange(pendingStatuses, {}))
            done(status);
    }

private:
    void record(const QString& name, QVariantList arguments = {}) {
        calls.push_back({name, std::move(arguments)});
    }
};

} // namespace zuvo::test
