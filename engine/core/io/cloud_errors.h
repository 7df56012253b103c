#pragma once
#include <stdexcept>
#include <string>

namespace talvex {

// The readers' error: "Format non pris en charge : <ext>" or
// "Fichier illisible : <reason>".
class ReadError : public std::runtime_error {
public:
    enum class Kind { unsupported, malformed };
    static ReadError unsupported(const std::string& extension) {
        return ReadError(Kind::unsupported, extension, "Format non pris en charge : " + extension);
    }
    static ReadError malformed(const std::string& reason) {
        return ReadError(Kind::malformed, reason, "Fichier illisible : " + reason);
    }
    Kind kind() const { return kind_; }
    const std::string& carried() const { return carried_; }

private:
    ReadError(Kind k, std::string carried, const std::string& text)
        : std::runtime_error(text), kind_(k), carried_(std::move(carried)) {}
    Kind kind_;
    std::string carried_;
};

namespace CloudReader {
using ReadError = ::talvex::ReadError;
}

// The writers' error: "Impossible de créer le fichier <path>".
class ExportError : public std::runtime_error {
public:
    static ExportError cannotCreateFile(const std::string& path) { return ExportError(path); }
    const std::string& path() const { return path_; }

private:
    explicit ExportError(const std::string& path)
        : std::runtime_error("Impossible de créer le fichier " + path), path_(path) {}
    std::string path_;
};

// A system error while reading or writing a file (the path and the reason).
class FileSystemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace talvex
