#pragma once

// The TV's video screen: a full-screen player for one received video, worked with the remote. Select
// and the media keys play and pause, left and right jump ten seconds, up and down bring the controls
// back; the controls fade out a while after the last key while the video plays. A transfer that
// starts while the video plays pauses it.
//
// The player sits behind `VideoPlayerTransport`, so the screen's state is tested with a scripted
// transport; `transportFor` makes the real one over Qt Multimedia.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QTimer>

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "zuvo/app/history.h"
#include "zuvo/ui/tv/incoming.h"
#include "zuvo/ui/tv/keys.h"
#include "zuvo_core/src/events.h"

class QMediaPlayer;
class QAudioOutput;

namespace zuvo {

enum class PlayerCommand { toggle, back, forward, reveal, none };

// What a key does to the player.
PlayerCommand playerCommandFor(TvKey key);
// `position + step`, kept at or above zero and, once the duration is known (above zero), at or below
// it.
Millis seekTarget(Millis position, Millis duration, Millis step);
// "m:ss" below an hour, "h:mm:ss" from an hour on; whole seconds, a negative span as zero.
QString formatPlayTime(Millis span);
// Within 300 ms of a known end.
bool atEnd(Millis position, Millis duration);

// The screen's handle on one video player. It owns the player; `changed` fires on every change of
// the player's state (position, duration, playing, errors, picture size).
class VideoPlayerTransport : public QObject {
    Q_OBJECT
public:
    ~VideoPlayerTransport() override;

    // Completes once the media is loaded; fails (StateError) when it cannot be, or when the transport
    // is disposed first. Called once.
    QCoro::Task<void> initialize();
    virtual void play() = 0;
    virtual void pause() = 0;
    // Starts a seek and returns; the position follows through `changed`.
    virtual void seekTo(Millis position) = 0;
    // Releases the player; nothing changes afterwards.
    void dispose();

    bool isInitialized() const;
    bool disposed() const { return m_disposed; }
    virtual bool isPlaying() const = 0;
    virtual Millis position() const = 0;
    virtual Millis duration() const = 0;
    // Width over height of the picture; 0 while unknown.
    virtual double aspectRatio() const = 0;
    // The player reported an error.
    virtual bool hasError() const = 0;
    // Shows the picture on a video output item (a QML VideoOutput), or on nothing.
    virtual void setView(QObject* view) = 0;

Q_SIGNALS:
    void changed();

protected:
    VideoPlayerTransport() = default;
    // Starts loading; the implementation calls `settle` once it is loaded or has failed.
    virtual void load() = 0;
    virtual void release() = 0;
    // The end of loading: none on success, else why it failed. Only the first call counts.
    void settle(std::optional<QString> error);

private:
    // Empty text for success.
    Completion<QString> m_ready;
    bool m_disposed = false;
};

// A transport over Qt Multimedia's player, for a file path. A content URI ("content://...") is a
// phone's or TV's media store entry that this desktop cannot open: its initialisation fails.
class QtVideoTransport : public VideoPlayerTransport {
    Q_OBJECT
public:
    explicit QtVideoTransport(QString target);
    ~QtVideoTransport() override;

    void play() override;
    void pause() override;
    void seekTo(Millis position) override;
    bool isPlaying() const override;
    Millis position() const override;
    Millis duration() const override;
    double aspectRatio() const override;
    bool hasError() const override;
    void setView(QObject* view) override;

protected:
    void load() override;
    void release() override;

private:
    void onStatus();

    QString m_target;
    std::unique_ptr<QMediaPlayer> m_player;
    std::unique_ptr<QAudioOutput> m_audio;
    QPointer<QObject> m_view;
    // The size of the frames the view received last.
    QSize m_pictureSize;
};

using TransportFactory = std::function<std::unique_ptr<VideoPlayerTransport>(const ReceivedItem&)>;

// The player for a received item: its content URI or its file.
std::unique_ptr<VideoPlayerTransport> transportFor(const ReceivedItem& item);

// The state behind the video screen: the transport, whether the controls show, whether the video
// failed, and what the controls say. Made for one item; `close` (or its end) releases everything.
class TvVideoScreenModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made with the screen's page")
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString location READ location CONSTANT)
    Q_PROPERTY(bool controlsVisible READ controlsVisible NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
    Q_PROPERTY(bool playing READ playing NOTIFY changed)
    // The progress bar's value: position over duration in whole milliseconds, 0 without a duration.
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    // "<position> / <duration>".
    Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
    // The picture's box: the player's aspect ratio when it is a positive number, else 16:9.
    Q_PROPERTY(double boxRatio READ boxRatio NOTIFY changed)
    // The TV's incoming transfers, which pause the video when one starts; may be none.
    Q_PROPERTY(zuvo::TvIncoming* incoming READ incoming WRITE setIncoming NOTIFY incomingChanged)
public:
    // Makes the transport and starts loading it.
    explicit TvVideoScreenModel(ReceivedItem item, TransportFactory factory = transportFor,
                                QObject* parent = nullptr);
    ~TvVideoScreenModel() override;

    QString name() const { return m_item.name; }
    QString location() const { return m_item.location; }
    bool controlsVisible() const { return m_controlsVisible; }
    bool failed() const { return m_failed; }
    bool initialized() const;
    bool playing() const;
    double progress() const;
    QString timeText() const;
    double boxRatio() const;
    TvIncoming* incoming() const { return m_incoming; }
    void setIncoming(TvIncoming* incoming);
    VideoPlayerTransport& transport() { return *m_transport; }
    bool closed() const { return m_closed; }
    bool hidePending() const { return m_hide.isActive(); }

    // A key-down or key-repeat of the remote; whether the screen took it. Keys that are no command
    // (back among them) are left to the page stack.
    bool onKey(TvKey key);
    // The same for a Qt key code, from QML's key handler.
    Q_INVOKABLE bool pressKey(int qtKey);
    // The item that shows the picture.
    Q_INVOKABLE void attachView(QObject* view);
    // The screen left: stops the timer, stops listening and releases the player.
    Q_INVOKABLE void close();

Q_SIGNALS:
    void changed();
    void incomingChanged();

private:
    static QCoro::Task<void> whenReady(QPointer<TvVideoScreenModel> self, QCoro::Task<void> init);
    void ready();
    void onTick();
    void onIncoming();
    void reveal(bool stay = false);
    void scheduleHide();

    ReceivedItem m_item;
    std::unique_ptr<VideoPlayerTransport> m_transport;
    bool m_controlsVisible = true;
    bool m_failed = false;
    bool m_closed = false;
    QTimer m_hide;
    QPointer<TvIncoming> m_incoming;
    QMetaObject::Connection m_incomingWatch;
    // Whether the incoming model was active at its last change; a turn to active pauses.
    bool m_incomingWasActive = false;
};

} // namespace zuvo
