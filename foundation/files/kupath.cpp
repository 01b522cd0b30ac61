/*
 * Small string helpers: joining path parts, splitting off an extension or directory part, and
 * per-byte case changes.
 */
#include "foundation/files/kupath.h"

#include <cctype>

std::string kuMakePath(const std::string& part1, const std::string& part2, const std::string& part3,
                       const std::string& part4)
{
    std::string path;
    for (const std::string* part : {&part1, &part2, &part3, &part4}) {
        if (part->empty())
            continue;
        // Parts are not trimmed: ("a/", "b") gives "a/b", but ("a", "/b") gives "a//b", and a
        // leading "/" on the first part stays.
        if (!path.empty() && path.back() != '/' && path.back() != '\\')
            path += '/';
        path += *part;
    }
    return path;
}

std::string kuFileExtension(const std::string& path)
{
    const std::string::size_type dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string kuDirectoryPart(const std::string& path)
{
    const std::string::size_type sep = path.find_last_of("/\\");
    return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

std::string kuToLower(const std::string& text)
{
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string kuToUpper(const std::string& text)
{
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

std::string kuUIntToString(unsigned int value)
{
    return std::to_string(value);
}
