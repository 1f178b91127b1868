#pragma once

// A video transport that a test scripts: when and how its loading ends, its duration, position,
// playing state, picture ratio and error; it records what the screen asks of it.

#include <cmath>
#include <memory>

#include <QStringList>

#include "zuvo/ui/tv/video_screen.h"

namespace zuvo::test {

class FakeVideoTransport : public VideoPlayerTransport {
public:
    // What the transport was asked, kept after it is gone: "load", "play", "pause", "seekTo <ms>",
    // "view", "dispose".
    struct Record {
        QStringList calls;
        int count(const QString& call) const { return int(calls.count(call)); }
    };
    // Loading settles at once: true succeeds, false fails; none waits for `finishLoading`.
    std::optional<bool> loadsAtOnce = true;
    Millis length{60'000};
    Millis at{0};
    bool running = false;
    double ratio = 16.0 / 9.0;
    bool error = false;
    std::shared_ptr<Record> record = std::make_shared<Record>();

    void finishLoading(bool ok) {
        settle(ok ? std::nullopt : std::optional<QString>(QStringLiteral("no such video")));
    }
    // The player's own changes, as its notifications bring them.
    void setPlaying(bool playing) {
        running = playing;
        Q_EMIT changed();
    }
    void setPosition(Millis position) {
        at = position;
        Q_EMIT changed();
    }
    void reportError() {
        error = true;
        running = false;
        Q_EMIT changed();
    }

    void play() override {
        record->calls << QStringLiteral("play");
        setPlaying(true);
    }
    void pause() override {
        record->calls << QStringLiteral("pause");
        setPlaying(false);
    }
    void seekTo(Millis position) override {
        record->calls << QStringLiteral("seekTo %1").arg(position.count());
        setPosition(position);
    }
    bool isPlaying() const override { return running; }
    Millis position() const override { return at; }
    Millis duration() const override { return length; }
    double aspectRatio() const override { return ratio; }
    bool hasError() const override { return error; }
    void setView(QObject*) override { record->calls << QStringLiteral("view"); }

protected:
    void load() override {
        record->calls << QStringLiteral("load");
        if (loadsAtOnce) finishLoading(*loadsAtOnce);
    }
    void release() override { record->calls << QStringLiteral("dispose"); }
};

// A factory that makes one fake, set up by `setUp`, and keeps a pointer to it while it lives.
struct FakeVideoFactory {
    std::function<void(FakeVideoTransport&)> setUp = [](FakeVideoTransport&) {};
    FakeVideoTransport* last = nullptr;
    std::shared_ptr<FakeVideoTransport::Record> record;

    TransportFactory factory() {
        return [this](const ReceivedItem&) {
            auto transport = std::make_unique<FakeVideoTransport>();
            setUp(*transport);
            last = transport.get();
            record = transport->record;
            return transport;
        };
    }
};

} // namespace zuvo::test
