/*
 * Looks up environment variables and expands "%NAME%" references in text. A lookup tries the exact
 * name through getenv, then scans environ for an entry whose name differs only in letter case.
 * Expansion walks the text from one percent sign to the next and asks lookUp for each name. lookUp
 * sends the temporary, application-data and common-files names to the folder functions and every
 * other name to the variable lookup.
 */
#include "platform/environment.h"

#include "platform/folders.h"

#include <cstdlib>
#include <strings.h>
#include <unistd.h>

namespace platform {

namespace {

// Ignores case only for ASCII letters; every other byte, non-ASCII ones included, must match
// exactly.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'a' && x <= 'z')
            x = (unsigned char)(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = (unsigned char)(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

enum class Lookup { Found, NotSet, Failed };

// Found fills value. NotSet means an ordinary variable is absent. Failed means a mapped folder
// could not be determined, with problem filled by the folder function when it is given.
Lookup lookUp(std::string_view name, std::string& value, std::string* problem)
{
    std::optional<std::string> folder;
    bool mapped = true;
    if (equalsNoCase(name, "TEMP") || equalsNoCase(name, "TMP"))
        folder = privateUserFolder(problem);
    else if (equalsNoCase(name, "APPDATA"))
        folder = userConfigBase(problem);
    else if (equalsNoCase(name, "COMMONPROGRAMFILES"))
        folder = dataFolder();
    else
        mapped = false;
    if (mapped) {
        if (!folder)
            return Lookup::Failed;
        value = *folder;
        return Lookup::Found;
    }
    auto v = getEnvironmentVariable(name);
    if (!v)
        return Lookup::NotSet;
    value = *v;
    return Lookup::Found;
}

} // namespace

std::optional<std::string> getEnvironmentVariable(std::string_view name)
{
    // An empty name, or one containing '=', cannot name an environ entry, so it is reported as not
    // set.
    if (name.empty() || name.find('=') != std::string_view::npos)
        return std::nullopt;
    const std::string key(name);
    if (const char* v = std::getenv(key.c_str()))
        return std::string(v);
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const size_t eq = entry.find('=');
        if (eq != std::string_view::npos && equalsNoCase(entry.substr(0, eq), name))
            return std::string(entry.substr(eq + 1));
    }
    return std::nullopt;
}

std::optional<std::string> expandEnvironmentStrings(std::string_view text, std::string* problem)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t open = text.find('%', pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, open - pos));
        const size_t close = text.find('%', open + 1);
        // Text from an unmatched '%' to the end is copied unchanged, so "a%b" stays "a%b".
        if (close == std::string_view::npos) {
            out.append(text.substr(open));
            break;
        }
        const std::string_view name = text.substr(open + 1, close - open - 1);
        std::string value;
        // An empty name ("%%") is kept as two percent signs. A reference's closing '%' never opens
        // the next one: with X unset, "%X%Y%" keeps "%X%" and then copies "Y%".
        switch (name.empty() ? Lookup::NotSet : lookUp(name, value, problem)) {
        case Lookup::Found:
            out += value;
            pos = close + 1;
            break;
        case Lookup::NotSet:
            // An unknown reference is kept as it is.
            out.append(text.substr(open, close - open + 1));
            pos = close + 1;
            break;
        case Lookup::Failed:
            return std::nullopt;
        }
    }
    return out;
}

} // namespace platform
