import QtQuick
import Zuvo
import Zuvo.Links

// The settings that go with e-mailed links, on the settings page.
LinkSettingsRows {
    controller: ZuvoScope.of
}
