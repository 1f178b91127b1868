#include "zuvo_core/src/link.h"

#include <algorithm>
#include <cstring>

#include <QtEndian>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/heap.h"
#include "zuvo_core/src/hex.h"
#include "zuvo_core/src/log.h"

namespace zuvo {

QString toString(LinkKind kind) {
    return kind == LinkKind::lan ? QStringLiteral("lan") : QStringLiteral("p2p");
}

TransferPath transferPathOf(LinkKind kind) {
    return kind == LinkKind::lan ? TransferPath::lan : TransferPath::p2p;
}

int linkRank(LinkKind kind) {
    return kind == LinkKind::lan ? 2 : 1;
}

// ---- PipeInput ----------------------------------------------------------------------------------------

PipeInput::PipeInput() : m_state(std::make_shared<State>()) {}

Subscription PipeInput::listen(DataHandler onData, EndHandler onEnd) {
    auto state = m_state;
    const auto id = state->nextId++;
    state->listener = id;
    state->onData = std::move(onData);
    state->onEnd = std::move(onEnd);
    if (!state->queue.empty() && !state->scheduled) {
        // Hand over what arrived before anyone listened after the current event, so the new
        // listener's owner finishes setting itself up first.
        state->scheduled = true;
        std::weak_ptr<State> weak = state;
        postToLoop([weak] {
            if (auto s = weak.lock()) {
                s->scheduled = false;
                deliver(s);
            }
        });
    }
    std::weak_ptr<State> weak = state;
    return Subscription([weak, id] {
        auto s = weak.lock();
        if (!s || s->listener != id) return;
        s->listener = 0;
        s->onData = nullptr;
        s->onEnd = nullptr;
    });
}

void PipeInput::add(const QByteArray& chunk) {
    if (m_state->ended) return;
    push(Event{chunk, false, std::nullopt});
}

void PipeInput::end(std::optional<QString> error) {
    if (m_state->ended) return;
    m_state->ended = true;
    push(Event{QByteArray(), true, std::move(error)});
}

bool PipeInput::isEnded() const {
    return m_state->ended;
}

void PipeInput::push(Event event) {
    // A handler may destroy this input (its pipe dropped on the link's end): deliver through a state
    // of our own, not through the member.
    const std::shared_ptr<State> state = m_state;
    state->queue.push_back(std::move(event));
    if (state->listener && !state->scheduled) deliver(state);
}

void PipeInput::deliver(const std::shared_ptr<State>& state) {
    // A handler may add to the input (or end it) while it runs: those events join the queue and this
    // loop delivers them after the current one, in order.
    if (state->delivering) return;
    state->delivering = true;
    while (state->listener && !state->queue.empty()) {
        Event event = std::move(state->queue.front());
        state->queue.pop_front();
        if (event.end) {
            auto onEnd = std::move(state->onEnd);
            state->listener = 0;
            state->onData = nullptr;
            state->onEnd = nullptr;
            if (onEnd) onEnd(event.error);
        } else {
            auto onData = state->onData; // the handler may cancel its own subscription
            if (onData) onData(event.data);
        }
    }
    state->delivering = false;
}

// ---- Link::Buffer -------------------------------------------------------------------------------------

void Link::Buffer::add(const QByteArray& chunk) {
    if (chunk.isEmpty()) return;
    m_chunks.push_back(chunk);
    m_total += chunk.size();
}

void Link::Buffer::copyOut(char* out, qsizetype n) const {
    qsizetype offset = m_offset;
    for (auto it = m_chunks.begin(); n > 0; ++it) {
        const qsizetype part = std::min(n, it->size() - offset);
        std::memcpy(out, it->constData() + offset, size_t(part));
        out += part;
        n -= part;
        offset = 0;
    }
}

QByteArray Link::Buffer::take(qsizetype n, bool peek) {
    // A large piece that lies inside the first chunk is handed out without a copy.
    QByteArray out;
    if (n >= kShareFrom && !m_chunks.empty() && m_chunks.front().size() - m_offset >= n &&
        m_chunks.front().data_ptr().isMutable()) { // owns its buffer (not raw data)
        out = sharedSlice(m_chunks.front(), m_offset, n);
    } else {
        out = QByteArray(n, Qt::Uninitialized);
        copyOut(out.data(), n);
    }
    if (peek) return out;
    m_total -= n;
    while (n > 0) {
        const qsizetype left = m_chunks.front().size() - m_offset;
        if (n < left) {
            m_offset += n;
            break;
        }
        n -= left;
        m_chunks.pop_front();
        m_offset = 0;
    }
    return out;
}

// ---- Link ---------------------------------------------------------------------------------------------

namespace {
using std::chrono::steady_clock;

Millis remaining(steady_clock::time_point deadline) {
    return std::chrono::duration_cast<Millis>(deadline - steady_clock::now());
}

// Waits for a read until the handshake's deadline; none when it ran out or the read failed.
template <typename T>
QCoro::Task<std::optional<T>> readBefore(Completion<std::optional<T>> read,
                                         steady_clock::time_point deadline) {
    const auto got = co_await waitWithin(read, remaining(deadline));
    if (!got) co_return std::nullopt;
    std::optional<T> value = *got;
    co_return value;
}

bool textIs(const Json& object, const char* key, const std::string& expected) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}
} // namespace

Link::Link(LinkKind kind, std::shared_ptr<DirectPipe> pipe, QByteArray controlKey, QByteArray ownId,
           LinkTiming timing)
    : m_kind(kind), m_pipe(std::move(pipe)), m_ownId(std::move(ownId)), m_controlKey(std::move(controlKey)),
      m_timing(timing) {
    if (m_ownId.size() != kIdSize) throw ArgumentError("own id must be 16 bytes");
    m_input = m_pipe->input().listen([this](const QByteArray& chunk) { received(chunk); },
                                     [this](const std::optional<QString>&) { closeSoon(); });
}

Link::~Link() {
    m_input.cancel();
}

void Link::received(const QByteArray& chunk) {
    if (isClosed()) return;
    m_buffer.add(chunk);
    pump();
}

void Link::pump() {
    // A handler that sets a new handler, or sends, pumps again from inside; the outer loop already
    // goes on with the next frame, so the inner call has nothing to do.
    if (m_pumping) return;
    m_pumping = true;
    const auto self = weak_from_this().lock(); // a handler may drop the last owner
    qsizetype need = 0; // further bytes without which nothing more can be read; 0 when not waiting
    while (!isClosed()) {
        if (m_rawWaiter) {
            if (m_buffer.size() < m_rawLength) {
                need = m_rawLength - m_buffer.size();
                break;
            }
            auto waiter = *m_rawWaiter;
            m_rawWaiter.reset();
            waiter.complete(m_buffer.take(m_rawLength));
            continue;
        }
        if (m_buffer.size() < 4) {
            need = 4 - m_buffer.size();
            break;
        }
        const QByteArray head = m_buffer.take(4, true);
        const quint32 length = qFromBigEndian<quint32>(head.constData());
        if (length < kMinFrameLength || length > kMaxFrameLength) {
            closeSoon();
            break;
        }
        if (!m_frameWaiter && !(m_ready && m_onMessage)) break; // kept until someone reads
        if (m_buffer.size() < qsizetype(length) + 4) {
            need = qsizetype(length) + 4 - m_buffer.size();
            break;
        }
        m_buffer.take(4);
        Frame frame{m_buffer.take(kIdSize), m_buffer.take(qsizetype(length) - kIdSize)};
        if (m_frameWaiter) {
            auto waiter = *m_frameWaiter;
            m_frameWaiter.reset();
            waiter.complete(std::move(frame));
        } else if (m_peer && frame.sender == *m_peer) {
            const auto handler = m_onMessage; // it may replace itself
            handler(*this, frame.payload);
        }
        // A frame from any other device is dropped; the link stays open.
    }
    m_pumping = false;
    // Tells the pipe how much this link waits for, so that a socket hands the rest of a frame over in
    // one piece (then taken without a copy) rather than in the pieces it came in.
    if (!isClosed()) m_pipe->expect(need);
}

void Link::closeSoon() {
    spawn(close(), "closing a direct link");
}

QCoro::Task<void> Link::close() {
    if (isClosed()) co_return;
    const auto self = weak_from_this().lock(); // watchers of `closed` may drop the last owner
    const auto pipe = m_pipe;
    m_closed.complete(true);
    if (m_rawWaiter) {
        auto waiter = *m_rawWaiter;
        m_rawWaiter.reset();
        waiter.complete(std::nullopt);
    }
    if (m_frameWaiter) {
        auto waiter = *m_frameWaiter;
        m_frameWaiter.reset();
        waiter.complete(std::nullopt);
    }
    m_input.cancel();
    try {
        co_await pipe->close();
    } catch (const std::exception& e) {
        qCDebug(lcCore).noquote() << "closing a direct pipe failed:" << e.what();
    }
}

QCoro::Task<std::optional<QByteArray>> Link::readRaw(qsizetype n, Deadline deadline) {
    if (isClosed()) co_return std::nullopt;
    Completion<std::optional<QByteArray>> read;
    m_rawLength = n;
    m_rawWaiter = read;
    pump();
    co_return co_await readBefore(read, deadline);
}

QCoro::Task<std::optional<Link::Frame>> Link::readFrame(Deadline deadline) {
    if (isClosed()) co_return std::nullopt;
    Completion<std::optional<Frame>> read;
    m_frameWaiter = read;
    pump();
    co_return co_await readBefore(read, deadline);
}

QCoro::Task<bool> Link::runDialer(QByteArray peerId, QString transferId) {
    const auto self = weak_from_this().lock();
    if (m_handshakeStarted || isClosed()) co_return false;
    m_handshakeStarted = true;
    const Deadline deadline = steady_clock::now() + m_timing.handshake;
    bool ok = false;
    try {
        ok = co_await dial(std::move(peerId), std::move(transferId), deadline);
    } catch (const std::exception& e) {
        qCDebug(lcCore).noquote() << "direct-link hello failed:" << e.what();
    }
    co_return co_await finishHandshake(ok);
}

QCoro::Task<bool> Link::runListener(Authorise authorise) {
    const auto self = weak_from_this().lock();
    if (m_handshakeStarted || isClosed()) co_return false;
    m_handshakeStarted = true;
    const Deadline deadline = steady_clock::now() + m_timing.handshake;
    bool ok = false;
    try {
        ok = co_await listen(std::move(authorise), deadline);
    } catch (const std::exception& e) {
        qCDebug(lcCore).noquote() << "direct-link hello failed:" << e.what();
    }
    co_return co_await finishHandshake(ok);
}

QCoro::Task<bool> Link::finishHandshake(bool ok) {
    if (ok && !isClosed()) {
        m_ready = true;
        pump();
        co_return true;
    }
    co_await close();
    co_return false;
}

QCoro::Task<bool> Link::dial(QByteArray peerId, QString transferId, Deadline deadline) {
    const auto nonce = co_await readRaw(kNonceLength, deadline);
    if (!nonce) co_return false;
    const QByteArray m = randomBytes(kNonceLength);
    const std::string mText = ss(base64Encode(m));
    Json hello = Json::object();
    hello["t"] = "direct.hello";
    hello["id"] = ss(transferId);
    hello["n"] = ss(base64Encode(*nonce));
    hello["m"] = mText;
    const QByteArray sealed = sealControl(m_controlKey, m_ownId, peerId, hello);
    m_peer = peerId;
    if (!send(sealed)) co_return false;

    const auto frame = co_await readFrame(deadline);
    if (!frame || frame->sender != peerId) co_return false;
    const auto answer = openControl(m_controlKey, peerId, m_ownId, frame->payload);
    co_return answer && answer->is_object() && textIs(*answer, "t", "direct.ok") &&
        textIs(*answer, "id", ss(transferId)) && textIs(*answer, "m", mText);
}

QCoro::Task<bool> Link::listen(Authorise authorise, Deadline deadline) {
    const QByteArray nonce = randomBytes(kNonceLength);
    m_pipe->add(nonce); // the only unframed bytes on a link
    const auto frame = co_await readFrame(deadline);
    if (!frame) co_return false;
    const auto hello = openControl(m_controlKey, frame->sender, m_ownId, frame->payload);
    if (!hello || !hello->is_object() || !textIs(*hello, "t", "direct.hello")) co_return false;
    const auto id = hello->find("id");
    const auto m = hello->find("m");
    if (id == hello->end() || !isHex32(*id) || !textIs(*hello, "n", ss(base64Encode(nonce))) ||
        m == hello->end() || !m->is_string())
        co_return false;
    const QString transferId = qs(id->get<std::string>());
    if (!authorise || !authorise(transferId, hexEncode(frame->sender))) co_return false;
    m_peer = frame->sender;
    Json ok = Json::object();
    ok["t"] = "direct.ok";
    ok["id"] = *id;
    ok["m"] = *m;
    co_return send(sealControl(m_controlKey, m_ownId, frame->sender, ok));
}

void Link::writeHead(char* out, qsizetype payloadSize) const {
    qToBigEndian<quint32>(quint32(kIdSize + payloadSize), out);
    std::memcpy(out + 4, m_ownId.constData(), size_t(kIdSize));
}

bool Link::handOver(const std::function<void()>& write) {
    try {
        write();
    } catch (const std::exception& e) {
        qCDebug(lcCore).noquote() << "direct-link write failed:" << e.what();
        closeSoon();
        return false;
    }
    return true;
}

bool Link::send(const QByteArray& payload) {
    if (m_kind != LinkKind::lan || payload.size() < kShareFrom) return send(QByteArrayView(payload));
    if (isClosed()) return false;
    QByteArray head(4 + kIdSize, Qt::Uninitialized);
    writeHead(head.data(), payload.size());
    return handOver([&] { m_pipe->addFrame(head, payload); });
}

bool Link::send(QByteArrayView payload) {
    if (isClosed()) return false;
    const qsizetype size = 4 + kIdSize + payload.size();
    // Frames come from a small pool: a fresh buffer of a chunk's size for every frame is slower than
    // the copy itself.
    const QByteArray frame = m_framePool.build(size, [&](char* out) {
        writeHead(out, payload.size());
        if (!payload.isEmpty()) std::memcpy(out + 4 + kIdSize, payload.data(), size_t(payload.size()));
    });
    return handOver([&] {
        if (m_kind == LinkKind::lan) {
            m_pipe->add(frame);
        } else {
            for (qsizetype offset = 0; offset < size; offset += kP2pSlice)
                m_pipe->add(frame.mid(offset, std::min(kP2pSlice, size - offset)));
        }
    });
}

QCoro::Task<void> Link::flush() {
    if (isClosed()) co_return;
    co_await m_pipe->flush(m_timing.flushLimit);
}

void Link::setOnMessage(MessageHandler handler) {
    m_onMessage = std::move(handler);
    if (m_ready) pump();
}

} // namespace zuvo
