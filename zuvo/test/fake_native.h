#pragma once

// A native bridge that tests script: each operation answers what the test set and records its call.
// The phone and TV screen tests set one as the process's bridge (`ZuvoNative::setInstance`).

#include <deque>
#include <functional>
#include <map>

#include <QSet>

#include "zuvo/app/native.h"
#include "zuvo_core/src/errors.h"

namespace zuvo::test {

class FakeNative : public ZuvoNative {
public:
    // Every call, as "operation argument...".
    QStringList calls;

    // `perm` and `ask` take the next queued answer of the permission; with none queued, `perm` answers
    // from `permissions` (denied when absent) and `ask` answers `asked`.
    std::map<QString, std::deque<PermissionState>> permAnswers;
    std::map<QString, std::deque<PermissionState>> askAnswers;
    std::map<QString, PermissionState> permissions;
    PermissionState asked = PermissionState::granted;
    int settingsOpened = 0;
    bool installable = false;
    InstallState install = InstallState::started;
    // `installApk` throws instead of answering.
    bool installFails = false;
    std::optional<QString> initialLink;
    // The folder picker's answer: a folder, none, or a failure it throws (TooManyFilesError and others).
    std::function<std::optional<PickedFolder>()> picked = [] { return std::nullopt; };
    std::map<QString, SourceFile> descriptions;
    // What `openRead` and `readBytes` give per target; `readBytes` of any other target fails.
    std::map<QString, QByteArray> contents;
    // Paths that exist; `existsFails` makes the check fail.
    QSet<QString> present;
    bool existsFails = false;
    std::map<QString, std::vector<SourceFile>> folders;
    bool listingFails = false;
    MediaDeleteResult deletion;
    bool deletionFails = false;
    DeleteRequestResult request = DeleteRequestResult::unavailable;
    bool shareOpens = false;
    bool chooserOpens = false;
    bool chooserFails = false;

    struct Notification {
        int id;
        QString title;
        QString body;
        bool operator==(const Notification&) const = default;
    };
    std::vector<Notification> notifications;

    // A join link opened while the application runs.
    void openLink(const QString& link) { m_links.add(link); }

    QCoro::Task<PermissionState> perm(QString name) override {
        calls << "perm " + name;
        if (auto queued = next(permAnswers, name)) co_return *queued;
        const auto it = permissions.find(name);
        co_return it == permissions.end() ? PermissionState::denied : it->second;
    }
    QCoro::Task<PermissionState> ask(QString name) override {
        calls << "ask " + name;
        if (auto queued = next(askAnswers, name)) co_return *queued;
        co_return asked;
    }
    QCoro::Task<void> openSettings() override {
        calls << "openSettings";
        ++settingsOpened;
        co_return;
    }
    QCoro::Task<void> notify(int id, QString title, QString body) override {
        calls << "notify " + QString::number(id);
        notifications.push_back({id, title, body});
        co_return;
    }
    QCoro::Task<bool> canInstallApps() override {
        calls << "canInstallApps";
        co_return installable;
    }
    QCoro::Task<InstallState> installApk(QString path) override {
        calls << "installApk " + path;
        if (installFails) throw StateError("installer unavailable");
        co_return install;
    }
    QCoro::Task<std::optional<QString>> takeInitialLink() override {
        calls << "takeInitialLink";
        co_return std::exchange(initialLink, std::nullopt);
    }
    QCoro::Task<std::optional<PickedFolder>> pickFolder() override {
        calls << "pickFolder";
        co_return picked();
    }
    QCoro::Task<std::vector<std::optional<SourceFile>>> describe(QStringList uris) override {
        calls << "describe " + uris.join(u' ');
        std::vector<std::optional<SourceFile>> out;
        for (const auto& uri : uris) {
            const auto it = descriptions.find(uri);
            out.push_back(it == descriptions.end() ? std::nullopt : std::optional<SourceFile>(it->second));
        }
        co_return out;
    }
    ByteStreamPtr openRead(QString path, std::int64_t offset) override;
    QCoro::Task<QByteArray> readBytes(QString path, int sizeHint) override {
        calls << "readBytes " + path + " " + QString::number(sizeHint);
        const auto it = contents.find(path);
        if (it == contents.end()) throw FileSystemError("cannot read", path);
        // A copy: `co_return` of the map's value would move it out, and a second read find nothing.
        const QByteArray bytes = it->second;
        co_return bytes;
    }
    QCoro::Task<std::vector<bool>> mediaExists(QStringList paths) override {
        calls << "mediaExists " + paths.join(u' ');
        if (existsFails) throw StateError("media store unavailable");
        std::vector<bool> out;
        for (const auto& path : paths)
            out.push_back(present.contains(path));
        co_return out;
    }
    QCoro::Task<std::vector<SourceFile>> listMediaFolder(QString path) override {
        calls << "listMediaFolder " + path;
        if (listingFails) throw StateError("cannot list");
        const auto it = folders.find(path);
        co_return it == folders.end() ? std::vector<SourceFile>() : it->second;
    }
    QCoro::Task<MediaDeleteResult> deleteMediaItems(QStringList paths) override {
        calls << "deleteMediaItems " + paths.join(u' ');
        if (deletionFails) throw StateError("cannot delete");
        co_return deletion;
    }
    QCoro::Task<DeleteRequestResult> requestDeleteMediaItems(QStringList paths, QStringList mimes) override {
        calls << "requestDeleteMediaItems " + paths.join(u' ') + " " + mimes.join(u' ');
        co_return request;
    }
    QCoro::Task<bool> shareFiles(QStringList paths, QStringList mimes) override {
        calls << "shareFiles " + paths.join(u' ') + " " + mimes.join(u' ');
        co_return shareOpens;
    }
    QCoro::Task<bool> openWith(QString title) override {
        calls << "openWith " + title;
        if (chooserFails) throw StateError("no chooser");
        co_return chooserOpens;
    }

private:
    static std::optional<PermissionState> next(std::map<QString, std::deque<PermissionState>>& queues,
                                               const QString& name) {
        auto& queue = queues[name];
        if (queue.empty()) return std::nullopt;
        const auto answer = queue.front();
        queue.pop_front();
        return answer;
    }
};

// The bytes of `contents` from an offset, in one block.
class FakeContentStream : public ByteStream {
public:
    explicit FakeContentStream(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (m_done) co_return std::nullopt;
        m_done = true;
        co_return m_bytes;
    }
    void cancel() override { m_done = true; }

private:
    QByteArray m_bytes;
    bool m_done = false;
};

inline ByteStreamPtr FakeNative::openRead(QString path, std::int64_t offset) {
    calls << "openRead " + path + " " + QString::number(offset);
    return std::make_unique<FakeContentStream>(contents.at(path).mid(offset));
}

} // namespace zuvo::test
