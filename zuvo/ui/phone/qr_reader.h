#pragma once

// Reading QR codes back from a picture: what a camera pointed at a shown join code would report.

#include <optional>
#include <vector>

#include <QImage>
#include <QString>

namespace zuvo {

// One code found in a picture: its text, or none when its content is not text.
struct ScannedCode {
    std::optional<QString> rawText;
    bool operator==(const ScannedCode&) const = default;
};

// Every QR code in the picture, in the reader's order (top to bottom); empty when there is none. Safe
// to call from any thread: it touches nothing but the picture.
std::vector<ScannedCode> readQrCodes(const QImage& picture);

} // namespace zuvo
