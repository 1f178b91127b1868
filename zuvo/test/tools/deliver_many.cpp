// Delivers a number of files, all named "photo.jpg", into one folder. Used by the tests to run
// deliveries of the same name in several processes at once.

#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "zuvo/app/delivery.h"

namespace {

// Each source file gets its own text just before it is delivered: tag "a" and index 3 put "a-3"
// into f3. Deliveries within one process run strictly one after another, and the first failure
// ends the run with 1, which main passes on as the exit code.
QCoro::Task<int> deliverAll(QString target, QString sources, QString tag, int count) {
    zuvo::DirectoryDelivery delivery(target, "T", nullptr);
    for (int i = 0; i < count; ++i) {
        const QString source = QDir(sources).filePath(QString("f%1").arg(i));
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly)) co_return 1;
        f.write(QString("%1-%2").arg(tag).arg(i).toUtf8());
        // Flushes the buffered text, so the delivery finds the full content on disk.
        f.close();
        try {
            auto task = delivery.deliver(source, std::nullopt, "photo.jpg", std::nullopt);
            co_await std::move(task);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zuvo_deliver_many: %s\n", e.what());
            co_return 1;
        }
    }
    co_return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: zuvo_deliver_many <target> <source folder> <tag> <count>\n");
        return 2;
    }
    const QString sources = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(sources);
    int result = 1;
    // Needs a name that outlives the task: the coroutine reaches its captures through this lambda
    // object.
    auto run = [&]() -> QCoro::Task<void> {
        auto work = deliverAll(QString::fromLocal8Bit(argv[1]), sources, QString::fromLocal8Bit(argv[3]),
                               std::atoi(argv[4]));
        result = co_await std::move(work);
        app.quit();
    };
    auto task = run();
    // If nothing suspended, quit() has already run without a loop to end, and exec() would then
    // wait forever.
    if (!task.isReady()) app.exec();
    return result;
}
