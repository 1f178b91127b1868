#pragma once

// The image that stands in the popup's thumbnail until a preview is loaded, with a short text saying
// which one was chosen ("icon:<path>", "icon:type", "icon:documents" or "icon:generic").

#include <QImage>
#include <QString>

#include "host/popup_content.h"

namespace zuvo::host {

struct PopupIcon {
    QImage image;
    QString source;
};

// - an item that exists: the desktop's icon for it;
// - an item that is gone but whose extension names a known type: that type's theme icon;
// - no item (several arrived): the theme's "document-multiple";
// - otherwise, or when the chosen image is missing: the icon of generic data.
PopupIcon popupIcon(const ReceivedPopupContent& content);

} // namespace zuvo::host
