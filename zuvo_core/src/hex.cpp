/*
 * Converts between raw bytes and hex or base64 text, and tests text for the 32-digit lower-case
 * hex form. The isHex32 overloads share one template, and both base64 decoders check the length
 * rule of their form before strictBase64 decodes. Bad base64 gives an empty optional, while bad
 * hex throws FormatError.
 */
#include "zuvo_core/src/hex.h"

#include "zuvo_core/src/errors.h"

namespace zuvo {

namespace {
template <typename Str> bool hex32(const Str& v) {
    if (v.size() != 32) return false;
    for (auto c : v) {
        unsigned u;
        if constexpr (std::is_same_v<decltype(c), QChar>)
            u = c.unicode();
        else
            u = static_cast<unsigned char>(c);
        // Upper case fails here although hexDecode takes it, so an accepted value has just one
        // spelling.
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f'))) return false;
    }
    return true;
}

int hexValue(QChar c) {
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

std::optional<QByteArray> strictBase64(const QString& text, QByteArray::Base64Options options) {
    auto result =
        QByteArray::fromBase64Encoding(text.toLatin1(), options | QByteArray::AbortOnBase64DecodingErrors);
    if (!result || !text.isSimpleText()) return std::nullopt;
    for (QChar c : text)
        if (c.unicode() > 0x7f) return std::nullopt;
    return *result;
}
} // namespace

bool isHex32(const QString& value) {
    return hex32(value);
}
bool isHex32(const std::string& value) {
    return hex32(value);
}
bool isHex32(const nlohmann::ordered_json& value) {
    // The type test must come first: get_ref throws when the value holds another type.
    return value.is_string() && hex32(value.get_ref<const std::string&>());
}

QString hexEncode(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

QByteArray hexDecode(const QString& text) {
    if (text.size() % 2 != 0) throw FormatError("odd hex length");
    QByteArray out(text.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size(); ++i) {
        const int hi = hexValue(text[2 * i]);
        const int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) throw FormatError("invalid hex digit");
        // For "2F", hi is 2 and lo is 15, giving 0x20 | 0x0F = 47.
        out[i] = char((hi << 4) | lo);
    }
    return out;
}

QString base64Encode(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

QString base64UrlEncode(const QByteArray& bytes) {
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QByteArray> base64Decode(const QString& text) {
    // Padding fills the last group to four characters: "YQ==" passes, "YQ" does not.
    if (text.size() % 4 != 0) return std::nullopt;
    return strictBase64(text, QByteArray::Base64Encoding);
}

std::optional<QByteArray> base64UrlDecode(const QString& text) {
    // One character left over after groups of four carries 6 bits, too few for a byte; two or
    // three give one or two bytes.
    if (text.contains(QLatin1Char('=')) || text.size() % 4 == 1) return std::nullopt;
    return strictBase64(text, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace zuvo
