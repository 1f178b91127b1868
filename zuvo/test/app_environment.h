#pragma once

// The launch environment of an application under test: its state and receive folders below one
// folder of the test, the relay the test runs, no command runner, and direct links off (they would
// use this machine's own network and a STUN server; their tests set them up on loopback or in a
// network namespace).

#include <QUrl>

#include "zuvo/app/environment.h"
#include "zuvo_core/testsupport/testsupport.h"

namespace zuvo::test {

inline QCoro::Task<ZuvoEnvironment> detectTestEnvironment(QString root, QUrl relay, QString hostName) {
    LaunchPlatform platform = LaunchPlatform::system();
    platform.environment = {{"ZUVO_STATE_DIR", root + "/state"},
                            {"ZUVO_DOWNLOAD_DIR", root + "/downloads"},
                            {"ZUVO_RELAY", relay.toString()},
                            {"ZUVO_DIRECT", "off"}};
    platform.commands = nullptr;
    platform.hostName = [hostName] { return hostName; };
    co_return co_await ZuvoEnvironment::detect(platform);
}

} // namespace zuvo::test
