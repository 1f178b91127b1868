/*
 * Runs one received video from loading to release, between the remote's keys, Qt's media player
 * and the QML page. The model makes its transport and initialises it at once; loading ends in
 * `settle`, which resumes `whenReady`, and playback starts. Changes of the player travel back
 * through the transport's `changed` to the model, which sends its own so that QML reads again.
 * Keys become commands that act on the transport and bring the controls back on a hide timer.
 * Closing is final: `m_closed` turns later keys, ticks and timer events away.
 */
#include "zuvo/ui/tv/video_screen.h"

#include <cmath>

#include <QAudioOutput>
#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QUrl>
#include <QVideoSink>

#include "zuvo/app/log.h"
#include "zuvo/ui/widgets/timing.h"
#include "zuvo_core/src/errors.h"

namespace zuvo {

using namespace std::chrono_literals;

PlayerCommand playerCommandFor(TvKey key) {
    switch (key) {
    case TvKey::select:
    case TvKey::playPause:
    case TvKey::play:
    case TvKey::pause:
        return PlayerCommand::toggle;
    case TvKey::left:
    case TvKey::rewind:
        return PlayerCommand::back;
    case TvKey::right:
    case TvKey::fastForward:
        return PlayerCommand::forward;
    case TvKey::up:
    case TvKey::down:
        return PlayerCommand::reveal;
    case TvKey::contextMenu:
    case TvKey::back:
        break;
    }
    return PlayerCommand::none;
}

// With a 60 s video, a 10 s step from 55 s gives 60 s, and a step of -10 s from 4 s gives 0. An
// unknown duration (0) sets no upper limit.
Millis seekTarget(Millis position, Millis duration, Millis step) {
    const Millis sum = position + step;
    if (sum < 0ms) return 0ms;
    if (duration > 0ms && sum > duration) return duration;
    return sum;
}

// Parts of a second are dropped: 3,725,900 ms is 3725 s, so 1 hour, 2 minutes and 5 seconds,
// "1:02:05"; 65 s gives "1:05".
QString formatPlayTime(Millis span) {
    const qint64 total = std::max<qint64>(0, std::chrono::duration_cast<std::chrono::seconds>(span).count());
    const auto two = [](qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    const qint64 hours = total / 3600;
    const qint64 minutes = total / 60 % 60;
    const qint64 seconds = total % 60;
    if (hours == 0) return QString::number(minutes) + u':' + two(seconds);
    return QString::number(hours) + u':' + two(minutes) + u':' + two(seconds);
}

// For a 60,000 ms video this holds from 59,700 ms on. With an unknown duration it is false, so
// toggling does not rewind.
bool atEnd(Millis position, Millis duration) {
    return duration > 0ms && position >= duration - 300ms;
}

// --- VideoPlayerTransport

VideoPlayerTransport::~VideoPlayerTransport() {
    // A waiting initialisation ends as a failure rather than never.
    m_ready.complete(QStringLiteral("the player was released"));
}

QCoro::Task<void> VideoPlayerTransport::initialize() {
    // Only the completion is touched after the wait: the transport may be gone by then.
    const auto ready = m_ready;
    // After an earlier dispose nothing is loaded, and the wait below ends with the error that
    // dispose has settled.
    if (!m_disposed) load();
    const QString error = co_await ready;
    if (!error.isEmpty()) throw StateError(error);
}

void VideoPlayerTransport::dispose() {
    if (m_disposed) return;
    // Set before settling, so a listener woken by `settle` already finds the transport
    // uninitialised. If loading had ended before, `settle` changes nothing and sends no signal.
    m_disposed = true;
    release();
    settle(QStringLiteral("the player was released"));
}

bool VideoPlayerTransport::isInitialized() const {
    return !m_disposed && m_ready.isCompleted() && m_ready.value().isEmpty();
}

void VideoPlayerTransport::settle(std::optional<QString> error) {
    // No error is stored as empty text, which `initialize` and `isInitialized` read as success.
    if (m_ready.complete(error.value_or(QString()))) Q_EMIT changed();
}

// --- QtVideoTransport

QtVideoTransport::QtVideoTransport(QString target) : m_target(std::move(target)) {}

QtVideoTransport::~QtVideoTransport() {
    // Done here because the base destructor can no longer reach this class's `release`. After a
    // dispose it finds no player and returns.
    release();
}

void QtVideoTransport::load() {
    // Settled before a player is made, so `m_player` stays null and the other methods do nothing
    // or answer zero or false.
    if (m_target.startsWith(QLatin1String("content://"))) {
        settle(QStringLiteral("content URIs cannot be played on this device"));
        return;
    }
    m_player = std::make_unique<QMediaPlayer>();
    m_audio = std::make_unique<QAudioOutput>();
    m_player->setAudioOutput(m_audio.get());
    // A view attached before loading was only stored by `setView`, so it is handed over here.
    if (m_view) m_player->setVideoOutput(m_view.data());
    auto* player = m_player.get();
    connect(player, &QMediaPlayer::mediaStatusChanged, this, &QtVideoTransport::onStatus);
    connect(player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& text) {
        qCWarning(lcApp) << "video player:" << text;
        onStatus();
    });
    connect(player, &QMediaPlayer::playbackStateChanged, this, &VideoPlayerTransport::changed);
    connect(player, &QMediaPlayer::positionChanged, this, &VideoPlayerTransport::changed);
    connect(player, &QMediaPlayer::durationChanged, this, &VideoPlayerTransport::changed);
    connect(player, &QMediaPlayer::metaDataChanged, this, &VideoPlayerTransport::changed);
    // Set after the connections, so a status or error reported while the source is being set is
    // not missed.
    player->setSource(QUrl::fromLocalFile(m_target));
    onStatus();
}

void QtVideoTransport::onStatus() {
    if (!m_player) return;
    const auto status = m_player->mediaStatus();
    // An error after a successful load no longer changes the settled result; it reaches the screen
    // through `hasError` in `onTick`.
    if (m_player->error() != QMediaPlayer::NoError || status == QMediaPlayer::InvalidMedia) {
        const QString text = m_player->errorString();
        // Empty text would count as success, so a fixed text stands in for a missing one.
        settle(text.isEmpty() ? QStringLiteral("the video cannot be played") : text);
    } else if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferingMedia ||
               status == QMediaPlayer::BufferedMedia || status == QMediaPlayer::EndOfMedia) {
        // Every status from loaded on counts as success. While the media is still loading nothing
        // is settled and the wait goes on.
        settle(std::nullopt);
    }
    Q_EMIT changed();
}

void QtVideoTransport::release() {
    if (!m_player) return;
    // Disconnected first, so the player's last signals reach nobody.
    m_player->disconnect(this);
    m_player->stop();
    m_player->setVideoOutput(static_cast<QObject*>(nullptr));
    // The player goes before the audio output it was given in `load`.
    m_player.reset();
    m_audio.reset();
}

void QtVideoTransport::play() {
    if (m_player) m_player->play();
}

void QtVideoTransport::pause() {
    if (m_player) m_player->pause();
}

void QtVideoTransport::seekTo(Millis position) {
    if (m_player) m_player->setPosition(position.count());
}

bool QtVideoTransport::isPlaying() const {
    return m_player && m_player->playbackState() == QMediaPlayer::PlayingState;
}

Millis QtVideoTransport::position() const {
    return m_player ? Millis(m_player->position()) : 0ms;
}

Millis QtVideoTransport::duration() const {
    return m_player ? Millis(m_player->duration()) : 0ms;
}

// The size of the frames in the view comes first, the file's metadata only until that is known.
// 1920 by 1080 gives about 1.78; 0 makes `boxRatio` fall back to 16:9.
double QtVideoTransport::aspectRatio() const {
    if (!m_player) return 0;
    QSize size = m_pictureSize;
    if (size.isEmpty()) size = m_player->metaData().value(QMediaMetaData::Resolution).toSize();
    return size.isEmpty() ? 0 : double(size.width()) / double(size.height());
}

bool QtVideoTransport::hasError() const {
    return m_player && m_player->error() != QMediaPlayer::NoError;
}

void QtVideoTransport::setView(QObject* view) {
    m_view = view;
    if (!m_player) return;
    m_player->setVideoOutput(view);
    // The picture's size is known once frames reach the view. The sink announces it while it holds
    // its own lock, so it is read after that call has returned.
    if (auto* sink = m_player->videoSink())
        connect(
            sink, &QVideoSink::videoSizeChanged, this,
            [this, sink = QPointer<QVideoSink>(sink)] {
                // The call is queued, so the player may have been released or the sink destroyed
                // since it was posted.
                if (!sink || !m_player) return;
                m_pictureSize = sink->videoSize();
                Q_EMIT changed();
            },
            Qt::QueuedConnection);
}

std::unique_ptr<VideoPlayerTransport> transportFor(const ReceivedItem& item) {
    return std::make_unique<QtVideoTransport>(item.target);
}

// --- TvVideoScreenModel

TvVideoScreenModel::TvVideoScreenModel(ReceivedItem item, TransportFactory factory, QObject* parent)
    : QObject(parent), m_item(std::move(item)), m_transport(factory(m_item)) {
    m_hide.setSingleShot(true);
    // Fires once per start. When it finds the video paused it is not started again here; the next
    // `reveal` or `scheduleHide` does that.
    connect(&m_hide, &QTimer::timeout, this, [this] {
        // While paused the controls stay.
        if (m_closed || !m_transport->isPlaying()) return;
        m_controlsVisible = false;
        Q_EMIT changed();
    });
    // Connected before `initialize`, which may settle and send `changed` during the call.
    connect(m_transport.get(), &VideoPlayerTransport::changed, this, &TvVideoScreenModel::onTick);
    auto init = m_transport->initialize();
    spawn(whenReady(this, std::move(init)), "video initialisation");
}

TvVideoScreenModel::~TvVideoScreenModel() {
    close();
}

// Static, with a guarded pointer instead of `this`, because the model may be destroyed while the
// media is still loading.
QCoro::Task<void> TvVideoScreenModel::whenReady(QPointer<TvVideoScreenModel> self, QCoro::Task<void> init) {
    bool ok = true;
    try {
        co_await std::move(init);
    } catch (const std::exception& e) {
        qCInfo(lcApp) << "video not playable:" << e.what();
        ok = false;
    }
    // Closing disposes the transport, which ends the wait with an error. Leaving here keeps that
    // from being shown as a failed video.
    if (!self || self->m_closed) co_return;
    if (ok) {
        self->ready();
    } else {
        self->m_failed = true;
        Q_EMIT self->changed();
    }
}

// The controls show from the start, so the timer is started here to fade them without a key press.
void TvVideoScreenModel::ready() {
    m_transport->play();
    scheduleHide();
    Q_EMIT changed();
}

void TvVideoScreenModel::onTick() {
    if (m_closed) return;
    // The failure stays: nothing sets `m_failed` back, even if the player's error clears.
    if (m_transport->hasError() && !m_failed) m_failed = true;
    Q_EMIT changed();
}

bool TvVideoScreenModel::initialized() const {
    return !m_closed && m_transport->isInitialized();
}

bool TvVideoScreenModel::playing() const {
    return !m_closed && m_transport->isPlaying();
}

double TvVideoScreenModel::progress() const {
    const qint64 duration = m_transport->duration().count();
    // Keeps the division from a zero duration, as before loading and after closing. Otherwise
    // 30,000 of 120,000 ms gives 0.25.
    if (duration < 1) return 0;
    return double(m_transport->position().count()) / double(duration);
}

QString TvVideoScreenModel::timeText() const {
    return formatPlayTime(m_transport->position()) + QStringLiteral(" / ") +
           formatPlayTime(m_transport->duration());
}

double TvVideoScreenModel::boxRatio() const {
    const double ratio = m_transport->aspectRatio();
    return std::isfinite(ratio) && ratio > 0 ? ratio : 16.0 / 9.0;
}

void TvVideoScreenModel::setIncoming(TvIncoming* incoming) {
    if (m_closed || incoming == m_incoming) return;
    // Otherwise the former model's changes would go on calling `onIncoming`.
    disconnect(m_incomingWatch);
    m_incoming = incoming;
    // Binding to a model counts as a turn to active when it is active.
    m_incomingWasActive = false;
    if (incoming)
        m_incomingWatch =
            connect(incoming, &TvTransferTracker::changed, this, &TvVideoScreenModel::onIncoming);
    Q_EMIT incomingChanged();
    onIncoming();
}

void TvVideoScreenModel::onIncoming() {
    if (m_closed) return;
    const bool active = m_incoming && m_incoming->active();
    // The model changes on every progress event of a transfer: only the start of incoming activity
    // pauses, so a viewer who resumes while a file arrives keeps watching.
    const bool started = active && !m_incomingWasActive;
    // Recorded before the checks below, so a transfer that began while the video was paused or
    // loading does not pause it later. Activity has to end and start again for another pause.
    m_incomingWasActive = active;
    if (!started || !m_transport->isInitialized() || !m_transport->isPlaying()) return;
    m_transport->pause();
    reveal(true);
}

bool TvVideoScreenModel::onKey(TvKey key) {
    const PlayerCommand command = playerCommandFor(key);
    if (command == PlayerCommand::none || m_closed) return false;
    // Swallowed until the player is ready.
    if (!m_transport->isInitialized()) return true;
    auto& t = *m_transport;
    switch (command) {
    case PlayerCommand::toggle:
        if (t.isPlaying()) {
            t.pause();
            // Stops the hide timer, so the controls stay for as long as the video is paused.
            reveal(true);
        } else {
            // At the end, toggling starts over: at 59,800 of 60,000 ms it seeks to 0 before
            // playing.
            if (atEnd(t.position(), t.duration())) t.seekTo(0ms);
            t.play();
            reveal();
        }
        break;
    case PlayerCommand::back:
    case PlayerCommand::forward: {
        const Millis step = command == PlayerCommand::back ? -10s : 10s;
        t.seekTo(seekTarget(t.position(), t.duration(), step));
        // The controls come back; they stay while paused and fade again while playing.
        reveal(!t.isPlaying());
        break;
    }
    case PlayerCommand::reveal:
        reveal(!t.isPlaying());
        break;
    // Already returned above; listed so that the switch names every command.
    case PlayerCommand::none:
        break;
    }
    return true;
}

// A key code without a TV key counts as not taken.
bool TvVideoScreenModel::pressKey(int qtKey) {
    const auto key = tvKeyOf(qtKey);
    return key && onKey(*key);
}

void TvVideoScreenModel::attachView(QObject* view) {
    if (!m_closed) m_transport->setView(view);
}

// Without `stay` the timer starts anew, so each key press gives the controls their full time
// again.
void TvVideoScreenModel::reveal(bool stay) {
    if (m_closed) return;
    m_controlsVisible = true;
    Q_EMIT changed();
    if (stay)
        m_hide.stop();
    else
        scheduleHide();
}

void TvVideoScreenModel::scheduleHide() {
    // Starting a running timer restarts it, so at most one hide is pending.
    m_hide.start(uiTiming().videoOverlayHide);
}

void TvVideoScreenModel::close() {
    if (m_closed) return;
    m_closed = true;
    m_hide.stop();
    disconnect(m_incomingWatch);
    // Cut off before `dispose`, which may still send `changed` when loading had not ended. The
    // transport object itself lives on until the model ends, so the getters can still ask it.
    m_transport->disconnect(this);
    m_transport->dispose();
}

} // namespace zuvo
