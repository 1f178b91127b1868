#pragma once

// A stand-in for the desktop host at the far end of the Mac channel, for tests of the application
// side: a scripted end (records, answers from a script, makes the host's own calls such as
// windowShown, dragUpdate, drop or quitRequested) on the host's end of a fresh pair.

#include "zuvo/test/mac/scripted_end.h"

namespace zuvo::test {

using HostCall = ChannelCall;

class ScriptedHost : public ScriptedEnd {
public:
    // Makes a connected pair of ends and answers on the host's one.
    ScriptedHost() : ScriptedHost(MacChannelEnd::createPair()) {}

    MacChannelEndPtr appEnd() const { return m_app; }
    MacChannelEndPtr hostEnd() const { return m_host; }

private:
    explicit ScriptedHost(std::pair<MacChannelEndPtr, MacChannelEndPtr> ends)
        : ScriptedEnd(ends.first), m_host(ends.first), m_app(ends.second) {}

    MacChannelEndPtr m_host;
    MacChannelEndPtr m_app;
};

} // namespace zuvo::test
