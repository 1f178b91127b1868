#include "zuvo/ui/phone/qr_reader.h"

#include <ZXing/ReadBarcode.h>

// ZXing's headers define FormatError and ChecksumError as macros; in a unity batch they would
// rewrite the core's error classes of the same names in the files compiled after this one.
#undef FormatError
#undef ChecksumError

namespace zuvo {

std::vector<ScannedCode> readQrCodes(const QImage& picture) {
    std::vector<ScannedCode> codes;
    if (picture.isNull()) return codes;
    // The reader works on grey levels; a converted copy keeps the caller's picture as it is.
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                                int(grey.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    for (const auto& result : ZXing::ReadBarcodes(view, hints)) {
        if (!result.isValid()) continue;
        ScannedCode code;
        const std::string text = result.text();
        if (!text.empty() && result.contentType() != ZXing::ContentType::Binary)
            code.rawText = QString::fromStdString(text);
        codes.push_back(std::move(code));
    }
    return codes;
}

} // namespace zuvo
