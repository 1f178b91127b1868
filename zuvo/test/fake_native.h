#pragma once

// A native bridge that tests script: each operation answers what the test set and records its call.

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

    std::map<QString, PermissionState> permissions;
    PermissionState asked = PermissionState::granted;
    bool installable = false;
    InstallState install = InstallState::started;
    std::optional<QString> initialLink;
    std::function<std::optional<PickedFolder>()> picked = [] { return std::nullopt; };
    std::map<QString, SourceFile> descriptions;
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

    QCoro::Task<PermissionState> perm(QString name) override {
        calls << "perm " + name;
        const auto it = permissions.find(name);
        co_return it == permissions.end() ? PermissionState::denied : it->second;
    }
    QCoro::Task<PermissionState> ask(QString name) override {
        calls << "ask " + name;
        co_return asked;
    }
    QCoro::Task<void> openSettings() override {
        calls << "openSettings";
        co_return;
    }
    QCoro::Task<void> notify(int id, QString title, QString body) override {
        calls << "notify " + QString::number(id);
        notifications.push_back({id, title, body});
        co_return;
    }
    QCoro::Task<bool> canInstallApps() override { co_return installable; }
    QCoro::Task<InstallState> installApk(QString path) override {
        calls << "installApk " + path;
        co_return install;
    }
    QCoro::Task<std::optional<QString>> takeInitialLink() override {
        co_return std::exchange(initialLink, std::nullopt);
    }
    QCoro::Task<std::optional<PickedFolder>> pickFolder() override { co_return picked(); }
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
    QCoro::Task<QByteArray> readBytes(QString path, int) override { co_return contents.at(path); }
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
