#pragma once

// The application's small JSON files (the state file and the received history): whole-file reads,
// changes queued one after another inside the process, a lock file against other processes, and
// atomic replacement. `AppStorage` is the key-value store over the state file.

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <QString>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/model.h"

namespace zuvo {

// The waits of the lock file. Production uses these values.
struct StoreTiming {
    // A lock file older than this was left behind and is removed by the next writer.
    Millis staleLock = std::chrono::seconds(5);
    // A writer that cannot take the lock for this long fails with "lock timeout".
    Millis lockTimeout = std::chrono::seconds(10);
    // Pauses between attempts double from `firstPause`, then stay at `maxPause`.
    Millis firstPause = std::chrono::milliseconds(2);
    Millis maxPause = std::chrono::milliseconds(50);
    // Wall clock, compared with the lock file's modification time.
    Clock clock = systemClock();
};

// Sets 0700 on a folder (`dir` true) or 0600 on a file. False when the file system refused; the
// caller carries on with the platform's default modes.
bool chmodPrivate(const QString& path, bool dir = false);

// Throws FileSystemError with `what`, the system's text for `error`, and `path`.
[[noreturn]] void throwFileError(const QString& what, const QString& path, int error);

// Creates `path` and its missing parents, each new folder with `mode`. Throws FileSystemError.
void makeFolders(const QString& path, unsigned mode = 0777);

// One JSON object in one file. Every change is a locked read-modify-write of the whole file, queued
// behind the earlier changes of this store. A file that exists but cannot be read or decoded reads as
// empty and is never replaced: the next change first moves it aside. The one failure of a read is a
// file (or folder) this user is not allowed to read: a FileSystemError, and the file stays as it is.
class JsonStore {
public:
    // Told where a file that could not be read or decoded was moved before the store replaced it.
    using DamagedHandler = std::function<void(const QString& file, const QString& movedTo)>;

    explicit JsonStore(QString file, StoreTiming timing = {});

    void setDamagedHandler(DamagedHandler handler) { m_onDamaged = std::move(handler); }

    const QString& file() const { return m_file; }
    QString lockFile() const { return m_file + QStringLiteral(".lock"); }
    QString tempFile() const { return m_file + QStringLiteral(".tmp"); }

    // The whole object; an empty object when the file is missing, unreadable, not UTF-8 JSON or not
    // an object. Throws FileSystemError when this user may not read it.
    Json readAll() const { return read().object; }
    // The value under `key`, or null. Neither queued nor locked.
    Json get(const QString& key) const;

    // Runs `change` on the whole object under the lock, after every earlier update of this store, and
    // rewrites the file (even when nothing changed). Gives the change's result or its failure; a
    // failed change writes nothing and never stops the updates queued after it.
    template <typename F> auto update(F change) -> QCoro::Task<std::invoke_result_t<F&, Json&>> {
        // Plain function, not a coroutine: the change is wrapped before anything suspends, so no
        // callable object of the caller's lives in a coroutine frame of ours.
        using R = std::invoke_result_t<F&, Json&>;
        if constexpr (std::is_void_v<R>) {
            return enqueue(std::function<void(Json&)>(std::move(change)));
        } else {
            auto result = std::make_shared<std::optional<R>>();
            auto run = enqueue(
                std::function<void(Json&)>([change = std::move(change), result](Json& object) mutable {
                    result->emplace(change(object));
                }));
            return takeResult<R>(std::move(run), std::move(result));
        }
    }

    // Stores `value` under `key`; null removes the key.
    QCoro::Task<void> set(const QString& key, Json value);
    // The value under `key` does not decode: while the file still holds it, the file is moved aside (and
    // reported) as one that cannot be read, and rewritten without that value.
    QCoro::Task<void> setAside(const QString& key);

    // Runs `action` while holding the lock file.
    QCoro::Task<void> locked(std::function<QCoro::Task<void>()> action);

    // Replaces the file with `text` through the temporary file and a rename. Throws FileSystemError.
    void writeAtomic(const std::string& text);

private:
    template <typename R>
    static QCoro::Task<R> takeResult(QCoro::Task<void> run, std::shared_ptr<std::optional<R>> result) {
        co_await std::move(run);
        co_return std::move(**result);
    }
    struct Reading {
        Json object;
        bool damaged = false; // the file holds bytes that could not be read or decoded
    };
    Reading read() const;
    // Moves a damaged file to "<file>.damaged-<UTC time>", readable by the owner only, and says so.
    // Throws FileSystemError when it cannot: then nothing may replace the file.
    void moveAside();
    // `asideIfHeld`: move the file aside first when it holds that key (see `setAside`).
    QCoro::Task<void> enqueue(std::function<void(Json&)> change, std::optional<std::string> asideIfHeld = {});
    bool tryCreateLock() const;
    std::optional<std::int64_t> lockAgeMs() const;

    QString m_file;
    StoreTiming m_timing;
    Completion<bool> m_tail;
    DamagedHandler m_onDamaged;
};

// The string key-value storage of the protocol core, over the state file, plus the application's own
// settings under the "app." prefix.
class AppStorage : public ZuvoStorage {
public:
    static constexpr const char* kFileName = "zuvo_state.json";
    static constexpr const char* kAppPrefix = "app.";

    explicit AppStorage(QString file, StoreTiming timing = {});

    // The value under `key` when it is a string, else none. Every value the core keeps is a string:
    // anything else under a key outside "app." is damage, set aside as `damaged` does.
    QCoro::Task<std::optional<QString>> read(const QString& key) override;
    // None removes the key.
    QCoro::Task<void> write(const QString& key, std::optional<QString> value) override;
    QCoro::Task<void> damaged(const QString& key) override;

    // Any JSON value under "app." + `key`, or null.
    QCoro::Task<Json> readApp(const QString& key);
    // Stores any JSON value under "app." + `key`; null removes it.
    QCoro::Task<void> writeApp(const QString& key, Json value);

    JsonStore& store() { return m_store; }

private:
    JsonStore m_store;
};

} // namespace zuvo
