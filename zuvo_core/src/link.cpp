#include "zuvo_core/src/link.h"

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
    m_state->queue.push_back(std::move(event));
    if (m_state->listener && !m_state->scheduled) deliver(m_state);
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

} // namespace zuvo
