#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <QString>

namespace zuvo {

// Base of the errors this system throws; the message is the user- or developer-facing text as is.
class ZuvoError : public std::runtime_error {
public:
    explicit ZuvoError(const std::string& message) : std::runtime_error(message) {}
    explicit ZuvoError(const QString& message) : std::runtime_error(message.toStdString()) {}
    explicit ZuvoError(const char* message) : std::runtime_error(message) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// A caller passed a value that the operation does not take.
class ArgumentError : public ZuvoError {
public:
    using ZuvoError::ZuvoError;

    // An error about one named argument and the value it had, with an optional explanation. Printed as
    // "Invalid argument (name): message: value" ("Invalid argument (name): value" without a message).
    ArgumentError(const QString& name, const QString& invalidValue, const QString& message)
        : ZuvoError(QStringLiteral("Invalid argument (") + name + QStringLiteral("): ") +
                    (message.isEmpty() ? QString() : message + QStringLiteral(": ")) + invalidValue),
          m_name(name), m_invalidValue(invalidValue), m_detail(message) {}

    // The argument's name and its value; empty for errors made from a message alone.
    const QString& argumentName() const { return m_name; }
    const QString& invalidValue() const { return m_invalidValue; }
    // The explanation alone (the whole message for errors made from a message alone).
    QString detail() const { return m_name.isEmpty() ? message() : m_detail; }

private:
    QString m_name;
    QString m_invalidValue;
    QString m_detail;
};

// The object is not in a state where the operation makes sense (e.g. used before init).
class StateError : public ZuvoError {
public:
    using ZuvoError::ZuvoError;
};

// Text or bytes that do not have the expected form. `source` is the text that was refused, when the
// thrower names it (a launch setting keeps the value the user gave).
class FormatError : public ZuvoError {
public:
    using ZuvoError::ZuvoError;
    FormatError(const QString& message, QString source) : ZuvoError(message), m_source(std::move(source)) {}
    const std::optional<QString>& source() const { return m_source; }

private:
    std::optional<QString> m_source;
};

// A file-system operation failed; `path` names the file or folder it was about.
class FileSystemError : public ZuvoError {
public:
    FileSystemError(const QString& message, QString path) : ZuvoError(message), m_path(std::move(path)) {}
    const QString& path() const { return m_path; }

private:
    QString m_path;
};

} // namespace zuvo
