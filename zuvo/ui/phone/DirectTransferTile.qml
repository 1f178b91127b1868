import Zuvo.Widgets
import Zuvo.Phone

// Whether transfers may go straight to the other devices; follows the controller.
SwitchRow {
    property PhoneSettingsModel model
    switchKey: "direct-transfer"
    iconName: "bolt"
    title: "Direct transfer"
    subtitle: "Send straight to your other devices when possible. When off, everything goes through the zuvo relay."
    on: model ? model.directTransfer : true
    changeAction: function(value) { if (model) model.setDirectTransfer(value) }
}
