#pragma once

// Runs one side of a link's handshake for tests that wire two pipes together.

#include <optional>

#include "zuvo_core/src/link.h"

namespace zuvo::test {

// Dials `peer` when given, otherwise listens and accepts any dialer; `ready` gets the outcome.
inline QCoro::Task<void> runLinkSide(std::shared_ptr<Link> link, std::optional<QByteArray> peer,
                                     QString transferId, std::optional<bool>* ready) {
    if (peer) {
        auto dial = link->runDialer(*peer, transferId);
        *ready = co_await std::move(dial);
    } else {
        auto listen = link->runListener([](const QString&, const QString&) { return true; });
        *ready = co_await std::move(listen);
    }
}

} // namespace zuvo::test
