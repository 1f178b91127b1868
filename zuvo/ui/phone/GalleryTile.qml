import Zuvo.Widgets
import Zuvo.Phone

// Whether received photos and videos go to the gallery folders; follows the phone's setting.
SwitchRow {
    property PhoneSettingsModel model
    switchKey: "save-to-gallery"
    iconName: "photo_library"
    title: "Save photos and videos to the gallery"
    titleLines: 2
    subtitle: model ? model.gallerySubtitleFor(PhoneSettings.gallery) : ""
    on: PhoneSettings.gallery
    changeAction: function(value) { if (model) model.setGallery(value) }
}
