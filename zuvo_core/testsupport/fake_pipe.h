#pragma once

// A byte pipe that tests drive by hand, for links without sockets.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>

#include "zuvo_core/src/errors.h"
#include "zuvo_core/src/link.h"

namespace zuvo::test {

// What the link writes is recorded (and passed on to a partner pipe after the current event, as a socket
// would); what the test feeds arrives on the link's input.
class FakePipe : public DirectPipe {
public:
    PipeInput& input() override { return m_input; }
    void add(const QByteArray& bytes) override {
        if (closed) throw StateError("pipe closed");
        if (failWrites) throw StateError("pipe overflow");
        if (dropWrites) return;
        if (recordWrites) writes.append(bytes);
        if (auto other = partner.lock()) {
            std::weak_ptr<FakePipe> weak = other;
            postToLoop([weak, bytes] {
                if (auto p = weak.lock()) p->feed(bytes);
            });
        }
    }
    QCoro::Task<void> close() override {
        ++closeCalls;
        closed = true;
        m_input.end();
        if (closeEndsPartner) {
            if (auto other = partner.lock()) {
                std::weak_ptr<FakePipe> weak = other;
                postToLoop([weak] {
                    if (auto p = weak.lock()) p->end();
                });
            }
        }
        co_return;
    }
    void feed(const QByteArray& bytes) { m_input.add(bytes); }
    void end(std::optional<QString> error = std::nullopt) { m_input.end(std::move(error)); }
    QByteArray written() const { return writes.join(); }

    // Two pipes whose writes reach each other and whose closes end each other's input, like the two
    // ends of a connection.
    static std::pair<std::shared_ptr<FakePipe>, std::shared_ptr<FakePipe>> connected() {
        auto a = std::make_shared<FakePipe>();
        auto b = std::make_shared<FakePipe>();
        a->partner = b;
        b->partner = a;
        a->closeEndsPartner = b->closeEndsPartner = true;
        a->recordWrites = b->recordWrites = false;
        return {a, b};
    }

    QList<QByteArray> writes;
    std::weak_ptr<FakePipe> partner;
    bool closed = false;
    bool failWrites = false;
    bool dropWrites = false;       // writes vanish, as on a connection that died silently
    bool recordWrites = true;      // keep what was written in `writes`
    bool closeEndsPartner = false; // closing ends the partner's input
    int closeCalls = 0;

private:
    PipeInput m_input;
};

} // namespace zuvo::test
