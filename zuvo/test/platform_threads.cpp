#include "zuvo/test/platform_threads.h"

#include <algorithm>

#include <QDir>
#include <QFile>

#include <glib.h>
#include <gtest/gtest.h>

#include "zuvo/p2p/webrtc_plugin.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

QStringList threadNames() {
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& id : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(id + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly)) names.append(QString::fromUtf8(comm.readAll()).trimmed());
    }
    names.sort();
    return names;
}

bool streamingThreadsEnded(std::chrono::milliseconds limit) {
    // A thread whose task ends from now on ends too instead of waiting for the next task; the idle ones
    // end now.
    g_thread_pool_set_max_unused_threads(0);
    g_thread_pool_stop_unused_threads();
    // A streaming thread bears the name of its element and pad ("queue0:src") from its first task on,
    // a pool thread without a task yet the pool's ("pool-<program>").
    return waitUntil(
        [] {
            const QStringList names = threadNames();
            return std::none_of(names.begin(), names.end(), [](const QString& name) {
                return name.contains(QLatin1Char(':')) || name == QLatin1String("pool") ||
                       name.startsWith(QLatin1String("pool-"));
            });
        },
        limit);
}

void expectPeersAndTheirThreadsEnded() {
    EXPECT_TRUE(waitUntil([] { return livePlatformPeers() == 0; }, std::chrono::seconds(20)))
        << livePlatformPeers() << " peer connection(s) still open";
    EXPECT_TRUE(streamingThreadsEnded()) << threadNames().join(QStringLiteral(", ")).toStdString();
}

} // namespace zuvo::test
