#pragma once

// Test doubles for the links controller's tests and the link screens' tests: files whose bytes come
// when a test lets them, and a platform that records the link actions it was asked for.

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "zuvo/app/link_texts.h"
#include "zuvo_core/src/events.h"
#include "zuvo_core/src/outgoing_file.h"

namespace zuvo::test {

// A file whose bytes come when the test lets them (`gate`), or whose read fails (`fail`).
struct ScriptedFile {
    struct State {
        QByteArray bytes;
        Completion<bool> gate;
        bool fail = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    struct Stream : ByteStream {
        std::shared_ptr<State> state;
        bool ended = false;
        explicit Stream(std::shared_ptr<State> s) : state(std::move(s)) {}
        QCoro::Task<std::optional<QByteArray>> next() override {
            const auto s = state;
            co_await s->gate;
            if (s->fail) throw std::runtime_error("the disk went away");
            if (std::exchange(ended, true)) co_return std::nullopt;
            co_return s->bytes;
        }
        void cancel() override { ended = true; }
    };

    ScriptedFile(const QString& name, QByteArray bytes, bool open = true) {
        state->bytes = std::move(bytes);
        if (open) state->gate.complete(true);
        file = std::make_shared<OutgoingFile>(OutgoingFileFields{
            .name = name,
            .size = state->bytes.size(),
            .mime = QStringLiteral("text/plain"),
            .open = [s = state] { return ByteStreamPtr(std::make_unique<Stream>(s)); },
        });
    }
    void release() { state->gate.complete(true); }
    std::vector<OutgoingFile> files() const { return {*file}; }
    std::shared_ptr<OutgoingFile> file;
};

// Answers the mail and share-sheet questions as told and remembers what it was asked.
struct FakeLinkPlatform : LinkPlatform {
    bool copyFails = false;
    QStringList copied;
    QStringList mailed;
    std::vector<std::pair<QString, QString>> sheets;
    bool mailOpens = true;

    QCoro::Task<void> copy(QString text) override {
        if (copyFails) throw std::runtime_error("no clipboard");
        copied << text;
        co_return;
    }
    QCoro::Task<bool> openMail(QString mailto) override {
        mailed << mailto;
        co_return mailOpens;
    }
    QCoro::Task<bool> shareSheet(QString link, QString subject) override {
        sheets.emplace_back(link, subject);
        co_return false;
    }
};

} // namespace zuvo::test
