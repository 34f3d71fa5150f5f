/*
 * Reads files in 1 MiB blocks through OpenSSL's EVP digest and turns the result into hexadecimal
 * text. Hashing alone and hashing while copying share one read loop, digest_of; the copy passes a
 * callback that writes each block just after it was hashed, so digest and copy come from a single
 * read. Failures travel as exceptions, on which the copy removes its target.
 */
#include "toolkit/sha512.h"

#include "frame/errors.h"
#include "platform/raw_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace toolkit {

namespace {

using Sink = void (*)(void* context, const unsigned char* data, size_t size);

// The digest of the file's bytes, each block also handed to `sink` when one is given.
std::string digest_of(const std::string& path, Sink sink, void* context) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        throw frame::KolvraneError("Cannot open " + path + ": " + std::strerror(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1)
        throw frame::KolvraneError("SHA-512 digest unavailable");
    // Large reads: the digest, not the system calls, should set the pace on big downloads.
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1)
            throw frame::KolvraneError("SHA-512 digest failed for " + path);
        if (n > 0 && sink)
            sink(context, buffer.data(), n);
        // fread returns a short count only at the end of the file or on an error, so ferror tells
        // the two apart. A file of exactly 1 MiB takes a second read, which returns 0.
        if (n < buffer.size()) {
            if (std::ferror(file.get()))
                throw frame::KolvraneError("Cannot read " + path + ": " + std::strerror(errno));
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        throw frame::KolvraneError("SHA-512 digest failed for " + path);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x3f gives '3' (0x3f >> 4 = 3), then 'f' (0x3f & 15 = 15).
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

} // namespace

std::string file_sha512(const std::string& path) {
    return digest_of(path, nullptr, nullptr);
}

std::string copy_with_sha512(const std::string& from, const std::string& to, unsigned mode) {
    platform::RawFile copy;
    // Created outside the try block: when this fails because `to` already exists, the cleanup
    // below must not remove that file.
    if (!copy.create_new(to, mode))
        throw frame::KolvraneError("Cannot create " + to + ": " + std::strerror(errno));
    try {
        std::string digest = digest_of(
            from,
            [](void* context, const unsigned char* data, size_t size) {
                auto* file = static_cast<platform::RawFile*>(context);
                if (!file->write(std::string_view(reinterpret_cast<const char*>(data), size)))
                    throw frame::KolvraneError(std::string("Cannot write the copy: ") + std::strerror(errno));
            },
            &copy);
        copy.close();
        return digest;
    } catch (...) {
        copy.close();
        std::remove(to.c_str());
        throw;
    }
}

bool digest_equals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative char values other than EOF, hence the casts to
               // unsigned char.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace toolkit
