#pragma once

// A stand-in for the application library at the far end of the Mac channel, for tests of the host: a
// scripted end (records the host's calls such as windowShown, drop or quitRequested, answers them from
// a script or holds them, and makes the application side's calls on the host) on a given application
// end.

#include "zuvo/test/mac/scripted_end.h"

namespace zuvo::test {

using AppCall = ChannelCall;

class ScriptedApp : public ScriptedEnd {
public:
    explicit ScriptedApp(MacChannelEndPtr appEnd) : ScriptedEnd(appEnd), m_app(std::move(appEnd)) {}
    MacChannelEndPtr appEnd() const { return m_app; }

private:
    MacChannelEndPtr m_app;
};

} // namespace zuvo::test
