// Increments the integer "counter" of a JSON store file a given number of times, each as one locked
// update. Used by the tests to run writers in several processes at once.

#include <cstdio>

#include <QCoreApplication>

#include "zuvo/app/storage.h"

namespace {

QCoro::Task<void> increment(zuvo::JsonStore& store, int times) {
    for (int i = 0; i < times; ++i) {
        co_await store.update([](zuvo::Json& object) { object["counter"] = object.value("counter", 0) + 1; });
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: zuvo_store_increment <file> <times>\n");
        return 2;
    }
    zuvo::JsonStore store(QString::fromLocal8Bit(argv[1]));
    int result = 1;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await increment(store, std::atoi(argv[2]));
            result = 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zuvo_store_increment: %s\n", e.what());
        }
        app.quit();
    };
    auto task = run();
    if (!task.isReady()) app.exec();
    return result;
}
