#include "platform/registry.h"
#include "platform/hexdigit.h"

#include "platform/folders.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

[[noreturn]] void parseError(size_t line, const std::string& what)
{
    throw std::runtime_error("Registry::parse line " + std::to_string(line) + ": " + what);
}

// Reads a double-quoted string with escapes; the rest after the closing quote must be blank.
std::string parseQuoted(std::string_view s, size_t line)
{
    if (s.empty() || s.front() != '"')
        parseError(line, "string value must start with '\"'");
    std::string out;
    size_t i = 1;
    for (;; ++i) {
        if (i >= s.size())
            parseError(line, "unterminated string");
        const char c = s[i];
        if (c == '"')
            break;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= s.size())
            parseError(line, "unterminated string");
        switch (s[i]) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
            const int hi = i + 1 < s.size() ? hexDigitValue(s[i + 1]) : -1;
            const int lo = i + 2 < s.size() ? hexDigitValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                parseError(line, "bad \\x escape");
            out += char(hi << 4 | lo);
            i += 2;
            break;
        }
        default: parseError(line, "unknown escape");
        }
    }
    if (!trim(s.substr(i + 1)).empty())
        parseError(line, "text after the closing quote");
    return out;
}

uint32_t parseDword(std::string_view s, size_t line)
{
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s.remove_prefix(2);
    if (s.empty() || s.size() > 8)
        parseError(line, "dword needs 1 to 8 hexadecimal digits");
    uint32_t v = 0;
    for (char c : s) {
        const int d = hexDigitValue(c);
        if (d < 0)
            parseError(line, "bad hexadecimal digit in dword");
        v = v << 4 | uint32_t(d);
    }
    return v;
}

void appendQuoted(std::string& out, const std::string& s)
{
    static const char digits[] = "0123456789ABCDEF";
    out += '"';
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if ((unsigned char)c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += digits[(unsigned char)c >> 4];
                out += digits[(unsigned char)c & 15];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

bool hasLineBreak(std::string_view s)
{
    return s.find_first_of("\r\n") != std::string_view::npos;
}

void checkKey(std::string_view key)
{
    if (key.empty() || hasLineBreak(key) || trim(key) != key)
        throw std::invalid_argument("Registry::set invalid key path");
}

void checkName(std::string_view name)
{
    if (name.empty() || hasLineBreak(name) || trim(name) != name
        || name.find('=') != std::string_view::npos || name.front() == '[' || name.front() == ';'
        || name.front() == '#')
        throw std::invalid_argument("Registry::set invalid value name");
}

std::string systemError(const std::string& what, const std::string& path)
{
    return what + " \"" + path + "\": " + std::strerror(errno);
}

// mkdir -p of the folders above a file.
void makeParentFolders(const std::string& path, mode_t mode)
{
    size_t pos = 1;
    while ((pos = path.find('/', pos)) != std::string::npos) {
        const std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
            throw std::runtime_error(systemError("Registry::save cannot create folder", dir));
        ++pos;
    }
}

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

std::mutex& writeMutex()
{
    static std::mutex m;
    return m;
}

} // namespace

Registry Registry::parse(std::string_view text)
{
    Registry reg;
    tKey* current = nullptr;
    size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                parseError(lineNo, "key path must end with ']'");
            const std::string_view path = trim(line.substr(1, line.size() - 2));
            if (path.empty())
                parseError(lineNo, "empty key path");
            current = reg.findKey(path);
            if (!current) {
                reg.m_keys.push_back({std::string(path), {}});
                current = &reg.m_keys.back();
            }
            continue;
        }
        if (!current)
            parseError(lineNo, "value outside a key");
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            parseError(lineNo, "expected name = type:value");
        const std::string_view name = trim(line.substr(0, eq));
        const std::string_view rest = trim(line.substr(eq + 1));
        if (name.empty())
            parseError(lineNo, "empty value name");
        const size_t colon = rest.find(':');
        if (colon == std::string_view::npos)
            parseError(lineNo, "expected type:value");
        const std::string_view type = rest.substr(0, colon);
        const std::string_view data = trim(rest.substr(colon + 1));
        tValue value;
        if (equalsNoCase(type, "dword"))
            value = tValue::makeDword(parseDword(data, lineNo));
        else if (equalsNoCase(type, "sz"))
            value = tValue::makeString(parseQuoted(data, lineNo));
        else if (equalsNoCase(type, "expand_sz"))
            value = tValue::makeExpandString(parseQuoted(data, lineNo));
        else
            parseError(lineNo, "unknown type \"" + std::string(type) + "\"");
        bool replaced = false;
        for (auto& e : current->entries)
            if (equalsNoCase(e.name, name)) {
                e.value = std::move(value);
                replaced = true;
                break;
            }
        if (!replaced)
            current->entries.push_back({std::string(name), std::move(value)});
    }
    return reg;
}

std::string Registry::serialize() const
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const auto& key : m_keys) {
        if (!out.empty())
            out += '\n';
        out += '[' + key.path + "]\n";
        for (const auto& e : key.entries) {
            out += e.name + " = ";
            switch (e.value.type) {
            case eType::DWORD:
                out += "dword:0x";
                for (int shift = 28; shift >= 0; shift -= 4)
                    out += digits[(e.value.dword >> shift) & 15];
                break;
            case eType::SZ:
                out += "sz:";
                appendQuoted(out, e.value.text);
                break;
            case eType::EXPAND_SZ:
                out += "expand_sz:";
                appendQuoted(out, e.value.text);
                break;
            }
            out += '\n';
        }
    }
    return out;
}

Registry Registry::load(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Registry();
        throw std::runtime_error(systemError("Registry::load cannot open", path));
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const std::string msg = systemError("Registry::load cannot read", path);
            close(fd);
            throw std::runtime_error(msg);
        }
        if (n == 0)
            break;
        text.append(buf, size_t(n));
    }
    close(fd);
    return parse(text);
}

void Registry::save(const std::string& path, unsigned mode) const
{
    makeParentFolders(path, (mode & 0044) ? 0755 : 0700);
    static std::atomic<unsigned> counter{0};
    const std::string temp =
        path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error(systemError("Registry::save cannot create", temp));
    const std::string text = "; zelbart registry\n" + serialize();
    bool ok = writeAll(fd, text) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        errno = error;
        const std::string msg = systemError("Registry::save cannot write", temp);
        unlink(temp.c_str());
        throw std::runtime_error(msg);
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const std::string err = systemError("Registry::save cannot rename to", path);
        unlink(temp.c_str());
        throw std::runtime_error(err);
    }
}

Registry::tKey* Registry::findKey(std::string_view path)
{
    for (auto& k : m_keys)
        if (equalsNoCase(k.path, path))
            return &k;
    return nullptr;
}

const Registry::tValue* Registry::find(std::string_view key, std::string_view name) const
{
    for (const auto& k : m_keys)
        if (equalsNoCase(k.path, key))
            for (const auto& e : k.entries)
                if (equalsNoCase(e.name, name))
                    return &e.value;
    return nullptr;
}

void Registry::set(std::string_view key, std::string_view name, tValue value)
{
    checkKey(key);
    checkName(name);
    tKey* k = findKey(key);
    if (!k) {
        m_keys.push_back({std::string(key), {}});
        k = &m_keys.back();
    }
    for (auto& e : k->entries)
        if (equalsNoCase(e.name, name)) {
            e.value = std::move(value);
            return;
        }
    k->entries.push_back({std::string(name), std::move(value)});
}

bool Registry::remove(std::string_view key, std::string_view name)
{
    tKey* k = findKey(key);
    if (!k)
        return false;
    for (auto it = k->entries.begin(); it != k->entries.end(); ++it)
        if (equalsNoCase(it->name, name)) {
            k->entries.erase(it);
            return true;
        }
    return false;
}

std::optional<std::string> registryFilePath(RegistryRoot root)
{
    const char* fileName = root == RegistryRoot::CurrentUser ? "hkcu.reg" : "hklm.reg";
    const char* dir = std::getenv("ZELBART_REGISTRY_DIR");
    if (dir && *dir)
        return std::string(dir) + "/" + fileName;
    if (root == RegistryRoot::LocalMachine)
        return std::string("/etc/zelbart/") + fileName;
    const auto base = userConfigBase();
    if (!base)
        return std::nullopt;
    return *base + "/zelbart/" + fileName;
}

std::optional<Registry::tValue> queryRegistryValue(RegistryRoot root, std::string_view key,
                                                   std::string_view name)
{
    try {
        const auto path = registryFilePath(root);
        if (!path)
            return std::nullopt;
        const Registry reg = Registry::load(*path);
        if (const Registry::tValue* v = reg.find(key, name))
            return *v;
    } catch (const std::exception&) {
        // an unreadable or malformed file holds no values for a reader
    }
    return std::nullopt;
}

void setRegistryValue(RegistryRoot root, std::string_view key, std::string_view name,
                      const Registry::tValue& value)
{
    const auto path = registryFilePath(root);
    if (!path)
        throw std::runtime_error("setRegistryValue: no registry folder (neither XDG_CONFIG_HOME nor HOME)");
    std::lock_guard lock(writeMutex());
    Registry reg = Registry::load(*path);
    reg.set(key, name, value);
    reg.save(*path, root == RegistryRoot::CurrentUser ? 0600 : 0644);
}

bool deleteRegistryValue(RegistryRoot root, std::string_view key, std::string_view name)
{
    const auto path = registryFilePath(root);
    if (!path)
        return false;
    std::lock_guard lock(writeMutex());
    Registry reg = Registry::load(*path);
    if (!reg.remove(key, name))
        return false;
    reg.save(*path, root == RegistryRoot::CurrentUser ? 0600 : 0644);
    return true;
}

} // namespace platform
