import Zuvo.Widgets
import Zuvo.Links

// The settings that go with e-mailed links, on the settings page.
LinkSettingsRows {
    controller: ZuvoScope.of
}
