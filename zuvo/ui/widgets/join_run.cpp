/*
 * Delivers the end of a pairing run to its screen on a later turn of the loop, and tells which
 * outcomes count as paired.
 */
#include "zuvo/ui/widgets/join_run.h"

#include <QPointer>

namespace zuvo {

void whenJoinRunEnds(const std::shared_ptr<JoinSession>& run, QObject* owner,
                     std::function<void(const std::shared_ptr<JoinSession>&, const JoinResult&)> onResult) {
    QPointer<QObject> guard(owner);
    std::weak_ptr<JoinSession> weak = run;
    run->result.then([guard, weak, onResult = std::move(onResult)](const JoinResult& result) {
        postToLoop([guard, weak, onResult, result] {
            // Owner and run are checked on delivery, as either may go after the call is posted.
            auto finished = weak.lock();
            if (guard && finished) onResult(finished, result);
        });
    });
}

bool isPaired(JoinOutcome outcome) {
    return outcome == JoinOutcome::joined || outcome == JoinOutcome::granted ||
           outcome == JoinOutcome::alreadyPaired;
}

} // namespace zuvo
