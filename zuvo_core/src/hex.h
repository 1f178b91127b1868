#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

namespace zuvo {

// True only for a text of exactly 32 characters from 0-9 and a-f.
bool isHex32(const QString& value);
bool isHex32(const std::string& value);
// Any JSON value: only a string that passes the text test is accepted.
bool isHex32(const nlohmann::ordered_json& value);

// Two lower-case digits per byte, most significant first.
QString hexEncode(const QByteArray& bytes);
// Either letter case; throws FormatError ("odd hex length" for odd lengths).
QByteArray hexDecode(const QString& text);

// Padded standard base64, and unpadded base64url (no "=").
QString base64Encode(const QByteArray& bytes);
QString base64UrlEncode(const QByteArray& bytes);
// Strict decoders: none (empty optional) when the text is not valid in that alphabet.
std::optional<QByteArray> base64Decode(const QString& text);
std::optional<QByteArray> base64UrlDecode(const QString& text);

// Conversions between the JSON library's UTF-8 strings and Qt text.
inline QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}
inline std::string ss(const QString& s) {
    return s.toStdString();
}

} // namespace zuvo
