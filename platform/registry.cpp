/*
 * Keeps settings in text files of [key path] sections and name = type:value lines, with dword, sz
 * and expand_sz types, one file per RegistryRoot. Registry::parse and serialize convert between
 * that text and a Registry. Its keys and entries keep file order in vectors and are found
 * case-insensitively through maps from upper-cased names to indexes. Readers go through a per-path
 * cache of parsed files. Writers take a process mutex, then a file lock, then load, change and
 * save the whole file.
 */
#include "platform/registry.h"
#include "platform/hexdigit.h"

#include "platform/filereplace.h"
#include "platform/folders.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace platform {

namespace {

// Only spaces and tabs are blanks; parse removes a trailing '\r' itself.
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

// ASCII-only and locale-independent, so bytes outside a to z, such as those of UTF-8 text, compare
// exactly.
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

// Builds the lookup key of every index map, so names that differ only in ASCII case reach the same
// entry.
std::string upperCase(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = upper(c);
    return out;
}

// registryFileProblem recognises parse failures by this "Registry::parse " prefix.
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
            // Takes exactly two hex digits, e.g. \x41 gives 4 << 4 | 1 = 65; a missing or bad
            // digit fails.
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
    // Only blanks may follow the closing quote, so a ';' comment on the same line as a value is an
    // error.
    if (!trim(s.substr(i + 1)).empty())
        parseError(line, "text after the closing quote");
    return out;
}

// Always hexadecimal with 1 to 8 digits, so the value fits 32 bits: "0x1F" and "1f" both give 31,
// and "10" gives 16. A lone "0x" keeps its prefix, because only longer text is stripped.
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

// Uses only escapes that parseQuoted reads back: control bytes and 0x7F become \xHH, e.g. byte 1
// gives \x01, while bytes from 0x80 up are copied as they are.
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

// A key must fit on its own [path] line: a line break would split it, and parse trims blanks at
// its edges.
void checkKey(std::string_view key)
{
    if (key.empty() || hasLineBreak(key) || trim(key) != key)
        throw std::invalid_argument("Registry::set invalid key path");
}

// A name must come back intact from its name = line: a '=' would end it early, and a leading '[',
// ';' or '#' would turn the line into a key or a comment.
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
    // Starting at 1 skips the root '/': for /etc/a/hklm.reg it makes /etc, then /etc/a, and never
    // the final name after the last '/'.
    size_t pos = 1;
    while ((pos = path.find('/', pos)) != std::string::npos) {
        const std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
            throw std::runtime_error(systemError("Registry::save cannot create folder", dir));
        ++pos;
    }
}

// Both writers take this before the file lock, so the lock order is always mutex, then file.
std::mutex& writeMutex()
{
    static std::mutex m;
    return m;
}

// What identifies the bytes of a file: a rewrite (a new inode by the rename) or any change in
// place alters at least one of these.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0, changed = 0; // ns
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identityOf(const struct stat& st)
{
    return {st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The file's text, at most Registry::kMaxFileSize bytes; nullopt when it does not exist.
std::optional<std::string> readRegistryFile(const std::string& path, FileIdentity* identity)
{
    // A missing file or a missing folder on the path means no file; other errors such as EACCES
    // throw.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throw std::runtime_error(systemError("Registry::load cannot open", path));
    }
    struct stat st{};
    // Taken from the open descriptor, so it describes the file being read even if the path is
    // replaced meanwhile.
    if (identity && fstat(fd, &st) == 0)
        *identity = identityOf(st);
    std::string text;
    char buf[65536];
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
        if (text.size() + size_t(n) > Registry::kMaxFileSize) {
            // also what ends a read of a device that never ends
            close(fd);
            throw std::runtime_error("Registry::load file too large \"" + path + "\"");
        }
        text.append(buf, size_t(n));
    }
    close(fd);
    return text;
}

// Holds an exclusive advisory lock on "<path>.lock" for one read-modify-write of the file. The
// lock file is created beside the registry file and never removed (removing it would let two
// writers lock two different files).
class FileLock
{
public:
    // The lock file lives beside the registry file, so the folders come first: 0755 when mode lets
    // group or others read (0044), else 0700; e.g. 0644 gives 0755.
    FileLock(const std::string& path, unsigned mode)
    {
        makeParentFolders(path, (mode & 0044) ? 0755 : 0700);
        const std::string lockPath = path + ".lock";
        m_fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
        if (m_fd < 0)
            throw std::runtime_error(systemError("Registry: cannot open lock file", lockPath));
        while (flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const std::string msg = systemError("Registry: cannot lock", lockPath);
                close(m_fd);
                throw std::runtime_error(msg);
            }
        }
    }
    ~FileLock() { close(m_fd); } // closing releases the lock
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd = -1;
};

// Parsed files by path, each with the identity of the bytes it was parsed from.
struct CachedFile
{
    FileIdentity identity;
    // False when the file was modified less than kRacyNs before it was read: a change in the
    // same clock tick could leave every part of the identity as it was, so such a file is read
    // again. (A later change gives a later modification time.)
    bool trusted = false;
    std::shared_ptr<const Registry> registry;
};

// Two seconds; a file changed within this span before its read stays untrusted.
constexpr int64_t kRacyNs = 2000000000;

// Uses the same clock as file modification times, so readAt minus modified is the file's age.
int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::mutex& cacheMutex()
{
    static std::mutex m;
    return m;
}

std::unordered_map<std::string, CachedFile>& cache()
{
    static std::unordered_map<std::string, CachedFile> files;
    return files;
}

// The registry in the file now, parsed again only when the file changed; null when it is missing.
std::shared_ptr<const Registry> currentRegistry(const std::string& path)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            throw std::runtime_error(systemError("Registry::load cannot open", path));
        // A missing file drops its entry, so the cache keeps no old Registry alive.
        std::lock_guard lock(cacheMutex());
        cache().erase(path);
        return nullptr;
    }
    {
        std::lock_guard lock(cacheMutex());
        const auto it = cache().find(path);
        // A hit needs a trusted entry with an equal identity. The lock is released before reading,
        // so a slow read or parse holds up no other lookup.
        if (it != cache().end() && it->second.trusted && it->second.identity == identityOf(st))
            return it->second.registry;
    }
    // Taken before the read, so the age errs low and a file changed during the read stays
    // untrusted.
    const int64_t readAt = nowNs();
    FileIdentity identity;
    const std::optional<std::string> text = readRegistryFile(path, &identity);
    if (!text)
        return nullptr;
    // A parse error throws before anything is cached, so a malformed file is read and reported
    // again on each call.
    auto registry = std::make_shared<const Registry>(Registry::parse(*text));
    // E.g. read 5 s after its last change, the age is 5e9 ns > kRacyNs, so the entry is trusted;
    // read 1 s after, the next lookup reads the file again.
    const bool trusted = readAt - identity.modified > kRacyNs;
    std::lock_guard lock(cacheMutex());
    cache()[path] = CachedFile{identity, trusted, registry};
    return registry;
}

} // namespace

// Blank lines and lines starting with ';' or '#' are skipped, '[path]' opens a key, and every
// other line must be name = type:value under a key. A repeated key or name, in any case, merges
// into the first one, and later values win.
Registry Registry::parse(std::string_view text)
{
    Registry reg;
    tKey* current = nullptr;
    size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A last line without '\n' is taken whole; a trailing '\n' adds no extra line.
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
            current = &reg.addKey(path);
            continue;
        }
        if (!current)
            parseError(lineNo, "value outside a key");
        // Splits at the first '=', so string data may hold '=', e.g. a = sz:"x=y".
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
        // The type is not trimmed: "dword :1" fails as unknown type "dword ".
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
        setEntry(*current, name, std::move(value));
    }
    return reg;
}

// Writes keys and entries in stored order, with a blank line between keys and a bare [path] line
// for a key without entries. Dwords get eight digits, e.g. 31 gives dword:0x0000001F.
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
    const std::optional<std::string> text = readRegistryFile(path, nullptr);
    // A missing file gives an empty Registry; read and parse errors throw.
    return text ? parse(*text) : Registry();
}

void Registry::save(const std::string& path, unsigned mode) const
{
    // Folders follow FileLock's 0755 or 0700 rule; parse skips the comment line on the next load.
    makeParentFolders(path, (mode & 0044) ? 0755 : 0700);
    const std::string text = "; zelbart registry\n" + serialize();
    platform::replaceFile(path, text.data(), text.size(), mode_t(mode), "Registry::save");
}

// The returned pointer into m_keys stays valid only until an addKey call that adds a key.
Registry::tKey* Registry::findKey(std::string_view path)
{
    const auto it = m_keyIndex.find(upperCase(path));
    return it == m_keyIndex.end() ? nullptr : &m_keys[it->second];
}

const Registry::tKey* Registry::findKey(std::string_view path) const
{
    const auto it = m_keyIndex.find(upperCase(path));
    return it == m_keyIndex.end() ? nullptr : &m_keys[it->second];
}

// A key added again returns the existing one, with its first spelling: adding "ab" after "AB"
// returns "AB".
Registry::tKey& Registry::addKey(std::string_view path)
{
    const auto [it, added] = m_keyIndex.try_emplace(upperCase(path), m_keys.size());
    if (added)
        m_keys.push_back({std::string(path), {}, {}});
    return m_keys[it->second];
}

// A name set again keeps its first spelling and its position and only takes the new value.
void Registry::setEntry(tKey& key, std::string_view name, tValue value)
{
    const auto [it, added] = key.index.try_emplace(upperCase(name), key.entries.size());
    if (added)
        key.entries.push_back({std::string(name), std::move(value)});
    else
        key.entries[it->second].value = std::move(value);
}

const Registry::tValue* Registry::find(std::string_view key, std::string_view name) const
{
    const tKey* k = findKey(key);
    if (!k)
        return nullptr;
    const auto it = k->index.find(upperCase(name));
    return it == k->index.end() ? nullptr : &k->entries[it->second].value;
}

// Unlike parse, this checks key and name, so a value set here cannot break the lines of the saved
// file.
void Registry::set(std::string_view key, std::string_view name, tValue value)
{
    checkKey(key);
    checkName(name);
    setEntry(addKey(key), name, std::move(value));
}

bool Registry::remove(std::string_view key, std::string_view name)
{
    tKey* k = findKey(key);
    if (!k)
        return false;
    const auto it = k->index.find(upperCase(name));
    if (it == k->index.end())
        return false;
    // Later entries shift down by one, so each index above the removed one drops by one: removing
    // 1 of 0, 1, 2 renumbers 2 to 1. A key left empty stays.
    const size_t at = it->second;
    k->entries.erase(k->entries.begin() + std::ptrdiff_t(at));
    k->index.erase(it);
    for (auto& [upperName, i] : k->index)
        if (i > at)
            --i;
    return true;
}

// An environment variable, when set and not empty, names one folder for both files. Otherwise the
// machine file is under /etc and the user file under the user configuration base, with no path
// when that base is unknown.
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

// Returns a copy of the value; any failure, including an unreadable or malformed file, reads as no
// value.
std::optional<Registry::tValue> queryRegistryValue(RegistryRoot root, std::string_view key,
                                                   std::string_view name)
{
    try {
        const auto path = registryFilePath(root);
        if (!path)
            return std::nullopt;
        const std::shared_ptr<const Registry> reg = currentRegistry(*path);
        if (const Registry::tValue* v = reg ? reg->find(key, name) : nullptr)
            return *v;
    } catch (const std::exception&) {
        // an unreadable or malformed file holds no values for a reader
    }
    return std::nullopt;
}

// Does the same read as queryRegistryValue and turns its exception into one sentence for the user.
// A missing or readable file gives nullopt, and a good read also fills the cache.
std::optional<std::string> registryFileProblem(RegistryRoot root)
{
    const auto path = registryFilePath(root);
    if (!path)
        return std::nullopt;
    try {
        currentRegistry(*path);
    } catch (const std::exception& e) {
        // the reason without the reader's name and the path, said once in front
        std::string reason = e.what();
        // Parse errors keep their line and cause, and size errors state the limit. System errors
        // keep only the text after the last quote, which is the strerror text.
        constexpr std::string_view parse = "Registry::parse ";
        if (reason.starts_with(parse))
            reason = "it holds no registry (" + reason.substr(parse.size()) + ")";
        else if (reason.find("too large") != std::string::npos)
            reason = "it is larger than " + std::to_string(Registry::kMaxFileSize) + " bytes";
        else if (const size_t at = reason.rfind("\": "); at != std::string::npos)
            reason = reason.substr(at + 3);
        return "the settings file " + *path + " cannot be read: " + reason;
    }
    return std::nullopt;
}

// Both locks cover load, set and save, so no change made through these functions between this load
// and this save is lost.
void setRegistryValue(RegistryRoot root, std::string_view key, std::string_view name,
                      const Registry::tValue& value)
{
    const auto path = registryFilePath(root);
    if (!path)
        throw std::runtime_error("setRegistryValue: no registry folder (neither XDG_CONFIG_HOME nor HOME)");
    const unsigned mode = root == RegistryRoot::CurrentUser ? 0600 : 0644;
    std::lock_guard lock(writeMutex());
    const FileLock fileLock(*path, mode);
    // Loads from disk, not from the cache, so the change starts from the bytes on disk under the
    // lock.
    Registry reg = Registry::load(*path);
    reg.set(key, name, value);
    reg.save(*path, mode);
}

bool deleteRegistryValue(RegistryRoot root, std::string_view key, std::string_view name)
{
    const auto path = registryFilePath(root);
    if (!path)
        return false;
    struct stat st{};
    if (stat(path->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return false; // nothing to delete: no folder or lock file is made for it
    const unsigned mode = root == RegistryRoot::CurrentUser ? 0600 : 0644;
    std::lock_guard lock(writeMutex());
    const FileLock fileLock(*path, mode);
    Registry reg = Registry::load(*path);
    // An absent value writes nothing, so the file and its cached parse stay as they are.
    if (!reg.remove(key, name))
        return false;
    reg.save(*path, mode);
    return true;
}

} // namespace platform
