/*
 * Implements peer connections and data channels on GStreamer's webrtcbin element. The factory
 * starts GStreamer, puts a webrtcbin into a pipeline of its own and hands both to a peer, which
 * creates channels or receives them from the other side. Signal handlers run on GStreamer's
 * threads: they copy what they need and post it through a Mailbox to the event loop, where the
 * peer and channel objects keep their state. Operations that answer through a promise come back by
 * the same road and resume the waiting coroutine. Teardown first clears the mailbox owner, then
 * disconnects the handlers, and for a peer stops the pipeline last.
 */
#include "zuvo/p2p/webrtc_plugin.h"

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/events.h"

namespace zuvo {

namespace {

// Goes up in the peer's constructor and down at the end of its shutDown, after the pipeline has
// stopped, so zero means that no peer still has a running connection.
std::atomic<int> g_livePeers{0};

// How long a closing peer connection waits for its channels to finish closing, and how often it looks.
constexpr int kChannelCloseWait = 1000; // ms
// 1000 / 20 gives at most 50 looks, about one second in all.
constexpr int kChannelClosePoll = 20;   // ms

// The layout of webrtcbin's session description record (a boxed type of the WebRTC library, which the
// build does not link): its SDP type and the parsed message. The record's copy and free functions
// allocate and release it with g_new0/g_free and the message with the SDP library, as done here.
struct SessionDescription {
    int type; // 1 offer, 2 provisional answer, 3 answer, 4 rollback
    GstSDPMessage* sdp;
};
constexpr int kSdpOffer = 1;
constexpr int kSdpAnswer = 3;

// Reads an enum property as its nickname, such as "open", so the code needs no enum types from the
// WebRTC library. A missing property or an unknown value gives an empty word, which the state
// mappers below turn into none.
QString enumWord(GObject* object, const char* property) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
    if (!spec || !G_IS_PARAM_SPEC_ENUM(spec)) return {};
    gint value = 0;
    g_object_get(object, property, &value, nullptr);
    GEnumValue* found = g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, value);
    return found ? QString::fromUtf8(found->value_nick) : QString();
}

// Asked before setting properties that an installed version may lack, because GLib logs a warning
// when an unknown one is set.
bool hasProperty(gpointer object, const char* property) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), property) != nullptr;
}

// Carries reports from GStreamer's threads to the event loop for one object, in the order they were
// made. `owner` is set and cleared on the event loop only, and reports run there only while it is set,
// so a report never reaches an object that closed or died.
template <typename Owner> class Mailbox : public std::enable_shared_from_this<Mailbox<Owner>> {
public:
    Owner* owner = nullptr;
    // A setting fixed before the first handler is connected, readable from any thread.
    qint64 setting = 0;

    // Any thread.
    void post(std::function<void(Owner&)> fn) {
        // Without an application object there is no event loop to deliver to, and the report is
        // dropped.
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [self = this->shared_from_this(), fn = std::move(fn)] {
                // The owner is tested when the report runs, not when it was posted, so one still
                // queued when its object closes does nothing. The captured `self` keeps the
                // mailbox alive until then.
                if (self->owner) fn(*self->owner);
            },
            Qt::QueuedConnection);
    }
};

// What a GObject signal handler is given: the mailbox, kept alive until the handler is disconnected.
template <typename Owner> struct HandlerData {
    std::shared_ptr<Mailbox<Owner>> box;
    // GLib calls this when the handler's closure is finished with, which gives back that handler's
    // share of the mailbox.
    static void destroy(gpointer data, GClosure*) { delete static_cast<HandlerData*>(data); }
    static Mailbox<Owner>& of(gpointer data) { return *static_cast<HandlerData*>(data)->box; }
};

template <typename Owner>
gulong connectSignal(gpointer instance, const char* name, GCallback callback,
                     const std::shared_ptr<Mailbox<Owner>>& box) {
    // Each connection gets its own HandlerData, since each is deleted separately on disconnect.
    // The returned id is what disconnectAll needs later.
    return g_signal_connect_data(instance, name, callback, new HandlerData<Owner>{box},
                                 &HandlerData<Owner>::destroy, GConnectFlags(0));
}

void disconnectAll(gpointer instance, std::vector<gulong>& ids) {
    // GLib warns about ids that are no longer connected, hence the test. Clearing the list makes a
    // second call harmless, which matters as a channel runs release() both in close() and in its
    // destructor.
    for (const gulong id : ids)
        if (g_signal_handler_is_connected(instance, id)) g_signal_handler_disconnect(instance, id);
    ids.clear();
}

// The outcome of one promise: its reply (may be none) or an error text.
struct PromiseOutcome {
    std::shared_ptr<GstStructure> reply;
    std::optional<QString> error;
};

// A reply belongs to its promise and goes away with it. The copy can travel to the event loop and
// outlive the promise.
std::shared_ptr<GstStructure> ownStructure(const GstStructure* s) {
    if (!s) return {};
    return std::shared_ptr<GstStructure>(gst_structure_copy(s), gst_structure_free);
}

// An error the implementation put into a reply, if any.
std::optional<QString> replyError(const GstStructure* reply) {
    // Gives none when the reply has no "error" field, the GError's own message when there is one,
    // and a general text when the field holds something else.
    if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
    const GValue* value = gst_structure_get_value(reply, "error");
    if (value && G_VALUE_HOLDS(value, G_TYPE_ERROR)) {
        const auto* error = static_cast<const GError*>(g_value_get_boxed(value));
        if (error && error->message) return QString::fromUtf8(error->message);
    }
    return QStringLiteral("operation failed");
}

class PlatformRtcChannel;

// A GStreamer data channel with its signal handlers, released unless a channel object adopts it.
struct ChannelHandle {
    GObject* channel = nullptr; // owned reference
    std::shared_ptr<Mailbox<PlatformRtcChannel>> box;
    std::vector<gulong> handlers;
    bool adopted = false;

    // Runs to effect when no channel object took the handle, for example when a remote channel
    // arrives and nobody listens for it. Handlers go first so that the close below reports
    // nothing. Once adopted, PlatformRtcChannel drops the reference instead.
    ~ChannelHandle() {
        if (adopted || !channel) return;
        disconnectAll(channel, handlers);
        g_signal_emit_by_name(channel, "close");
        g_object_unref(channel);
    }
};

// ---- channel -------------------------------------------------------------------------------------------

class PlatformRtcChannel : public RtcChannel {
public:
    // Connects the channel's signals; called where the channel appears (for a remote channel, on a
    // GStreamer thread), so that nothing it reports before its object exists is lost.
    static std::shared_ptr<ChannelHandle> watch(GObject* channel, qint64 lowThreshold) {
        auto handle = std::make_shared<ChannelHandle>();
        // The handle takes over the caller's reference: createChannel passes the one it got from
        // the signal, and onDataChannel adds one before calling.
        handle->channel = channel;
        handle->box = std::make_shared<Mailbox<PlatformRtcChannel>>();
        if (hasProperty(channel, "buffered-amount-low-threshold"))
            g_object_set(channel, "buffered-amount-low-threshold", guint64(lowThreshold), nullptr);
        auto& h = handle->handlers;
        const auto& box = handle->box;
        // Opening and closing are heard twice, through the property and through on-open or
        // on-close. Both lead to onReadyState, and stateChanged drops the repeat.
        h.push_back(connectSignal(channel, "notify::ready-state", G_CALLBACK(onReadyState), box));
        h.push_back(connectSignal(channel, "on-open", G_CALLBACK(onOpenOrClose), box));
        h.push_back(connectSignal(channel, "on-close", G_CALLBACK(onOpenOrClose), box));
        h.push_back(connectSignal(channel, "on-error", G_CALLBACK(onError), box));
        h.push_back(connectSignal(channel, "on-message-data", G_CALLBACK(onData), box));
        h.push_back(connectSignal(channel, "on-message-string", G_CALLBACK(onString), box));
        h.push_back(connectSignal(channel, "on-buffered-amount-low", G_CALLBACK(onLow), box));
        return handle;
    }

    // Must run on the event loop, because it sets the mailbox owner. Reports of this channel that
    // are already queued but have not run yet will reach the new object.
    explicit PlatformRtcChannel(std::shared_ptr<ChannelHandle> handle) : m_handle(std::move(handle)) {
        m_handle->adopted = true;
        m_handle->box->owner = this;
        gchar* label = nullptr;
        g_object_get(m_handle->channel, "label", &label, nullptr);
        m_label = QString::fromUtf8(label);
        g_free(label);
        // The state found now counts as already known. If the channel is open at this point, a
        // queued "open" is not reported again, so whoever receives the object should look at
        // state() first.
        m_lastReported = readState();
    }

    // Gives up the handlers and the reference without asking the channel to close; that request is
    // made by close().
    ~PlatformRtcChannel() override {
        release();
        g_object_unref(m_handle->channel);
    }

    QString label() const override { return m_label; }

    RtcChannelState state() const override {
        // Answers closed as soon as close() was called, even while the GStreamer channel
        // underneath is still closing. The peer's channelsStillClosing reads the real state
        // instead.
        if (m_closed) return RtcChannelState::closed;
        return readState().value_or(RtcChannelState::connecting);
    }

    // A remembered amount, renewed by refreshBufferedAmount() and by low reports. Sending does not
    // change it, so refresh before relying on it.
    qint64 bufferedAmount() const override { return m_buffered; }

    QCoro::Task<void> refreshBufferedAmount() override {
        if (!m_closed) m_buffered = readBuffered();
        co_return;
    }

    QCoro::Task<void> send(QByteArray bytes) override {
        if (m_closed || readState() != RtcChannelState::open)
            throw StateError(QStringLiteral("data channel is not open"));
        // The bytes are copied here, so the array may go away. The unref after the emission drops
        // just this function's reference.
        GBytes* data = g_bytes_new(bytes.constData(), gsize(bytes.size()));
        g_signal_emit_by_name(m_handle->channel, "send-data", data);
        g_bytes_unref(data);
        co_return;
    }

    QCoro::Task<void> close() override {
        if (!m_closed) {
            // The flag and release() come before the signal, so the closing is not reported back
            // to the listeners and a second close() does nothing.
            m_closed = true;
            release();
            g_signal_emit_by_name(m_handle->channel, "close");
        }
        co_return;
    }

protected:
    // Messages that came before anyone listened are handed over once someone does.
    void binaryHandlerSet() override {
        // The flush is posted, not run here, so a listener is not called from inside the call that
        // installs it. flushBacklog checks again for a listener when it runs.
        if (m_backlog.empty() || !hasBinaryHandler()) return;
        m_handle->box->post([](PlatformRtcChannel& c) { c.flushBacklog(); });
    }

private:
    std::optional<RtcChannelState> readState() const {
        return channelStateFromWord(enumWord(m_handle->channel, "ready-state"));
    }

    qint64 readBuffered() const {
        guint64 amount = 0;
        g_object_get(m_handle->channel, "buffered-amount", &amount, nullptr);
        return qint64(amount);
    }

    // Clearing the owner first silences reports already queued; disconnecting then stops new ones.
    // The channel reference stays, as close() still needs it for its signal.
    void release() {
        m_handle->box->owner = nullptr;
        disconnectAll(m_handle->channel, m_handle->handlers);
        clearCallbacks();
        m_backlog.clear();
    }

    void stateChanged(const QString& word) {
        const auto mapped = channelStateFromWord(word);
        // Words without a mapping and repeats end here. When a channel opens, the property change
        // and on-open can both bring "open": the first is reported, the second equals
        // m_lastReported and is dropped.
        if (!mapped || mapped == m_lastReported) return;
        m_lastReported = mapped;
        reportState(*mapped);
    }

    void message(const QByteArray& bytes) {
        // A message may not overtake older ones that still wait. With A and B stored and a
        // listener just set, C can arrive before the posted flush: it joins the queue, and A, B, C
        // go out in that order.
        if (!hasBinaryHandler() || !m_backlog.empty()) {
            m_backlog.push_back(bytes);
            if (hasBinaryHandler()) flushBacklog();
            return;
        }
        reportBinary(bytes);
    }

    void flushBacklog() {
        // The conditions are tested again in each round, because the listener may close the
        // channel or remove itself while it handles a message.
        while (!m_backlog.empty() && hasBinaryHandler() && !m_closed) {
            // Taken out of the queue before it is reported, so a flush started from within the
            // listener does not deliver it twice.
            const QByteArray bytes = std::move(m_backlog.front());
            m_backlog.pop_front();
            reportBinary(bytes);
        }
    }

    void lowReported(qint64 amount) {
        // Stored before reporting, so a listener that asks bufferedAmount() sees the amount that
        // caused the report.
        m_buffered = amount;
        reportBufferedAmount();
    }

    // GStreamer's threads.
    static void onReadyState(GObject* channel, GParamSpec*, gpointer data) {
        // Read on the reporting thread, so the posted word is the state near the time of the
        // signal and not the one when the event loop gets to it.
        const QString word = enumWord(channel, "ready-state");
        HandlerData<PlatformRtcChannel>::of(data).post(
            [word](PlatformRtcChannel& c) { c.stateChanged(word); });
    }
    static void onOpenOrClose(GObject* channel, gpointer data) { onReadyState(channel, nullptr, data); }
    // An error goes to the debug log and no further; listeners learn of trouble through a change
    // of state.
    static void onError(GObject*, GError* error, gpointer) {
        qDebug().noquote() << "zuvo: data channel error:" << (error ? error->message : "unknown");
    }
    static void onData(GObject*, GBytes* bytes, gpointer data) {
        // The size stays 0 when there are no bytes, so an empty message still arrives, as an empty
        // array. The copy is needed because the buffer is lent for the length of the signal.
        gsize size = 0;
        const auto* raw = static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
        QByteArray copy(raw, qsizetype(size));
        HandlerData<PlatformRtcChannel>::of(data).post(
            [copy = std::move(copy)](PlatformRtcChannel& c) { c.message(copy); });
    }
    // The text itself is not passed on, just the fact that a text message came.
    static void onString(GObject*, gchar*, gpointer data) {
        HandlerData<PlatformRtcChannel>::of(data).post([](PlatformRtcChannel& c) { c.reportText(); });
    }
    static void onLow(GObject* channel, gpointer data) {
        guint64 amount = 0;
        g_object_get(channel, "buffered-amount", &amount, nullptr);
        HandlerData<PlatformRtcChannel>::of(data).post(
            [amount](PlatformRtcChannel& c) { c.lowReported(qint64(amount)); });
    }

    std::shared_ptr<ChannelHandle> m_handle;
    QString m_label;
    bool m_closed = false;
    qint64 m_buffered = 0;
    std::optional<RtcChannelState> m_lastReported;
    // Messages waiting for a listener, oldest first.
    std::deque<QByteArray> m_backlog;
};

// ---- peer ----------------------------------------------------------------------------------------------

class PlatformRtcPeer : public RtcPeer {
public:
    // Takes over the pipeline reference. createPeer builds the peer before it starts the pipeline,
    // so the handlers are in place before the first candidate or state change.
    PlatformRtcPeer(GstElement* pipeline, GstElement* webrtc, qint64 lowThreshold)
        : m_pipeline(pipeline), m_webrtc(webrtc), m_lowThreshold(lowThreshold),
          m_box(std::make_shared<Mailbox<PlatformRtcPeer>>()) {
        ++g_livePeers;
        m_box->owner = this;
        // onDataChannel runs on a GStreamer thread and must not touch the peer, so it reads the
        // threshold from the mailbox.
        m_box->setting = lowThreshold;
        m_handlers.push_back(connectSignal(m_webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), m_box));
        m_handlers.push_back(
            connectSignal(m_webrtc, "notify::ice-connection-state", G_CALLBACK(onIceState), m_box));
        m_handlers.push_back(
            connectSignal(m_webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), m_box));
        m_handlers.push_back(connectSignal(m_webrtc, "on-data-channel", G_CALLBACK(onDataChannel), m_box));
    }

    // Stops at once, without giving channels time to finish closing; close() is the way that
    // waits.
    ~PlatformRtcPeer() override { shutDown(); }

    QCoro::Task<std::shared_ptr<RtcChannel>> createChannel() override {
        ensureOpen();
        // With "negotiated" false the channel is announced over the connection itself, so the
        // other side hears of it through its own on-data-channel signal.
        GstStructure* options =
            gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, "protocol", G_TYPE_STRING, "sctp",
                              "negotiated", G_TYPE_BOOLEAN, FALSE, nullptr);
        GObject* channel = nullptr;
        g_signal_emit_by_name(m_webrtc, "create-data-channel", "zuvo", options, &channel);
        gst_structure_free(options);
        if (!channel) throw StateError(QStringLiteral("could not create the data channel"));
        auto handle = PlatformRtcChannel::watch(channel, m_lowThreshold);
        track(handle);
        std::shared_ptr<RtcChannel> made = std::make_shared<PlatformRtcChannel>(handle);
        co_return made;
    }

    QCoro::Task<RtcDescription> createOffer() override {
        // The second argument is both the field to look up in the reply and the type written into
        // the description.
        auto task = describe("create-offer", QStringLiteral("offer"));
        auto description = co_await std::move(task);
        co_return description;
    }

    QCoro::Task<RtcDescription> createAnswer() override {
        auto task = describe("create-answer", QStringLiteral("answer"));
        auto description = co_await std::move(task);
        co_return description;
    }

    QCoro::Task<void> setLocalDescription(RtcDescription description) override {
        auto task = applyDescription("set-local-description", std::move(description));
        co_await std::move(task);
    }

    QCoro::Task<void> setRemoteDescription(RtcDescription description) override {
        auto task = applyDescription("set-remote-description", std::move(description));
        co_await std::move(task);
    }

    QCoro::Task<void> addCandidate(RtcCandidate candidate) override {
        ensureOpen();
        // parseSignal lets an empty line through, so a caller that passes received candidates on
        // has to expect this error or skip such lines.
        if (candidate.candidate.isEmpty()) throw ArgumentError(QStringLiteral("empty candidate"));
        const QByteArray line = candidate.candidate.toUtf8();
        g_signal_emit_by_name(m_webrtc, "add-ice-candidate", guint(candidate.sdpMLineIndex.value_or(0)),
                              line.constData());
        co_return;
    }

    // Stopping webrtcbin tells the other side nothing: a channel's close reaches it only as the stream
    // reset that the channel sends, and that goes out on the connection's own threads. So a close first
    // lets the channels finish closing, for a short while, and only then stops the connection.
    QCoro::Task<void> close() override {
        // A second call returns at once, even while the first still waits, so its return does not
        // mean that the connection has stopped.
        if (m_closed || m_closing) co_return;
        // From here ensureOpen refuses new operations, while the mailbox stays open and answers to
        // running ones still arrive.
        m_closing = true;
        for (int waited = 0; waited < kChannelCloseWait / kChannelClosePoll; ++waited) {
            // The look comes before the wait, so a peer without open or closing channels stops
            // with no delay.
            if (!channelsStillClosing()) break;
            co_await timerCompletion(std::chrono::milliseconds(kChannelClosePoll));
        }
        shutDown();
    }

private:
    void ensureOpen() const {
        if (m_closed || m_closing) throw StateError(QStringLiteral("peer connection closed"));
    }

    void track(const std::shared_ptr<ChannelHandle>& handle) {
        // Entries of channels that are gone are cleared out whenever a new one is added, which
        // keeps the list from growing over a long connection.
        std::erase_if(m_channels, [](const std::weak_ptr<ChannelHandle>& c) { return c.expired(); });
        m_channels.push_back(handle);
    }

    // True while a channel of this connection is open or closing: open ones are asked to close here.
    bool channelsStillClosing() {
        bool any = false;
        for (const auto& weak : m_channels) {
            const auto handle = weak.lock();
            if (!handle) continue;
            // Asks the GStreamer object, not the channel class, so a channel already closed
            // through its own close() is still waited for until its stream has really finished.
            const auto state = channelStateFromWord(enumWord(handle->channel, "ready-state"));
            if (state == RtcChannelState::open) g_signal_emit_by_name(handle->channel, "close");
            // An open channel counts in the look that asks it to close. A usual course is open,
            // then closing 20 ms later, then closed, at which point the wait ends. Channels still
            // connecting do not hold it up.
            if (state == RtcChannelState::open || state == RtcChannelState::closing) any = true;
        }
        return any;
    }

    // Emits an operation that answers through a promise and waits for the answer on the event loop.
    QCoro::Task<PromiseOutcome> withPromise(const char* signal, gpointer argument) {
        // Runs at the call, not at the first co_await, because QCoro tasks start at once.
        // applyDescription depends on this.
        ensureOpen();
        const quint64 id = ++m_nextPromise;
        Completion<PromiseOutcome> done;
        // Registered before the signal goes out, so that settle finds the entry by its id, and
        // shutDown can end the wait if no answer comes.
        m_pending.emplace(id, done);
        struct Data {
            std::shared_ptr<Mailbox<PlatformRtcPeer>> box;
            quint64 id;
        };
        GstPromise* promise = gst_promise_new_with_change_func(
            [](GstPromise* p, gpointer raw) {
                auto* data = static_cast<Data*>(raw);
                PromiseOutcome outcome;
                // The result is already fixed when this callback runs, so the call does not block
                // and just tells a reply from an interruption or expiry.
                if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
                    const GstStructure* reply = gst_promise_get_reply(p);
                    outcome.error = replyError(reply);
                    outcome.reply = ownStructure(reply);
                } else
                    outcome.error = QStringLiteral("operation interrupted");
                const quint64 which = data->id;
                // Carries the id and not the Completion. If the peer has shut down, the mailbox
                // drops the report, and shutDown has already ended the wait with an error.
                data->box->post([which, outcome](PlatformRtcPeer& peer) { peer.settle(which, outcome); });
            },
            new Data{m_box, id}, [](gpointer raw) { delete static_cast<Data*>(raw); });
        g_signal_emit_by_name(m_webrtc, signal, argument, promise);
        // Drops this side's reference; webrtcbin holds its own until it has answered. The Data
        // record is deleted when the promise is freed.
        gst_promise_unref(promise);
        const PromiseOutcome outcome = co_await done;
        if (outcome.error) throw StateError(*outcome.error);
        co_return outcome;
    }

    void settle(quint64 id, const PromiseOutcome& outcome) {
        const auto it = m_pending.find(id);
        if (it == m_pending.end()) return;
        auto done = it->second;
        // Removed before completing, because completing may resume a coroutine that starts another
        // operation and changes the map.
        m_pending.erase(it);
        done.complete(outcome);
    }

    QCoro::Task<RtcDescription> describe(const char* signal, QString type) {
        auto task = withPromise(signal, nullptr);
        const PromiseOutcome outcome = co_await std::move(task);
        const QByteArray field = type.toUtf8();
        const GValue* value =
            outcome.reply ? gst_structure_get_value(outcome.reply.get(), field.constData()) : nullptr;
        // The record is borrowed from the reply, which `outcome` keeps alive until the text has
        // been made.
        const auto* description =
            value ? static_cast<const SessionDescription*>(g_value_get_boxed(value)) : nullptr;
        if (!description || !description->sdp) throw StateError(QStringLiteral("no %1 was made").arg(type));
        gchar* text = gst_sdp_message_as_text(description->sdp);
        RtcDescription made{type, QString::fromUtf8(text)};
        g_free(text);
        co_return made;
    }

    QCoro::Task<void> applyDescription(const char* signal, RtcDescription description) {
        // Checked before the text is parsed, so a closed connection is reported as such and not as
        // a bad description. withPromise checks again.
        ensureOpen();
        int type = 0;
        if (description.type == QLatin1String("offer"))
            type = kSdpOffer;
        else if (description.type == QLatin1String("answer"))
            type = kSdpAnswer;
        else
            throw ArgumentError(QStringLiteral("unknown description type ") + description.type);
        // Nothing is sent to webrtcbin until the text has parsed, so malformed SDP ends in a
        // FormatError and leaves the connection as it was.
        GstSDPMessage* sdp = nullptr;
        const QByteArray text = description.sdp.toUtf8();
        if (gst_sdp_message_new_from_text(text.constData(), &sdp) != GST_SDP_OK || !sdp)
            throw FormatError(QStringLiteral("invalid session description"));
        // The type is looked up by name since its library is not linked. It is registered by now,
        // because webrtcbin has been created and uses it.
        const GType boxType = g_type_from_name("GstWebRTCSessionDescription");
        auto* record = static_cast<SessionDescription*>(g_malloc0(sizeof(SessionDescription)));
        record->type = type;
        // The record owns the message from here, and freeing the record as its boxed type frees
        // both.
        record->sdp = sdp;
        // The signal takes its own copy of the record while it is emitted.
        std::shared_ptr<SessionDescription> owned(
            record, [boxType](SessionDescription* r) { g_boxed_free(boxType, r); });
        auto task = withPromise(signal, record);
        // The task has already run up to its wait, so the signal is out and the record can go
        // before the answer comes. Were tasks started only when awaited, the signal would receive
        // freed memory.
        owned.reset();
        co_await std::move(task);
    }

    // Reached from close() and from the destructor; the flag lets the second call pass without
    // effect. It is set first so that code resumed by the completions below is refused by
    // ensureOpen.
    void shutDown() {
        if (m_closed) return;
        m_closed = true;
        m_box->owner = nullptr;
        clearCallbacks();
        disconnectAll(m_webrtc, m_handlers);
        // Operations still waiting for the implementation end here: it will not answer them any more.
        auto pending = std::exchange(m_pending, {});
        // Works on a local list, as a resumed coroutine may look at m_pending while this loop
        // runs.
        for (auto& [id, done] : pending)
            done.complete(PromiseOutcome{{}, QStringLiteral("peer connection closed")});
        // Stopping the pipeline closes the connection and joins GStreamer's threads for it; this runs on
        // the event loop, never inside a GStreamer callback.
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        // One unref is enough: the pipeline owns the webrtcbin, so m_webrtc is merely cleared.
        gst_object_unref(m_pipeline);
        m_pipeline = nullptr;
        m_webrtc = nullptr;
        --g_livePeers;
    }

    // Both the ICE state and the connection state feed reportState, so one change may be reported
    // from two sides. Words without a mapping, such as "new", are passed over.
    void iceState(const QString& word) {
        if (const auto mapped = peerStateFromIce(word)) reportState(*mapped);
    }
    void connectionState(const QString& word) {
        if (const auto mapped = peerStateFromConnection(word)) reportState(*mapped);
    }
    void localCandidate(const QString& line, int mline) {
        if (line.isEmpty()) return;
        // The signal names just the media line, so sdpMid stays absent, and encodeCandidate writes
        // it as null.
        reportLocalCandidate(RtcCandidate{line, std::nullopt, mline});
    }
    void remoteChannel(const std::shared_ptr<ChannelHandle>& handle) {
        if (!hasRemoteChannelHandler()) return; // the handle closes the channel
        track(handle);
        auto channel = std::make_shared<PlatformRtcChannel>(handle);
        reportRemoteChannel(channel);
    }

    // GStreamer's threads.
    static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
        // The text is lent for the length of the signal, so it is copied before posting.
        const QString line = QString::fromUtf8(candidate);
        HandlerData<PlatformRtcPeer>::of(data).post(
            [line, mline](PlatformRtcPeer& p) { p.localCandidate(line, int(mline)); });
    }
    static void onIceState(GObject* webrtc, GParamSpec*, gpointer data) {
        const QString word = enumWord(webrtc, "ice-connection-state");
        HandlerData<PlatformRtcPeer>::of(data).post([word](PlatformRtcPeer& p) { p.iceState(word); });
    }
    static void onConnectionState(GObject* webrtc, GParamSpec*, gpointer data) {
        const QString word = enumWord(webrtc, "connection-state");
        HandlerData<PlatformRtcPeer>::of(data).post([word](PlatformRtcPeer& p) { p.connectionState(word); });
    }
    static void onDataChannel(GstElement*, GObject* channel, gpointer data) {
        auto& box = HandlerData<PlatformRtcPeer>::of(data);
        // The signal only lends the channel, hence the extra reference. If the peer has closed
        // before the report runs, the posted handle is the last holder, and its destructor closes
        // the channel.
        auto handle = PlatformRtcChannel::watch(G_OBJECT(g_object_ref(channel)), box.setting);
        box.post([handle](PlatformRtcPeer& p) { p.remoteChannel(handle); });
    }

    // An owned reference. Both element pointers are null after shutDown, so a method has to pass
    // ensureOpen before it uses them.
    GstElement* m_pipeline;
    GstElement* m_webrtc; // owned by the pipeline
    qint64 m_lowThreshold;
    std::shared_ptr<Mailbox<PlatformRtcPeer>> m_box;
    std::vector<gulong> m_handlers;
    std::map<quint64, Completion<PromiseOutcome>> m_pending;
    // Ids count up and are not reused, so a late answer cannot settle a newer operation.
    quint64 m_nextPromise = 0;
    bool m_closed = false;
    // True from the start of close(), while m_closed turns true once the connection is being torn
    // down.
    bool m_closing = false;
    // Weak, so the peer can ask about its channels without keeping them alive.
    std::vector<std::weak_ptr<ChannelHandle>> m_channels;
};

// webrtcbin takes STUN servers as "stun://host:port"; the configuration names them as URIs.
QByteArray stunServer(const QStringList& urls) {
    for (const QString& url : urls) {
        if (url.startsWith(QLatin1String("stun://"))) return url.toUtf8();
        if (url.startsWith(QLatin1String("stun:"))) return "stun://" + url.mid(5).toUtf8();
    }
    return {};
}

} // namespace

std::optional<RtcPeerState> peerStateFromIce(const QString& word) {
    if (word == QLatin1String("checking")) return RtcPeerState::connecting;
    // ICE has two words for a working link, and both count as connected.
    if (word == QLatin1String("connected") || word == QLatin1String("completed"))
        return RtcPeerState::connected;
    if (word == QLatin1String("disconnected")) return RtcPeerState::disconnected;
    if (word == QLatin1String("failed")) return RtcPeerState::failed;
    if (word == QLatin1String("closed")) return RtcPeerState::closed;
    // Covers "new" and the empty word that enumWord gives on failure; callers report nothing for
    // these.
    return std::nullopt;
}

std::optional<RtcPeerState> peerStateFromConnection(const QString& word) {
    if (word == QLatin1String("connecting")) return RtcPeerState::connecting;
    if (word == QLatin1String("connected")) return RtcPeerState::connected;
    if (word == QLatin1String("disconnected")) return RtcPeerState::disconnected;
    if (word == QLatin1String("failed")) return RtcPeerState::failed;
    if (word == QLatin1String("closed")) return RtcPeerState::closed;
    return std::nullopt;
}

std::optional<RtcChannelState> channelStateFromWord(const QString& word) {
    if (word == QLatin1String("connecting")) return RtcChannelState::connecting;
    if (word == QLatin1String("open")) return RtcChannelState::open;
    if (word == QLatin1String("closing")) return RtcChannelState::closing;
    if (word == QLatin1String("closed")) return RtcChannelState::closed;
    return std::nullopt;
}

void initialiseGStreamer() {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        // A failure may come without an error record, hence the fallback text. The message is
        // copied before the error is freed.
        const QString message = error && error->message ? QString::fromUtf8(error->message)
                                                        : QStringLiteral("GStreamer could not start");
        g_clear_error(&error);
        throw StateError(message);
    }
}

int livePlatformPeers() {
    return g_livePeers.load();
}

PlatformRtcFactory::PlatformRtcFactory(PlatformRtcOptions options) : m_options(std::move(options)) {}

QCoro::Task<std::shared_ptr<RtcPeer>> PlatformRtcFactory::createPeer(RtcPeerConfig config) {
    if (!m_initialised) {
        if (m_options.initialise)
            m_options.initialise();
        else
            initialiseGStreamer();
        // Set after the start has succeeded, so a start that throws is tried again at the next
        // call.
        m_initialised = true;
    }

    const QByteArray element = m_options.element.toUtf8();
    GstElement* webrtc = gst_element_factory_make(element.constData(), nullptr);
    if (!webrtc) throw RtcUnavailableException(QStringLiteral("plugin not registered"));
    GstElement* pipeline = gst_pipeline_new(nullptr);
    // The bin takes over the new element, which is why the peer holds webrtc as a plain pointer
    // and releases just the pipeline.
    gst_bin_add(GST_BIN(pipeline), webrtc);
    // Nobody reads the pipeline's messages: drop them instead of letting them pile up.
    GstBus* bus = gst_element_get_bus(pipeline);
    // (A handler that drops a message releases it: the message holds a reference on its source, and one
    // kept would keep the whole connection and its threads alive.)
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer) {
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);

    // Enum properties are set by their nicknames, which again avoids the enum types of the WebRTC
    // library. "max-bundle" puts everything on one transport.
    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", "all");
    const QByteArray stun = stunServer(config.iceServers);
    if (!stun.isEmpty()) g_object_set(webrtc, "stun-server", stun.constData(), nullptr);
    GObject* ice = nullptr;
    // Reading an object property adds a reference, so both `ice` and `agent` are released after
    // use.
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        if (hasProperty(ice, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
        // No port mapping requests to routers: host and server-reflexive candidates are what the links use.
        if (hasProperty(ice, "agent")) {
            GObject* agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            if (agent) {
                if (hasProperty(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
                g_object_unref(agent);
            }
        }
        for (const QString& address : m_options.localAddresses) {
            const QByteArray bytes = address.toUtf8();
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", bytes.constData(), &added);
            // A refused address is logged and the rest are still tried; it does not stop the peer
            // from being made.
            if (!added) qDebug().noquote() << "zuvo: ICE refused the local address" << address;
        }
        g_object_unref(ice);
    }

    // The peer owns the pipeline from here, so every way out below releases it.
    auto peer = std::make_shared<PlatformRtcPeer>(pipeline, webrtc, m_options.bufferedAmountLowThreshold);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // No channel exists yet, so close() tears the pipeline down without waiting, and the error
        // is thrown after that.
        auto closing = peer->close();
        co_await std::move(closing);
        // webrtcbin refuses to start only when the elements it is built from are missing.
        throw RtcUnavailableException(
            QStringLiteral("%1 could not start: its parts are missing").arg(m_options.element));
    }
    std::shared_ptr<RtcPeer> made = peer;
    co_return made;
}

} // namespace zuvo
