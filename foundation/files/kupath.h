#pragma once
// Small string and path helpers. Paths are joined with "/"; both "/" and "\" are read as separators.

#include <string>

// The non-empty parts joined in order, with a "/" between two parts unless the text so far already
// ends with "/" or "\".
std::string kuMakePath(const std::string& part1, const std::string& part2,
                       const std::string& part3 = std::string(),
                       const std::string& part4 = std::string());

// The text after the last ".", or empty when there is none.
std::string kuFileExtension(const std::string& path);

// The text before the last "/" or "\", or empty when there is neither.
std::string kuDirectoryPart(const std::string& path);

// Copies with every character passed through C tolower / toupper.
std::string kuToLower(const std::string& text);
std::string kuToUpper(const std::string& text);

std::string kuUIntToString(unsigned int value);
