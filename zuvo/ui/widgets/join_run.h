#pragma once

// The end of a pairing run that a screen shows, handed to the screen's state, and which ends count as
// paired.

#include <functional>
#include <memory>

#include <QObject>

#include "zuvo_core/src/node_join.h"

namespace zuvo {

// Calls `onResult` with the run and how it ended, after the call that completed it (like every
// awaited result), unless `owner` or the run is gone by then. The run is held weakly: a screen that
// dropped it hears nothing.
void whenJoinRunEnds(const std::shared_ptr<JoinSession>& run, QObject* owner,
                     std::function<void(const std::shared_ptr<JoinSession>&, const JoinResult&)> onResult);

// The run joined, granted or found both devices already paired.
bool isPaired(JoinOutcome outcome);

} // namespace zuvo
