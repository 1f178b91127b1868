#pragma once

// Where the host finds the files it draws with (the popup's typeface, the status icons): the application
// library's assets, built into its resources under ":/assets". Tests point the root at a folder of their own.

#include <QString>

namespace zuvo::host {

// The full path of an asset ("fonts/Outfit-Regular.ttf"), or an empty string when no file is there.
QString assetPath(const QString& relative);

// Replaces the root the assets are read from; an empty root restores the built-in one.
void setAssetRoot(const QString& root);

} // namespace zuvo::host
